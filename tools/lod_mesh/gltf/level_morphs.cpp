// Morph targets a level no longer shows, taken out of it.
#include "gltf/gltf_internal.h"
#include "common/tool_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace qova {

namespace {

// The largest length of a morph target's position deltas over the
// primitive's vertices (after compaction: the level's own); -1 for a target
// that moves no position, which is kept: a normal-only target is no move.
double largest_move(const tinygltf::Model& doc, const tinygltf::Primitive& primitive, size_t target)
{
    const auto position = primitive.targets[target].find("POSITION");
    if (position == primitive.targets[target].end())
        return -1.0;
    Dense dense;
    std::string why;
    if (!read_dense(doc, position->second, &dense, &why) || dense.components < 3)
        return -1.0;
    double largest = 0.0;
    for (size_t i = 0; i < dense.count; ++i) {
        const double x = value_of(dense, i, 0), y = value_of(dense, i, 1), z = value_of(dense, i, 2);
        largest = std::max(largest, std::sqrt(x * x + y * y + z * z));
    }
    return largest;
}

std::string target_name(const tinygltf::Mesh& mesh, size_t target)
{
    if (mesh.extras.IsObject() && mesh.extras.Has("targetNames")) {
        const tinygltf::Value& names = mesh.extras.Get("targetNames");
        if (names.IsArray() && target < names.ArrayLen() && names.Get(int(target)).IsString())
            return names.Get(int(target)).Get<std::string>();
    }
    return "target " + std::to_string(target);
}

template <typename T>
void erase_listed(std::vector<T>& values, size_t count, const std::vector<size_t>& dropped)
{
    if (values.size() != count)
        return; // not one per target: not this mesh's to fix
    for (auto t = dropped.rbegin(); t != dropped.rend(); ++t)
        values.erase(values.begin() + std::ptrdiff_t(*t));
}

// A tightly packed float accessor appended to buffer 0, for animation data.
int append_floats(tinygltf::Model& doc, const std::vector<float>& values)
{
    if (doc.buffers.empty())
        doc.buffers.emplace_back();
    std::vector<unsigned char>& data = doc.buffers[0].data;
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = round_up(data.size(), 4);
    view.byteLength = values.size() * sizeof(float);
    data.resize(view.byteOffset, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    data.insert(data.end(), bytes, bytes + view.byteLength);
    doc.bufferViews.push_back(view);
    tinygltf::Accessor accessor;
    accessor.bufferView = int(doc.bufferViews.size() - 1);
    accessor.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    accessor.type = TINYGLTF_TYPE_SCALAR;
    accessor.count = values.size();
    doc.accessors.push_back(accessor);
    return int(doc.accessors.size() - 1);
}

// Whether a channel's sampler holds one value per target for each key
// (three for a cubic spline's tangents and value), so columns can be cut.
bool weights_output_fits(const tinygltf::Model& doc, const tinygltf::Animation& animation,
    const tinygltf::AnimationChannel& channel, size_t count)
{
    if (channel.sampler < 0 || size_t(channel.sampler) >= animation.samplers.size())
        return false;
    const int output = animation.samplers[size_t(channel.sampler)].output;
    if (output < 0 || size_t(output) >= doc.accessors.size())
        return false;
    const tinygltf::Accessor& accessor = doc.accessors[size_t(output)];
    return accessor.type == TINYGLTF_TYPE_SCALAR && accessor.count % count == 0;
}

// The dropped targets' columns leave the channel's values, in a sampler of
// the channel's own, as another channel may share the old one.
bool drop_animated_weights(tinygltf::Model& doc, tinygltf::Animation& animation, tinygltf::AnimationChannel& channel,
    size_t count, const std::vector<size_t>& dropped)
{
    tinygltf::AnimationSampler sampler = animation.samplers[size_t(channel.sampler)];
    Dense dense;
    std::string why;
    if (!read_dense(doc, sampler.output, &dense, &why) || dense.components != 1 || dense.count % count != 0)
        return false;
    std::vector<char> drop(count, 0);
    for (size_t t : dropped)
        drop[t] = 1;
    std::vector<float> kept;
    kept.reserve(dense.count / count * (count - dropped.size()));
    for (size_t i = 0; i < dense.count; ++i)
        if (!drop[i % count])
            kept.push_back(value_of(dense, i, 0));
    sampler.output = append_floats(doc, kept);
    channel.sampler = int(animation.samplers.size());
    animation.samplers.push_back(sampler);
    return true;
}

// Takes the targets `dropped` (ascending) out of mesh m: its primitives, its
// weights and target names, its nodes' weights and their weight animations.
// False, with nothing changed, when an animation of those weights cannot be
// read to be cut (checked before anything changes).
bool remove_morph_targets(tinygltf::Model& doc, int m, size_t count, const std::vector<size_t>& dropped)
{
    std::vector<std::pair<size_t, size_t>> channels; // (animation, channel) driving the mesh's weights
    for (size_t a = 0; a < doc.animations.size(); ++a)
        for (size_t c = 0; c < doc.animations[a].channels.size(); ++c) {
            const tinygltf::AnimationChannel& channel = doc.animations[a].channels[c];
            if (channel.target_path == "weights" && channel.target_node >= 0 &&
                size_t(channel.target_node) < doc.nodes.size() && doc.nodes[size_t(channel.target_node)].mesh == m)
                channels.push_back({a, c});
        }
    for (const auto& [a, c] : channels)
        if (!weights_output_fits(doc, doc.animations[a], doc.animations[a].channels[c], count))
            return false;
    for (const auto& [a, c] : channels)
        if (!drop_animated_weights(doc, doc.animations[a], doc.animations[a].channels[c], count, dropped))
            return false; // checked above; an accessor that reads past its view was refused on reading
    tinygltf::Mesh& mesh = doc.meshes[size_t(m)];
    for (tinygltf::Primitive& primitive : mesh.primitives)
        erase_listed(primitive.targets, count, dropped);
    erase_listed(mesh.weights, count, dropped);
    if (mesh.extras.IsObject() && mesh.extras.Has("targetNames") && mesh.extras.Get("targetNames").IsArray()) {
        tinygltf::Value::Object extras;
        for (const std::string& key : mesh.extras.Keys())
            extras[key] = mesh.extras.Get(key);
        tinygltf::Value::Array names = extras["targetNames"].Get<tinygltf::Value::Array>();
        erase_listed(names, count, dropped);
        extras["targetNames"] = tinygltf::Value(std::move(names));
        mesh.extras = tinygltf::Value(std::move(extras));
    }
    for (tinygltf::Node& node : doc.nodes)
        if (node.mesh == m)
            erase_listed(node.weights, count, dropped);
    return true;
}

} // namespace

// Each mesh's morph targets that none of its parts shows at this level: a
// target whose largest move on a part is below the part's floor is not seen
// there. A target leaves a mesh only when it leaves every primitive of it,
// as glTF gives all primitives of a mesh the same targets.
void drop_hidden_morphs(GltfModel& model, const std::vector<PartLod>& lods, std::vector<std::string>* notes)
{
    tinygltf::Model& doc = model.doc;
    std::map<int, std::vector<size_t>> parts_of_mesh;
    for (size_t k = 0; k < model.parts.size(); ++k)
        parts_of_mesh[model.parts[k].mesh].push_back(k);
    const bool pointer_animation = std::find(doc.extensionsUsed.begin(), doc.extensionsUsed.end(),
                                       "KHR_animation_pointer") != doc.extensionsUsed.end();
    for (const auto& [m, ks] : parts_of_mesh) {
        const tinygltf::Mesh& mesh = doc.meshes[size_t(m)];
        const size_t count = mesh.primitives[size_t(model.parts[ks[0]].primitive)].targets.size();
        const bool judged = std::all_of(ks.begin(), ks.end(),
            [&](size_t k) { return lods[k].morph_floor >= 0.0 && lods[k].morph_diagonal > 0.0; });
        if (count == 0 || !judged)
            continue;
        const std::string& name = lods[ks[0]].name.empty() ? model.parts[ks[0]].name : lods[ks[0]].name;
        std::vector<size_t> dropped;
        std::vector<std::string> dropped_notes;
        for (size_t t = 0; t < count; ++t) {
            double share = 0.0, floor = 1.0;
            bool hidden = true;
            for (size_t k : ks) {
                const tinygltf::Primitive& primitive = mesh.primitives[size_t(model.parts[k].primitive)];
                const double move = primitive.targets.size() == count ? largest_move(doc, primitive, t) : -1.0;
                hidden = hidden && move >= 0.0 && move / lods[k].morph_diagonal < lods[k].morph_floor;
                share = std::max(share, move / lods[k].morph_diagonal);
                floor = std::min(floor, lods[k].morph_floor);
            }
            if (!hidden)
                continue;
            dropped.push_back(t);
            dropped_notes.push_back(name + ": morph target \"" + target_name(mesh, t) + "\" dropped: its largest move, " +
                share_in_words(share) + " of the model, is below the level's deviation, " + share_in_words(floor));
        }
        if (dropped.empty())
            continue;
        const bool other_primitives = mesh.primitives.size() > ks.size();
        std::string kept_because;
        if (other_primitives)
            kept_because = "the mesh has primitives that are not triangle lists, which keep every target";
        else if (pointer_animation)
            kept_because = "KHR_animation_pointer may animate its weights";
        else if (!remove_morph_targets(doc, m, count, dropped))
            kept_because = "an animation of its weights cannot be read to be cut";
        if (notes == nullptr)
            continue;
        if (kept_because.empty())
            notes->insert(notes->end(), dropped_notes.begin(), dropped_notes.end());
        else
            notes->push_back(name + ": " + std::to_string(dropped.size()) +
                " morph targets below the level's deviation kept: " + kept_because);
    }
}

} // namespace qova
