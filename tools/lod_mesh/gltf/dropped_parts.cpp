// Parts left out of a level (--drop-vanishing): glTF has no empty primitive,
// so a dropped part's primitive leaves its mesh, and a mesh that would be
// left with none is drawn by no node instead.
#include "gltf/gltf_internal.h"

#include <algorithm>
#include <map>
#include <set>

namespace qova {

namespace {

// Nodes that drew `mesh` draw nothing now: their skin and morph weights
// go with it, and so do the animation channels of those weights.
void stop_drawing_mesh(tinygltf::Model& doc, int mesh)
{
    std::set<int> detached;
    for (size_t n = 0; n < doc.nodes.size(); ++n) {
        tinygltf::Node& node = doc.nodes[n];
        if (node.mesh != mesh)
            continue;
        node.mesh = -1;
        node.skin = -1;
        node.weights.clear();
        detached.insert(int(n));
    }
    for (tinygltf::Animation& animation : doc.animations) {
        auto& channels = animation.channels;
        channels.erase(std::remove_if(channels.begin(), channels.end(),
                           [&](const tinygltf::AnimationChannel& channel) {
                               return channel.target_path == "weights" && detached.count(channel.target_node);
                           }),
            channels.end());
    }
    // An animation needs a channel: one that animated only those weights goes.
    doc.animations.erase(std::remove_if(doc.animations.begin(), doc.animations.end(),
                             [](const tinygltf::Animation& animation) { return animation.channels.empty(); }),
        doc.animations.end());
}

} // namespace

void leave_out_parts(GltfModel& model, const std::vector<size_t>& dropped)
{
    std::map<int, std::set<int>> primitives_of_mesh;
    for (size_t k : dropped)
        primitives_of_mesh[model.parts[k].mesh].insert(model.parts[k].primitive);
    tinygltf::Model& doc = model.doc;
    for (const auto& [m, primitives] : primitives_of_mesh) {
        std::vector<tinygltf::Primitive>& list = doc.meshes[size_t(m)].primitives;
        if (primitives.size() == list.size()) {
            stop_drawing_mesh(doc, m);
            continue;
        }
        for (auto p = primitives.rbegin(); p != primitives.rend(); ++p)
            list.erase(list.begin() + *p);
    }
}

} // namespace qova
