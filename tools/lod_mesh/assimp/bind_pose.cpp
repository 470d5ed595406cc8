// The scene in its bind pose: where each mesh's vertices lie with no
// animation applied, the bounds that gives, and the preview's scene.
#include "assimp/assimp_internal.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace qova {

namespace assimp_internal {

void to_column_major(const aiMatrix4x4& m, float* out)
{
    const float rows[16] = {m.a1, m.a2, m.a3, m.a4, m.b1, m.b2, m.b3, m.b4, m.c1, m.c2, m.c3, m.c4, m.d1, m.d2, m.d3,
        m.d4};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[c * 4 + r] = rows[r * 4 + c];
}

namespace {

// The scene's nodes with their world transforms (the bind pose: the
// hierarchy as stored, no animation applied).
struct PlacedNode {
    const aiNode* node;
    aiMatrix4x4 world;
};

void place_nodes(const aiNode& node, const aiMatrix4x4& parent, std::vector<PlacedNode>& out)
{
    const aiMatrix4x4 world = parent * node.mTransformation;
    out.push_back({&node, world});
    for (unsigned k = 0; k < node.mNumChildren; ++k)
        place_nodes(*node.mChildren[k], world, out);
}

// Turns the file's up axis (FBX and others say it in the scene's metadata;
// assimp's own convention and glTF's is +Y) to +Y, with the front toward +Z.
aiMatrix4x4 up_axis_turn(const aiScene& scene)
{
    int32_t axis = 1, sign = 1;
    if (scene.mMetaData != nullptr) {
        scene.mMetaData->Get("UpAxis", axis);
        scene.mMetaData->Get("UpAxisSign", sign);
    }
    const float s = sign < 0 ? -1.0f : 1.0f;
    switch (axis) {
    case 0: // X up: x -> y
        return aiMatrix4x4(0, -s, 0, 0, s, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    case 2: // Z up: z -> y, and the front (-Y in Z-up tools) toward the viewer
        return aiMatrix4x4(1, 0, 0, 0, 0, 0, s, 0, 0, -s, 0, 0, 0, 0, 0, 1);
    default:
        return aiMatrix4x4(1, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1);
    }
}

// Bone nodes by name: a bone names the node that moves it.
std::map<std::string, aiMatrix4x4> node_worlds_by_name(const std::vector<PlacedNode>& nodes)
{
    std::map<std::string, aiMatrix4x4> worlds;
    for (const PlacedNode& placed : nodes)
        worlds.emplace(placed.node->mName.C_Str(), placed.world);
    return worlds;
}

// A mesh's vertices in the bind pose, in world space: a skinned vertex is
// placed by its bones (each bone node's world transform times its offset
// matrix, weighted), any other vertex by the node that instances the mesh.
void bind_pose(const aiMesh& mesh, const aiMatrix4x4& node_world, const std::map<std::string, aiMatrix4x4>& worlds,
    std::vector<float>& out)
{
    out.assign(size_t(mesh.mNumVertices) * 3, 0.0f);
    std::vector<float> weight_sums(mesh.mNumVertices, 0.0f);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone& bone = *mesh.mBones[b];
        const auto found = worlds.find(bone.mName.C_Str());
        if (found == worlds.end())
            continue;
        const aiMatrix4x4 skin = found->second * bone.mOffsetMatrix;
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
            const unsigned v = bone.mWeights[w].mVertexId;
            const float weight = bone.mWeights[w].mWeight;
            if (!(weight > 0.0f))
                continue;
            const aiVector3D p = skin * mesh.mVertices[v];
            out[3 * size_t(v)] += weight * p.x;
            out[3 * size_t(v) + 1] += weight * p.y;
            out[3 * size_t(v) + 2] += weight * p.z;
            weight_sums[v] += weight;
        }
    }
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        float* p = &out[3 * size_t(v)];
        if (weight_sums[v] > 0.0f) {
            for (int a = 0; a < 3; ++a)
                p[a] /= weight_sums[v];
        } else {
            const aiVector3D placed = node_world * mesh.mVertices[v];
            p[0] = placed.x, p[1] = placed.y, p[2] = placed.z;
        }
    }
}

Bounds bounds_of(const std::vector<float>& positions)
{
    Bounds bounds;
    for (size_t k = 0; k + 3 <= positions.size(); k += 3)
        bounds.add(&positions[k]);
    return bounds;
}

