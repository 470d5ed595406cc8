// A part's skin: the strongest influences of each vertex, and the part posed
// a few times by its skeleton, from the file's own animation or, without one,
// from seeded joint rotations. Skinning follows assimp's convention: a bone's
// offset matrix takes the mesh's space to the bone's in the bind pose, so
// (mesh node)^-1 * (bone node, posed) * offset takes a vertex from the mesh's
// space to where the pose puts it, in that same space.
#include "assimp/assimp_internal.h"
#include "common/skeleton_poses.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>

namespace qova::assimp_internal {

namespace {

// The joint indices a part keeps are 16-bit.
constexpr unsigned kMaxSkinJoints = 65535;

// The scene's nodes in depth-first order (a parent before its children), so
// that world transforms are one pass over a list of local ones.
struct NodeList {
    std::vector<const aiNode*> nodes;
    std::vector<size_t> parent; // kNone for the root
    std::map<std::string, size_t> by_name; // the first node of each name, as bones are bound
    static constexpr size_t kNone = ~size_t(0); // no such node
};

NodeList list_nodes(const aiScene& scene)
{
    NodeList list;
    std::vector<std::pair<const aiNode*, size_t>> pending = {{scene.mRootNode, NodeList::kNone}};
    while (!pending.empty()) {
        const auto [node, parent] = pending.back();
        pending.pop_back();
        const size_t index = list.nodes.size();
        list.nodes.push_back(node);
        list.parent.push_back(parent);
        list.by_name.emplace(node->mName.C_Str(), index);
        for (unsigned k = node->mNumChildren; k-- > 0;)
            pending.emplace_back(node->mChildren[k], index);
    }
    return list;
}

std::vector<aiMatrix4x4> bind_locals(const NodeList& list)
{
    std::vector<aiMatrix4x4> locals;
    locals.reserve(list.nodes.size());
    for (const aiNode* node : list.nodes)
        locals.push_back(node->mTransformation);
    return locals;
}

std::vector<aiMatrix4x4> worlds_of(const NodeList& list, const std::vector<aiMatrix4x4>& locals)
{
    std::vector<aiMatrix4x4> worlds(locals.size());
    for (size_t n = 0; n < locals.size(); ++n)
        worlds[n] = list.parent[n] == NodeList::kNone ? locals[n] : worlds[list.parent[n]] * locals[n];
    return worlds;
}

// Per mesh, the first node in depth-first order that instances it, or kNone.
std::vector<size_t> first_instance_nodes(const NodeList& list, unsigned meshes)
{
    std::vector<size_t> first(meshes, NodeList::kNone);
    for (size_t n = list.nodes.size(); n-- > 0;)
        for (unsigned k = 0; k < list.nodes[n]->mNumMeshes; ++k)
            first[list.nodes[n]->mMeshes[k]] = n;
    return first;
}

bool is_finite(const aiMatrix4x4& m)
{
    const float* values = &m.a1;
    return std::all_of(values, values + 16, [](float v) { return std::isfinite(v); });
}

// One bone's weight on one vertex.
struct Influence {
    unsigned bone;
    float weight;
};

// Each vertex's positive influences, in bone order, as one list with an
// offset per vertex.
struct VertexInfluences {
    std::vector<size_t> first; // vertex v's influences are [first[v], first[v + 1])
    std::vector<Influence> all;
};

// False with *problem set when a weight cannot be used: its vertex is not
// there or it is not a number.
bool gather_influences(const aiMesh& mesh, VertexInfluences& out, std::string* problem)
{
    std::vector<size_t> counts(size_t(mesh.mNumVertices) + 1, 0);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone& bone = *mesh.mBones[b];
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
            const aiVertexWeight& weight = bone.mWeights[w];
            if (weight.mVertexId >= mesh.mNumVertices) {
                *problem = "bone '" + std::string(bone.mName.C_Str()) + "' weighs vertex " +
                    std::to_string(weight.mVertexId) + " of " + std::to_string(mesh.mNumVertices);
                return false;
            }
            if (!std::isfinite(weight.mWeight)) {
                *problem = "bone '" + std::string(bone.mName.C_Str()) + "' has a weight that is not finite";
                return false;
            }
            if (weight.mWeight > 0.0f)
                ++counts[weight.mVertexId + 1];
        }
    }
    for (size_t v = 1; v < counts.size(); ++v)
        counts[v] += counts[v - 1];
    out.first = counts;
    out.all.resize(counts.back());
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone& bone = *mesh.mBones[b];
        for (unsigned w = 0; w < bone.mNumWeights; ++w)
            if (bone.mWeights[w].mWeight > 0.0f)
                out.all[counts[bone.mWeights[w].mVertexId]++] = {b, bone.mWeights[w].mWeight};
    }
    return true;
}

