// Applying LODs: each part's mesh gets its new triangles and keeps only the
// vertices they use.
#include "assimp/assimp_internal.h"
#include "common/tool_line.h"
#include "common/skin_reduction.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace qova {

namespace assimp_internal {

namespace {

// Moves the entries of a per-vertex array down to their new places. New
// places never pass old ones (kept vertices keep their order), so this runs in
// place and the array keeps the size it was allocated with.
template <typename T>
void compact_stream(T* values, const std::vector<uint32_t>& remap)
{
    if (values == nullptr)
        return;
    for (size_t v = 0; v < remap.size(); ++v)
        if (remap[v] != kUnused)
            values[remap[v]] = values[v];
}

} // namespace

// Weights of vertices the LOD no longer uses are dropped and the others
// renumbered; a bone left with no weight leaves the mesh (its node stays in the
// skeleton), since exporters expect every bone of a mesh to weigh something.
void compact_bones(aiMesh& mesh, const std::vector<uint32_t>& remap)
{
    unsigned kept_bones = 0;
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        aiBone* bone = mesh.mBones[b];
        unsigned kept = 0;
        for (unsigned w = 0; w < bone->mNumWeights; ++w) {
            const uint32_t vertex = remap[bone->mWeights[w].mVertexId];
            if (vertex != kUnused && bone->mWeights[w].mWeight > 0.0f)
                bone->mWeights[kept++] = aiVertexWeight(vertex, bone->mWeights[w].mWeight);
        }
        bone->mNumWeights = kept;
        if (kept == 0) {
            std::unique_ptr<aiBone> dropped(bone);
            continue;
        }
        mesh.mBones[kept_bones++] = bone;
    }
    mesh.mNumBones = kept_bones;
    if (kept_bones == 0) {
        // assimp frees the bone array only while it counts bones.
        std::unique_ptr<aiBone*[]> bones(mesh.mBones);
        mesh.mBones = nullptr;
    }

    // Each vertex's weights sum to 1, as engines and glTF expect.
    std::vector<float> sums(mesh.mNumVertices, 0.0f);
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w)
            sums[mesh.mBones[b]->mWeights[w].mVertexId] += mesh.mBones[b]->mWeights[w].mWeight;
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w) {
            aiVertexWeight& weight = mesh.mBones[b]->mWeights[w];
            if (sums[weight.mVertexId] > 0.0f)
                weight.mWeight /= sums[weight.mVertexId];
        }
}

} // namespace assimp_internal

namespace {

using namespace assimp_internal;

// The level's bone weights: each vertex's influences moved to the joints
// that take them, capped and renormalised (common/skin_reduction.h). A bone
// left without a weight leaves the mesh when it is compacted.
void reduce_bone_weights(aiMesh& mesh, const LevelSkin& skin)
{
    if (!skin.reduced || mesh.mNumBones == 0 || skin.destination.size() != mesh.mNumBones)
        return;
    std::vector<std::vector<JointWeight>> influences(mesh.mNumVertices);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone& bone = *mesh.mBones[b];
        for (unsigned w = 0; w < bone.mNumWeights; ++w)
            if (bone.mWeights[w].mVertexId < mesh.mNumVertices)
                influences[bone.mWeights[w].mVertexId].push_back({b, bone.mWeights[w].mWeight});
    }
    std::vector<unsigned> counts(mesh.mNumBones, 0);
    for (std::vector<JointWeight>& vertex : influences) {
        reduce_influences(vertex, skin.destination, skin.max_influences);
        for (const JointWeight& influence : vertex)
            ++counts[influence.joint];
    }
    std::vector<std::unique_ptr<aiVertexWeight[]>> fresh(mesh.mNumBones);
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        fresh[b].reset(new aiVertexWeight[std::max(1u, counts[b])]);
    std::fill(counts.begin(), counts.end(), 0u);
    for (size_t v = 0; v < influences.size(); ++v)
        for (const JointWeight& influence : influences[v])
            fresh[influence.joint][counts[influence.joint]++] = aiVertexWeight(unsigned(v), influence.weight);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        aiBone& bone = *mesh.mBones[b];
        std::unique_ptr<aiVertexWeight[]> old(bone.mWeights); // the bone owns the new array from here
        bone.mWeights = fresh[b].release();
        bone.mNumWeights = counts[b];
    }
}

