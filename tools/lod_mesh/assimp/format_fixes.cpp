// What assimp's exporters need done to a scene before they write it: each
// fix works around a writer that would otherwise lose or break data.
#include "assimp/assimp_internal.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace qova::assimp_internal {

namespace {

// The keys either side of `time` in keys sorted by time (count above 0), and
// how far between them it lies; both the first key before it and the last
// after it, where the value is held. Found by halving: a channel is sampled at
// every key time, so a walk from the start would be quadratic in its keys.
template <typename Key>
float bracket(const Key* keys, unsigned count, double time, const Key*& a, const Key*& b)
{
    const unsigned next = unsigned(
        std::lower_bound(keys, keys + count, time, [](const Key& key, double t) { return key.mTime < t; }) - keys);
    if (next == 0 || next == count) {
        a = b = &keys[next == 0 ? 0 : count - 1];
        return 0.0f;
    }
    a = &keys[next - 1];
    b = &keys[next];
    return b->mTime > a->mTime ? float((time - a->mTime) / (b->mTime - a->mTime)) : 0.0f;
}

} // namespace

aiVector3D sample_keys(const aiVectorKey* keys, unsigned count, double time)
{
    if (count == 0)
        return aiVector3D();
    const aiVectorKey *a = nullptr, *b = nullptr;
    const float t = bracket(keys, count, time, a, b);
    if (a == b)
        return a->mValue;
    return a->mValue + (b->mValue - a->mValue) * t;
}

aiQuaternion sample_keys(const aiQuatKey* keys, unsigned count, double time)
{
    if (count == 0)
        return aiQuaternion();
    const aiQuatKey *a = nullptr, *b = nullptr;
    const float t = bracket(keys, count, time, a, b);
    if (a == b)
        return a->mValue;
    aiQuaternion out;
    aiQuaternion::Interpolate(out, a->mValue, b->mValue, t);
    return out.Normalize();
}

// Materials no mesh uses are dropped (importers add a default one), keeping at
// least one, since every mesh needs a material.
void drop_unused_materials(aiScene& scene)
{
    std::vector<uint32_t> remap(scene.mNumMaterials, kUnused);
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        remap[scene.mMeshes[m]->mMaterialIndex] = 0;
    unsigned kept = 0;
    for (unsigned k = 0; k < scene.mNumMaterials; ++k) {
        if (remap[k] == kUnused && !(kept == 0 && k + 1 == scene.mNumMaterials)) {
            std::unique_ptr<aiMaterial> dropped(scene.mMaterials[k]);
            continue;
        }
        remap[k] = kept;
        scene.mMaterials[kept++] = scene.mMaterials[k];
    }
    scene.mNumMaterials = kept;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        scene.mMeshes[m]->mMaterialIndex = remap[scene.mMeshes[m]->mMaterialIndex];
}

// glTF keeps four influences per vertex: the strongest four, summing to 1.
void limit_influences(aiMesh& mesh, size_t limit)
{
    std::vector<std::vector<std::pair<float, unsigned>>> influences(mesh.mNumVertices); // weight, bone
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w)
            influences[mesh.mBones[b]->mWeights[w].mVertexId].emplace_back(mesh.mBones[b]->mWeights[w].mWeight, b);
    bool any = false;
    for (auto& list : influences)
        if (list.size() > limit) {
            std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            for (size_t k = limit; k < list.size(); ++k)
                list[k].first = 0.0f;
            any = true;
        }
    if (!any)
        return;
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w) {
            aiVertexWeight& weight = mesh.mBones[b]->mWeights[w];
            for (const auto& influence : influences[weight.mVertexId])
                if (influence.second == b && influence.first == 0.0f)
                    weight.mWeight = 0.0f;
        }
}

// assimp's exporter runs steps of its own on the scene. Told that vertices are
// shared, it first gives every face corner its own vertex, leaving morph
// targets behind (assimp then aborts on its own assertion), or refuses to add
// normals. Its steps all work on shared vertices, so it is not told.
void clear_shared_vertices_flag(aiScene& scene)
{
    scene.mFlags &= ~unsigned(AI_SCENE_FLAGS_NON_VERBOSE_FORMAT);
}

// assimp's .x writer turns the scene left-handed but writes each normal
// negated, pointing inward (its reader takes them as written). Turned here
// first, they come out as the file format means them.
void turn_normals_for_x(aiScene& scene)
{
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh& mesh = *scene.mMeshes[m];
        if (mesh.mNormals != nullptr)
            for (unsigned v = 0; v < mesh.mNumVertices; ++v)
                mesh.mNormals[v] = -mesh.mNormals[v];
    }
}

// assimp's COLLADA writer stores one matrix per position key, built from the
// rotation and scaling keys of the same number; for a channel whose counts
// differ it writes the channel but none of its sources (its issue #2641), and
// no reader loads the file. Each such channel gets keys of every kind at the
// same times, sampled from the keys it has.
void align_channel_keys(aiScene& scene)
{
    for (unsigned a = 0; a < scene.mNumAnimations; ++a)
        for (unsigned c = 0; c < scene.mAnimations[a]->mNumChannels; ++c) {
            aiNodeAnim& channel = *scene.mAnimations[a]->mChannels[c];
            std::vector<double> times;
            for (unsigned k = 0; k < channel.mNumPositionKeys; ++k)
                times.push_back(channel.mPositionKeys[k].mTime);
            for (unsigned k = 0; k < channel.mNumRotationKeys; ++k)
                times.push_back(channel.mRotationKeys[k].mTime);
            for (unsigned k = 0; k < channel.mNumScalingKeys; ++k)
                times.push_back(channel.mScalingKeys[k].mTime);
            std::sort(times.begin(), times.end());
            times.erase(std::unique(times.begin(), times.end()), times.end());
            const bool aligned = channel.mNumPositionKeys == times.size() && channel.mNumRotationKeys == times.size() &&
                channel.mNumScalingKeys == times.size();
            if (aligned || times.empty())
                continue;
            const unsigned count = unsigned(times.size());
            std::unique_ptr<aiVectorKey[]> positions(new aiVectorKey[count]), scalings(new aiVectorKey[count]);
            std::unique_ptr<aiQuatKey[]> rotations(new aiQuatKey[count]);
            for (unsigned k = 0; k < count; ++k) {
                positions[k] = aiVectorKey(times[k], channel.mNumPositionKeys == 0
                        ? aiVector3D()
                        : sample_keys(channel.mPositionKeys, channel.mNumPositionKeys, times[k]));
                rotations[k] = aiQuatKey(times[k], sample_keys(channel.mRotationKeys, channel.mNumRotationKeys, times[k]));
                scalings[k] = aiVectorKey(times[k], channel.mNumScalingKeys == 0
                        ? aiVector3D(1, 1, 1)
                        : sample_keys(channel.mScalingKeys, channel.mNumScalingKeys, times[k]));
            }
            std::unique_ptr<aiVectorKey[]> old_positions(channel.mPositionKeys), old_scalings(channel.mScalingKeys);
            std::unique_ptr<aiQuatKey[]> old_rotations(channel.mRotationKeys);
            channel.mPositionKeys = positions.release();
            channel.mRotationKeys = rotations.release();
            channel.mScalingKeys = scalings.release();
            channel.mNumPositionKeys = channel.mNumRotationKeys = channel.mNumScalingKeys = count;
        }
}

} // namespace qova::assimp_internal