std::vector<std::string> joint_names(const aiMesh& mesh)
{
    std::vector<std::string> names;
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiString& name = mesh.mBones[b]->mName;
        names.push_back(name.length > 0 ? std::string(name.C_Str()) : "bone " + std::to_string(b));
    }
    return names;
}

// Per vertex the kSkinInfluences strongest (ties to the lower bone),
// renormalized to sum 1; a vertex no bone weighs keeps zeros.
void keep_strongest(const VertexInfluences& influences, PartSkin& skin)
{
    const size_t vertices = influences.first.size() - 1;
    skin.joints.assign(vertices * kSkinInfluences, 0);
    skin.weights.assign(vertices * kSkinInfluences, 0.0f);
    std::vector<Influence> list;
    for (size_t v = 0; v < vertices; ++v) {
        list.assign(influences.all.begin() + influences.first[v], influences.all.begin() + influences.first[v + 1]);
        const size_t kept = std::min(list.size(), size_t(kSkinInfluences));
        std::partial_sort(list.begin(), list.begin() + kept, list.end(), [](const Influence& a, const Influence& b) {
            return a.weight > b.weight || (a.weight == b.weight && a.bone < b.bone);
        });
        double sum = 0.0;
        for (size_t k = 0; k < kept; ++k)
            sum += list[k].weight;
        for (size_t k = 0; k < kept; ++k) {
            skin.joints[v * kSkinInfluences + k] = uint16_t(list[k].bone);
            skin.weights[v * kSkinInfluences + k] = float(list[k].weight / sum);
        }
    }
}

// The animation that poses the mesh: the first with a channel for one of its
// bones, or null.
const aiAnimation* posing_animation(const aiScene& scene, const aiMesh& mesh)
{
    if (scene.mAnimations == nullptr)
        return nullptr;
    std::set<std::string> bones;
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        bones.insert(mesh.mBones[b]->mName.C_Str());
    for (unsigned a = 0; a < scene.mNumAnimations; ++a) {
        const aiAnimation* animation = scene.mAnimations[a];
        if (animation == nullptr || animation->mChannels == nullptr)
            continue;
        for (unsigned c = 0; c < animation->mNumChannels; ++c)
            if (animation->mChannels[c] != nullptr && bones.count(animation->mChannels[c]->mNodeName.C_Str()) > 0)
                return animation;
    }
    return nullptr;
}

// How the report names the animation a part was posed by: by its name, or by
// its place in the file when it has none (as b3d's have not).
std::string animation_label(const aiScene& scene, const aiAnimation& animation)
{
    if (animation.mName.length > 0)
        return "animation \"" + std::string(animation.mName.C_Str()) + "\"";
    unsigned index = 0;
    while (index < scene.mNumAnimations && scene.mAnimations[index] != &animation)
        ++index;
    return "animation " + std::to_string(index);
}

// A channel's node transform at `time`: translation, rotation and scaling
// from its keys, each kind it has no keys for kept from the node's own.
aiMatrix4x4 channel_transform(const aiNodeAnim& channel, const aiMatrix4x4& own, double time)
{
    aiVector3D scaling, position;
    aiQuaternion rotation;
    own.Decompose(scaling, rotation, position);
    if (channel.mNumPositionKeys > 0 && channel.mPositionKeys != nullptr)
        position = sample_keys(channel.mPositionKeys, channel.mNumPositionKeys, time);
    if (channel.mNumRotationKeys > 0 && channel.mRotationKeys != nullptr)
        rotation = sample_keys(channel.mRotationKeys, channel.mNumRotationKeys, time);
    if (channel.mNumScalingKeys > 0 && channel.mScalingKeys != nullptr)
        scaling = sample_keys(channel.mScalingKeys, channel.mNumScalingKeys, time);
    return aiMatrix4x4(scaling, rotation, position);
}

// Every node's world transform in each sampled pose of `animation`; nodes it
// has no channel for keep their own local transform.
std::vector<std::vector<aiMatrix4x4>> animation_worlds(const NodeList& list, const aiAnimation& animation)
{
    const std::vector<aiMatrix4x4> own = bind_locals(list);
    std::vector<std::vector<aiMatrix4x4>> poses;
    for (const double time : pose_sample_times(0.0, animation.mDuration)) {
        std::vector<aiMatrix4x4> locals = own;
        std::vector<bool> moved(locals.size(), false);
        for (unsigned c = 0; c < animation.mNumChannels; ++c) {
            const aiNodeAnim* channel = animation.mChannels[c];
            if (channel == nullptr)
                continue;
            const auto node = list.by_name.find(channel->mNodeName.C_Str());
            if (node == list.by_name.end() || moved[node->second])
                continue; // a second channel for one node: the first one moves it
            moved[node->second] = true;
            locals[node->second] = channel_transform(*channel, own[node->second], time);
        }
        poses.push_back(worlds_of(list, locals));
    }
    return poses;
}