// Gives the mesh its new triangles and keeps only the vertices they use, every
// per-vertex stream, morph target and bone weight renumbered together.
void apply_lod(aiMesh& mesh, const std::vector<uint32_t>& indices)
{
    std::vector<uint32_t> remap(mesh.mNumVertices, kUnused);
    for (uint32_t i : indices)
        remap[i] = 0;
    uint32_t vertices = 0;
    for (uint32_t& slot : remap)
        if (slot != kUnused)
            slot = vertices++;

    // SortByPType left this mesh with three-index faces only; the faces past the
    // new count are still freed with the mesh's face array.
    const size_t triangles = indices.size() / 3;
    for (size_t t = 0; t < triangles; ++t)
        for (int c = 0; c < 3; ++c)
            mesh.mFaces[t].mIndices[c] = remap[indices[3 * t + c]];
    mesh.mNumFaces = unsigned(triangles);
    mesh.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;

    compact_stream(mesh.mVertices, remap);
    compact_stream(mesh.mNormals, remap);
    compact_stream(mesh.mTangents, remap);
    compact_stream(mesh.mBitangents, remap);
    for (aiColor4D* colors : mesh.mColors)
        compact_stream(colors, remap);
    for (aiVector3D* uvs : mesh.mTextureCoords)
        compact_stream(uvs, remap);
    for (unsigned a = 0; a < mesh.mNumAnimMeshes; ++a) {
        aiAnimMesh& target = *mesh.mAnimMeshes[a];
        if (target.mNumVertices != remap.size())
            continue; // checked on import; a morph target always matches its mesh
        compact_stream(target.mVertices, remap);
        compact_stream(target.mNormals, remap);
        compact_stream(target.mTangents, remap);
        compact_stream(target.mBitangents, remap);
        for (aiColor4D* colors : target.mColors)
            compact_stream(colors, remap);
        for (aiVector3D* uvs : target.mTextureCoords)
            compact_stream(uvs, remap);
        target.mNumVertices = vertices;
    }
    compact_bones(mesh, remap);
    mesh.mNumVertices = vertices;
}

// The largest distance an anim mesh moves a vertex of the mesh from where it
// rests; -1 for one that moves no position (kept: it is no move).
double largest_move(const aiMesh& mesh, const aiAnimMesh& target)
{
    if (target.mVertices == nullptr || mesh.mVertices == nullptr || target.mNumVertices != mesh.mNumVertices)
        return -1.0;
    double largest = 0.0;
    for (unsigned v = 0; v < mesh.mNumVertices; ++v)
        largest = std::max(largest, double((target.mVertices[v] - mesh.mVertices[v]).Length()));
    return largest;
}

// Morph animations name anim meshes by their place in the mesh: keys of the
// mesh's channels lose the dropped ones and count the others anew.
void renumber_morph_keys(aiScene& scene, const aiMesh& mesh, const std::vector<uint32_t>& new_place)
{
    for (unsigned a = 0; a < scene.mNumAnimations; ++a)
        for (unsigned c = 0; c < scene.mAnimations[a]->mNumMorphMeshChannels; ++c) {
            aiMeshMorphAnim& channel = *scene.mAnimations[a]->mMorphMeshChannels[c];
            if (!(channel.mName == mesh.mName))
                continue;
            for (unsigned k = 0; k < channel.mNumKeys; ++k) {
                aiMeshMorphKey& key = channel.mKeys[k];
                unsigned kept = 0;
                for (unsigned i = 0; i < key.mNumValuesAndWeights; ++i)
                    if (key.mValues[i] < new_place.size() && new_place[key.mValues[i]] != kUnused) {
                        key.mWeights[kept] = key.mWeights[i];
                        key.mValues[kept++] = new_place[key.mValues[i]];
                    }
                key.mNumValuesAndWeights = kept;
                if (kept == 0) {
                    // assimp frees a key's arrays only while it counts values.
                    std::unique_ptr<unsigned[]> values(key.mValues);
                    std::unique_ptr<double[]> weights(key.mWeights);
                    key.mValues = nullptr;
                    key.mWeights = nullptr;
                }
            }
        }
}

// Anim meshes that move no vertex of the level further than its floor are
// not seen at that level: they leave it, named in *notes.
void drop_hidden_anim_meshes(aiScene& scene, aiMesh& mesh, const PartLod& lod, const std::string& name,
    std::vector<std::string>* notes)
{
    if (lod.morph_floor < 0.0 || lod.morph_diagonal <= 0.0 || mesh.mNumAnimMeshes == 0)
        return;
    std::vector<uint32_t> new_place(mesh.mNumAnimMeshes, kUnused);
    unsigned kept = 0;
    for (unsigned a = 0; a < mesh.mNumAnimMeshes; ++a) {
        const double move = largest_move(mesh, *mesh.mAnimMeshes[a]);
        const double share = move / lod.morph_diagonal;
        if (move < 0.0 || share >= lod.morph_floor) {
            new_place[a] = kept;
            mesh.mAnimMeshes[kept++] = mesh.mAnimMeshes[a];
            continue;
        }
        if (notes != nullptr) {
            const aiString& target = mesh.mAnimMeshes[a]->mName;
            notes->push_back(name + ": morph target \"" +
                (target.length > 0 ? std::string(target.C_Str()) : "target " + std::to_string(a)) +
                "\" dropped: its largest move, " + share_in_words(share) + " of the model, is below the level's deviation, " +
                share_in_words(lod.morph_floor));
        }
        std::unique_ptr<aiAnimMesh> dropped(mesh.mAnimMeshes[a]);
    }
    if (kept == mesh.mNumAnimMeshes)
        return;
    mesh.mNumAnimMeshes = kept;
    if (kept == 0) {
        // assimp frees the array only while it counts anim meshes.
        std::unique_ptr<aiAnimMesh*[]> targets(mesh.mAnimMeshes);
        mesh.mAnimMeshes = nullptr;
    }
    renumber_morph_keys(scene, mesh, new_place);
}