// Most formats do not say which way a model faces (id Tech's face +X,
// glTF's +Z). A character is broader across its shoulders than front to
// back, so the preview looks at its broad side: when the model, turned
// upright, is thinner along X than along Z, its +X side is turned to the
// camera.
aiMatrix4x4 broad_side_to_front(const aiMatrix4x4& up_turn, const Bounds& world)
{
    if (world.empty())
        return aiMatrix4x4();
    Bounds upright;
    for (int corner = 0; corner < 8; ++corner) {
        const aiVector3D p = up_turn * aiVector3D(corner & 1 ? world.hi[0] : world.lo[0],
                                           corner & 2 ? world.hi[1] : world.lo[1], corner & 4 ? world.hi[2] : world.lo[2]);
        const float point[3] = {p.x, p.y, p.z};
        upright.add(point);
    }
    if (upright.hi[0] - upright.lo[0] >= upright.hi[2] - upright.lo[2])
        return aiMatrix4x4();
    return aiMatrix4x4(0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1); // x -> z, z -> -x
}

} // namespace

Bounds bounds_of(const aiMesh& mesh)
{
    Bounds bounds;
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        const float p[3] = {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z};
        bounds.add(p);
    }
    return bounds;
}

SceneBounds scene_bounds(const aiScene& scene)
{
    std::vector<PlacedNode> nodes;
    place_nodes(*scene.mRootNode, aiMatrix4x4(), nodes);
    const std::map<std::string, aiMatrix4x4> worlds = node_worlds_by_name(nodes);
    SceneBounds result;
    result.first_instance.resize(scene.mNumMeshes);
    std::vector<bool> seen(scene.mNumMeshes, false);
    std::vector<float> placed;
    for (const PlacedNode& node : nodes)
        for (unsigned k = 0; k < node.node->mNumMeshes; ++k) {
            const unsigned m = node.node->mMeshes[k];
            const aiMesh& mesh = *scene.mMeshes[m];
            if (seen[m] && mesh.mNumBones > 0)
                continue; // bones place a skinned mesh the same way whichever node holds it
            bind_pose(mesh, node.world, worlds, placed);
            const Bounds bounds = bounds_of(placed);
            if (!seen[m])
                result.first_instance[m] = bounds;
            seen[m] = true;
            result.scene.add(bounds);
        }
    return result;
}

} // namespace assimp_internal

using namespace assimp_internal;

PreviewScene assimp_preview_scene(const AssimpModel& model)
{
    const aiScene& scene = *model.scene;
    std::vector<PlacedNode> nodes;
    place_nodes(*scene.mRootNode, aiMatrix4x4(), nodes);
    const std::map<std::string, aiMatrix4x4> worlds = node_worlds_by_name(nodes);
    const aiMatrix4x4 upright = up_axis_turn(scene);
    const aiMatrix4x4 turn = broad_side_to_front(upright, scene_bounds(scene).scene) * upright;

    // A rigid mesh is stored once and placed by each node that uses it; a
    // skinned one is placed by its bones, so it is stored in world space.
    PreviewScene preview;
    preview.meshes.resize(scene.mNumMeshes);
    std::vector<bool> skinned_done(scene.mNumMeshes, false);
    for (const PlacedNode& node : nodes)
        for (unsigned k = 0; k < node.node->mNumMeshes; ++k) {
            const unsigned m = node.node->mMeshes[k];
            const aiMesh& mesh = *scene.mMeshes[m];
            if (!has_triangles(mesh))
                continue;
            PreviewScene::Mesh& out = preview.meshes[m];
            PreviewScene::Instance instance;
            instance.mesh = m;
            if (mesh.mNumBones > 0) {
                if (skinned_done[m])
                    continue;
                skinned_done[m] = true;
                bind_pose(mesh, node.world, worlds, out.positions);
                to_column_major(turn, instance.transform);
            } else {
                if (out.positions.empty()) {
                    out.positions.reserve(size_t(mesh.mNumVertices) * 3);
                    for (unsigned v = 0; v < mesh.mNumVertices; ++v)
                        out.positions.insert(out.positions.end(),
                            {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z});
                }
                to_column_major(turn * node.world, instance.transform);
            }
            if (out.indices.empty()) {
                out.indices.reserve(size_t(mesh.mNumFaces) * 3);
                for (unsigned f = 0; f < mesh.mNumFaces; ++f)
                    if (mesh.mFaces[f].mNumIndices == 3)
                        out.indices.insert(out.indices.end(), mesh.mFaces[f].mIndices, mesh.mFaces[f].mIndices + 3);
            }
            preview.instances.push_back(instance);
        }
    return preview;
}

} // namespace qova