// Every node's world transform in each of kPoseCount poses, each bone's node
// turned by its seeded rotation after its own transform, every other node
// keeping its own.
std::vector<std::vector<aiMatrix4x4>> seeded_worlds(const NodeList& list, const aiMesh& mesh)
{
    const std::vector<aiMatrix4x4> own = bind_locals(list);
    std::vector<std::vector<aiMatrix4x4>> poses;
    for (uint32_t pose = 0; pose < kPoseCount; ++pose) {
        std::vector<aiMatrix4x4> locals = own;
        for (unsigned b = 0; b < mesh.mNumBones; ++b) {
            const auto node = list.by_name.find(mesh.mBones[b]->mName.C_Str());
            if (node == list.by_name.end())
                continue;
            const std::array<float, 4> q = seeded_joint_rotation(pose, b); // x, y, z, w
            const aiMatrix4x4 turn(aiQuaternion(q[3], q[0], q[1], q[2]).GetMatrix());
            locals[node->second] = own[node->second] * turn;
        }
        poses.push_back(worlds_of(list, locals));
    }
    return poses;
}

// The mesh's vertices posed: each the weighted mean of where its bones put
// it (every influence, weights normalized by their sum); a vertex no bone
// that has a node weighs stays where it is. False when a pose is not finite.
bool pose_vertices(const aiMesh& mesh, const VertexInfluences& influences, const std::vector<aiMatrix4x4>& skinning,
    const std::vector<bool>& bound, std::vector<float>& out)
{
    out.resize(size_t(mesh.mNumVertices) * 3);
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        aiVector3D sum;
        double total = 0.0;
        for (size_t k = influences.first[v]; k < influences.first[v + 1]; ++k) {
            const Influence& influence = influences.all[k];
            if (!bound[influence.bone])
                continue;
            sum += (skinning[influence.bone] * mesh.mVertices[v]) * influence.weight;
            total += influence.weight;
        }
        const aiVector3D p = total > 0.0 ? sum / float(total) : mesh.mVertices[v];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return false;
        out[3 * size_t(v)] = p.x, out[3 * size_t(v) + 1] = p.y, out[3 * size_t(v) + 2] = p.z;
    }
    return true;
}

// The part posed in each of `poses` (every node's world transform), into
// skin.posed; *problem set when it cannot be.
bool pose_part(const NodeList& list, const aiMesh& mesh, const aiMatrix4x4& mesh_world,
    const VertexInfluences& influences, const std::vector<std::vector<aiMatrix4x4>>& poses, PartSkin& skin,
    std::string* problem)
{
    aiMatrix4x4 to_mesh = mesh_world;
    to_mesh.Inverse();
    if (mesh_world.Determinant() == 0.0f || !is_finite(mesh_world) || !is_finite(to_mesh)) {
        *problem = "its node's transform cannot be inverted";
        return false;
    }
    // A bone that names no node moves nothing, as in the bind pose.
    std::vector<size_t> bone_nodes(mesh.mNumBones, NodeList::kNone);
    std::vector<bool> bound(mesh.mNumBones, false);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const auto node = list.by_name.find(mesh.mBones[b]->mName.C_Str());
        if (node != list.by_name.end())
            bone_nodes[b] = node->second, bound[b] = true;
    }
    if (std::find(bound.begin(), bound.end(), true) == bound.end()) {
        *problem = "none of its bones names a node of the scene";
        return false;
    }
    std::vector<aiMatrix4x4> skinning(mesh.mNumBones);
    for (const std::vector<aiMatrix4x4>& worlds : poses) {
        for (unsigned b = 0; b < mesh.mNumBones; ++b)
            if (bound[b])
                skinning[b] = to_mesh * worlds[bone_nodes[b]] * mesh.mBones[b]->mOffsetMatrix;
        std::vector<float> posed;
        if (!pose_vertices(mesh, influences, skinning, bound, posed)) {
            skin.posed.clear();
            skin.joint_matrices.clear();
            *problem = "a pose of its skeleton puts vertices at positions that are not finite";
            return false;
        }
        skin.posed.push_back(std::move(posed));
        // A bone without a node stays where the bind pose has it.
        std::vector<std::array<float, 16>> matrices(mesh.mNumBones);
        for (unsigned b = 0; b < mesh.mNumBones; ++b)
            to_column_major(bound[b] ? skinning[b] : aiMatrix4x4(), matrices[b].data());
        skin.joint_matrices.push_back(std::move(matrices));
    }
    return true;
}