// The level's moved vertices written over the mesh's own (the mesh is the
// level's copy): positions, and normals and UVs where the level has them.
// Morph targets hold whole positions here, so a moved vertex's targets move
// with it and keep their offsets; everything else stays the vertex's.
void apply_moved_vertices(aiMesh& mesh, const PartLod& lod)
{
    const size_t count = mesh.mNumVertices;
    if (lod.positions.size() != 3 * count)
        return;
    for (size_t v = 0; v < count; ++v) {
        const aiVector3D moved(lod.positions[3 * v], lod.positions[3 * v + 1], lod.positions[3 * v + 2]);
        const aiVector3D delta = moved - mesh.mVertices[v];
        mesh.mVertices[v] = moved;
        for (unsigned a = 0; a < mesh.mNumAnimMeshes; ++a) {
            aiAnimMesh& target = *mesh.mAnimMeshes[a];
            if (target.mVertices != nullptr && target.mNumVertices == count)
                target.mVertices[v] += delta;
        }
    }
    if (mesh.mNormals != nullptr && lod.normals.size() == 3 * count)
        for (size_t v = 0; v < count; ++v)
            mesh.mNormals[v] = aiVector3D(lod.normals[3 * v], lod.normals[3 * v + 1], lod.normals[3 * v + 2]);
    if (mesh.mTextureCoords[0] != nullptr && lod.uvs.size() == 2 * count)
        for (size_t v = 0; v < count; ++v) {
            mesh.mTextureCoords[0][v].x = lod.uvs[2 * v];
            mesh.mTextureCoords[0][v].y = lod.uvs[2 * v + 1];
        }
}

// A mesh left out of the level (--drop-vanishing) stays as it was, drawn by
// no node: every format assimp writes from the node tree leaves it out.
void stop_drawing_mesh(aiNode& node, unsigned mesh)
{
    unsigned kept = 0;
    for (unsigned i = 0; i < node.mNumMeshes; ++i)
        if (node.mMeshes[i] != mesh)
            node.mMeshes[kept++] = node.mMeshes[i];
    node.mNumMeshes = kept;
    for (unsigned c = 0; c < node.mNumChildren; ++c)
        stop_drawing_mesh(*node.mChildren[c], mesh);
}

} // namespace

bool apply_assimp_lods(AssimpModel& model, const std::vector<PartLod>& lods, std::string* problem,
    std::vector<std::string>* notes)
{
    aiScene& scene = *model.scene;
    const std::vector<unsigned> meshes = part_meshes(scene);
    if (lods.size() != meshes.size()) {
        *problem = "got " + std::to_string(lods.size()) + " levels of detail for " + std::to_string(meshes.size()) +
            " meshes";
        return false;
    }
    // Everything is checked before the first mesh changes.
    for (size_t k = 0; k < meshes.size(); ++k) {
        const aiMesh& mesh = *scene.mMeshes[meshes[k]];
        const std::vector<uint32_t>& indices = lods[k].indices;
        if (indices.size() % 3 != 0 || indices.size() / 3 > mesh.mNumFaces) {
            *problem = mesh_name(scene, meshes[k]) + ": " + std::to_string(indices.size()) +
                " indices do not make a triangle list of at most " + std::to_string(mesh.mNumFaces) + " triangles";
            return false;
        }
        for (uint32_t i : indices)
            if (i >= mesh.mNumVertices) {
                *problem = mesh_name(scene, meshes[k]) + ": index " + std::to_string(i) + " past its " +
                    std::to_string(mesh.mNumVertices) + " vertices";
                return false;
            }
        for (size_t t = 0; t < indices.size() / 3; ++t)
            if (mesh.mFaces[t].mNumIndices != 3) {
                *problem = mesh_name(scene, meshes[k]) + ": face " + std::to_string(t) + " is not a triangle";
                return false;
            }
    }
    for (size_t k = 0; k < meshes.size(); ++k) {
        if (lods[k].left_out) {
            if (scene.mRootNode != nullptr)
                stop_drawing_mesh(*scene.mRootNode, meshes[k]);
            continue;
        }
        reduce_bone_weights(*scene.mMeshes[meshes[k]], lods[k].skin);
        apply_moved_vertices(*scene.mMeshes[meshes[k]], lods[k]);
        apply_lod(*scene.mMeshes[meshes[k]], lods[k].indices);
        drop_hidden_anim_meshes(scene, *scene.mMeshes[meshes[k]], lods[k],
            lods[k].name.empty() ? mesh_name(scene, meshes[k]) : lods[k].name, notes);
    }
    return true;
}

} // namespace qova