// Each bone's nearest ancestor node that is a bone of the same mesh (its
// bone index), -1 for none.
std::vector<int> bone_parents(const NodeList& list, const aiMesh& mesh)
{
    std::vector<int> bone_of_node(list.nodes.size(), -1);
    std::vector<size_t> node_of_bone(mesh.mNumBones, NodeList::kNone);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const auto node = list.by_name.find(mesh.mBones[b]->mName.C_Str());
        if (node == list.by_name.end())
            continue;
        node_of_bone[b] = node->second;
        if (bone_of_node[node->second] < 0)
            bone_of_node[node->second] = int(b);
    }
    std::vector<int> parents(mesh.mNumBones, -1);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        if (node_of_bone[b] == NodeList::kNone)
            continue;
        for (size_t at = list.parent[node_of_bone[b]]; at != NodeList::kNone; at = list.parent[at])
            if (bone_of_node[at] >= 0) {
                parents[b] = bone_of_node[at];
                break;
            }
    }
    return parents;
}

// The scene's nodes placed once for all its parts, and each animation's poses
// once for all the meshes it moves.
class PartSkins {
public:
    explicit PartSkins(const aiScene& scene)
        : scene_(scene), list_(list_nodes(scene)), bind_worlds_(worlds_of(list_, bind_locals(list_))),
          first_instance_(first_instance_nodes(list_, scene.mNumMeshes))
    {
    }

    void fill(unsigned m, MeshPart& part, std::vector<std::string>* notes);

private:
    const std::vector<std::vector<aiMatrix4x4>>& poses_of(const aiAnimation& animation)
    {
        auto found = animation_poses_.find(&animation);
        if (found == animation_poses_.end())
            found = animation_poses_.emplace(&animation, animation_worlds(list_, animation)).first;
        return found->second;
    }

    const aiScene& scene_;
    const NodeList list_;
    const std::vector<aiMatrix4x4> bind_worlds_;
    const std::vector<size_t> first_instance_;
    std::map<const aiAnimation*, std::vector<std::vector<aiMatrix4x4>>> animation_poses_;
};

void PartSkins::fill(unsigned m, MeshPart& part, std::vector<std::string>* notes)
{
    const aiMesh& mesh = *scene_.mMeshes[m];
    const size_t instance = first_instance_[m];
    const aiMatrix4x4 mesh_world = instance == NodeList::kNone ? aiMatrix4x4() : bind_worlds_[instance];
    to_column_major(mesh_world, part.to_model.data());
    if (mesh.mNumBones == 0)
        return;

    const auto note = [&](const std::string& line) {
        if (notes != nullptr)
            notes->push_back(mesh_name(scene_, m) + ": " + line);
    };
    if (mesh.mNumBones > kMaxSkinJoints) {
        note("its skin is not used (for guarding joints or judging motion): it has " +
            std::to_string(mesh.mNumBones) + " bones, more than the " + std::to_string(kMaxSkinJoints) +
            " the tool keeps");
        return;
    }
    VertexInfluences influences;
    std::string problem;
    if (!gather_influences(mesh, influences, &problem)) {
        note("its skin is not used (for guarding joints or judging motion): " + problem);
        return;
    }
    PartSkin& skin = part.skin;
    skin.joint_names = joint_names(mesh);
    skin.joint_parent = bone_parents(list_, mesh);
    keep_strongest(influences, skin);

    const aiAnimation* animation = posing_animation(scene_, mesh);
    const bool posed = animation != nullptr
        ? pose_part(list_, mesh, mesh_world, influences, poses_of(*animation), skin, &problem)
        : pose_part(list_, mesh, mesh_world, influences, seeded_worlds(list_, mesh), skin, &problem);
    if (!posed) {
        note("not posed for judging its motion: " + problem);
        return;
    }
    skin.pose_source = animation != nullptr ? animation_label(scene_, *animation) : "seeded joint rotations";
}

} // namespace

void fill_part_skins(
    const aiScene& scene, const std::vector<unsigned>& meshes, std::vector<MeshPart>& parts, std::vector<std::string>* notes)
{
    PartSkins skins(scene);
    for (size_t k = 0; k < parts.size() && k < meshes.size(); ++k)
        skins.fill(meshes[k], parts[k], notes);
}

} // namespace qova::assimp_internal
