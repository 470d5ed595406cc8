// A glTF LOD chain in one document: the levels' primitives copied in from the
// level documents (each with its own compacted streams), one mesh and one
// node per level, and MSFT_lod on the original node. The level nodes are not
// in any scene: a client that knows the extension swaps them in for the
// original node, one that does not draws LOD0 alone.
#include "gltf/gltf_levels.h"
#include "common/files.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace qova {

namespace {

constexpr char kLodExtension[] = "MSFT_lod";
constexpr char kCoverageExtra[] = "MSFT_screencoverage";

// Copies accessors of a level document into the chain's document, each view
// they use (the elements, or a sparse accessor's indices and values) once, at
// the end of buffer 0.
class AccessorCopier {
public:
    AccessorCopier(tinygltf::Model& to, const tinygltf::Model& from) : to_(to), from_(from) {}

    bool copy(int index, int* out, std::string* problem)
    {
        const auto done = copied_.find(index);
        if (done != copied_.end()) {
            *out = done->second;
            return true;
        }
        if (index < 0 || size_t(index) >= from_.accessors.size()) {
            *problem = "a level names accessor " + std::to_string(index) + ", which it does not have";
            return false;
        }
        tinygltf::Accessor accessor = from_.accessors[size_t(index)];
        if (!copy_view(&accessor.bufferView, problem))
            return false;
        if (accessor.sparse.isSparse &&
            (!copy_view(&accessor.sparse.indices.bufferView, problem) ||
                !copy_view(&accessor.sparse.values.bufferView, problem)))
            return false;
        *out = int(to_.accessors.size());
        to_.accessors.push_back(accessor);
        copied_[index] = *out;
        return true;
    }

private:
    // Renumbers *view (-1: none) to its copy in the chain's document.
    bool copy_view(int* view_index, std::string* problem)
    {
        if (*view_index < 0)
            return true;
        const auto done = views_.find(*view_index);
        if (done != views_.end()) {
            *view_index = done->second;
            return true;
        }
        if (size_t(*view_index) >= from_.bufferViews.size()) {
            *problem = "a level names buffer view " + std::to_string(*view_index) + ", which it does not have";
            return false;
        }
        tinygltf::BufferView view = from_.bufferViews[size_t(*view_index)];
        if (view.buffer < 0 || size_t(view.buffer) >= from_.buffers.size() ||
            view.byteOffset > from_.buffers[size_t(view.buffer)].data.size() ||
            view.byteLength > from_.buffers[size_t(view.buffer)].data.size() - view.byteOffset) {
            *problem = "a level's buffer view " + std::to_string(*view_index) + " reaches past its buffer";
            return false;
        }
        const unsigned char* bytes = from_.buffers[size_t(view.buffer)].data.data() + view.byteOffset;
        std::vector<unsigned char>& data = to_.buffers[0].data;
        view.buffer = 0;
        view.byteOffset = round_up(data.size(), 4);
        data.resize(view.byteOffset, 0);
        data.insert(data.end(), bytes, bytes + view.byteLength);
        const int copy = int(to_.bufferViews.size());
        to_.bufferViews.push_back(view);
        views_[*view_index] = copy;
        *view_index = copy;
        return true;
    }

    tinygltf::Model& to_;
    const tinygltf::Model& from_;
    std::map<int, int> copied_;
    std::map<int, int> views_;
};

// The most bytes copying one level's rewritten primitives adds to buffer 0:
// each view they use once, with up to 3 bytes to align it. Reserving it for
// every level at once spares the chain's buffer its growth by doubling.
size_t level_view_bytes(const tinygltf::Model& from, const std::set<int>& meshes,
    const std::set<std::pair<int, int>>& rewritten)
{
    std::set<int> views;
    auto add_accessor = [&](int index) {
        if (index < 0 || size_t(index) >= from.accessors.size())
            return;
        const tinygltf::Accessor& accessor = from.accessors[size_t(index)];
        views.insert(accessor.bufferView);
        if (accessor.sparse.isSparse) {
            views.insert(accessor.sparse.indices.bufferView);
            views.insert(accessor.sparse.values.bufferView);
        }
    };
    for (int m : meshes) {
        if (m < 0 || size_t(m) >= from.meshes.size())
            continue;
        const std::vector<tinygltf::Primitive>& primitives = from.meshes[size_t(m)].primitives;
        for (size_t p = 0; p < primitives.size(); ++p) {
            if (!rewritten.count({m, int(p)}))
                continue;
            add_accessor(primitives[p].indices);
            for (const auto& [name, accessor] : primitives[p].attributes)
                add_accessor(accessor);
            for (const auto& target : primitives[p].targets)
                for (const auto& [name, accessor] : target)
                    add_accessor(accessor);
        }
    }
    size_t bytes = 0;
    for (int view : views)
        if (view >= 0 && size_t(view) < from.bufferViews.size())
            bytes += from.bufferViews[size_t(view)].byteLength + 3;
    return bytes;
}

std::string node_name(const tinygltf::Node& node, size_t index)
{
    return node.name.empty() ? "node " + std::to_string(index) : node.name;
}

std::string suffixed(const std::string& name, size_t level)
{
    return name + "_LOD" + std::to_string(level);
}

// Lists `ids` as the lower levels of `node`, with one threshold per level.
void mark_levels(tinygltf::Model& doc, tinygltf::Node& node, tinygltf::Value::Array ids,
    const tinygltf::Value::Array& thresholds)
{
    tinygltf::Value::Object lod;
    lod["ids"] = tinygltf::Value(std::move(ids));
    node.extensions[kLodExtension] = tinygltf::Value(std::move(lod));
    tinygltf::Value::Object extras;
    if (node.extras.IsObject())
        for (const std::string& key : node.extras.Keys())
            extras[key] = node.extras.Get(key);
    extras[kCoverageExtra] = tinygltf::Value(thresholds);
    node.extras = tinygltf::Value(std::move(extras));
    if (std::find(doc.extensionsUsed.begin(), doc.extensionsUsed.end(), kLodExtension) == doc.extensionsUsed.end())
        doc.extensionsUsed.push_back(kLodExtension);
}

// The skins a level gave its nodes (one of fewer joints where the level uses
// fewer), copied into the chain with their inverse bind matrices: per node
// of LOD0 whose level node draws with another skin than LOD0's, that skin's
// copy. The joints are the same nodes in both documents.
bool copy_level_skins(tinygltf::Model& to, const tinygltf::Model& from, const std::set<int>& meshes,
    size_t node_count, AccessorCopier& copier, std::map<size_t, int>* node_skins, std::string* problem)
{
    std::map<int, int> copied;
    for (size_t n = 0; n < node_count && n < from.nodes.size(); ++n) {
        const int skin = from.nodes[n].skin;
        if (!meshes.count(from.nodes[n].mesh) || skin < 0 || skin == to.nodes[n].skin)
            continue;
        if (size_t(skin) >= from.skins.size()) {
            *problem = "a level names skin " + std::to_string(skin) + ", which it does not have";
            return false;
        }
        auto done = copied.find(skin);
        if (done == copied.end()) {
            tinygltf::Skin copy = from.skins[size_t(skin)];
            if (copy.inverseBindMatrices >= 0 && !copier.copy(copy.inverseBindMatrices, &copy.inverseBindMatrices, problem))
                return false;
            done = copied.emplace(skin, int(to.skins.size())).first;
            to.skins.push_back(std::move(copy));
        }
        (*node_skins)[n] = done->second;
    }
    return true;
}

// The weights of each node drawing one of `meshes`, as a level has them: a
// level that left morph targets out has fewer.
std::map<size_t, std::vector<double>> node_weights(const tinygltf::Model& level, const std::set<int>& meshes,
    size_t node_count)
{
    std::map<size_t, std::vector<double>> weights;
    for (size_t n = 0; n < node_count && n < level.nodes.size(); ++n)
        if (meshes.count(level.nodes[n].mesh))
            weights[n] = level.nodes[n].weights;
    return weights;
}

} // namespace

bool add_gltf_lod_levels(GltfModel& lod0, std::vector<GltfModelPtr>& levels, const std::vector<double>& coverage,
    std::string* problem)
{
    tinygltf::Model& doc = gltf_document(lod0);
    if (coverage.size() != levels.size() + 1) {
        *problem = "got " + std::to_string(coverage.size()) + " screen coverage values for " +
            std::to_string(levels.size() + 1) + " levels";
        return false;
    }
    const std::vector<std::pair<int, int>> part_primitives = gltf_part_primitives(lod0);
    const std::set<std::pair<int, int>> rewritten(part_primitives.begin(), part_primitives.end());
    std::set<int> meshes;
    for (const auto& [mesh, primitive] : part_primitives)
        meshes.insert(mesh);

    const size_t original_nodes = doc.nodes.size();
    for (size_t n = 0; n < original_nodes; ++n) {
        const tinygltf::Node& node = doc.nodes[n];
        if (!meshes.count(node.mesh))
            continue;
        if (node.extensions.count(kLodExtension)) {
            *problem = "node '" + node_name(node, n) + "' already has " + kLodExtension + " levels";
            return false;
        }
        if (!node.extras.IsObject() && node.extras.Type() != tinygltf::NULL_TYPE) {
            *problem = "node '" + node_name(node, n) + "' has extras that are not an object, so " + kCoverageExtra +
                " cannot be added to them";
            return false;
        }
    }

    if (doc.buffers.empty())
        doc.buffers.emplace_back();
    const size_t original_meshes = doc.meshes.size();
    size_t chain_bytes = doc.buffers[0].data.size();
    for (const GltfModelPtr& level : levels)
        chain_bytes += level_view_bytes(gltf_document(*level), meshes, rewritten);
    doc.buffers[0].data.reserve(chain_bytes);
    // level_mesh[L][m]: the mesh of level L+1 made from mesh m.
    std::vector<std::map<int, int>> level_mesh(levels.size());
    std::vector<std::map<size_t, std::vector<double>>> level_weights(levels.size());
    std::vector<std::map<size_t, int>> level_skins(levels.size()); // per level: LOD0 node -> its level's skin
    for (size_t level = 0; level < levels.size(); ++level) {
        const tinygltf::Model& from = gltf_document(*levels[level]);
        if (from.meshes.size() != original_meshes) {
            *problem = "LOD" + std::to_string(level + 1) + " does not have LOD0's meshes";
            return false;
        }
        AccessorCopier copier(doc, from);
        // A mesh the level left out (--drop-vanishing) is drawn by none of its nodes.
        std::set<int> drawn;
        for (const tinygltf::Node& node : from.nodes)
            drawn.insert(node.mesh);
        for (int m : meshes) {
            if (!drawn.count(m))
                continue;
            tinygltf::Mesh mesh = from.meshes[size_t(m)];
            if (!mesh.name.empty())
                mesh.name = suffixed(mesh.name, level + 1);
            // With a primitive left out, the level's primitives are not LOD0's by number.
            const bool numbered_as_lod0 = mesh.primitives.size() == doc.meshes[size_t(m)].primitives.size();
            for (size_t p = 0; p < mesh.primitives.size(); ++p) {
                tinygltf::Primitive& primitive = mesh.primitives[p];
                if (numbered_as_lod0 && !rewritten.count({m, int(p)})) {
                    // Not a triangle list: the level draws LOD0's own.
                    primitive = doc.meshes[size_t(m)].primitives[p];
                    continue;
                }
                if (!copier.copy(primitive.indices, &primitive.indices, problem))
                    return false;
                for (auto& [name, accessor] : primitive.attributes)
                    if (!copier.copy(accessor, &accessor, problem))
                        return false;
                for (auto& target : primitive.targets)
                    for (auto& [name, accessor] : target)
                        if (!copier.copy(accessor, &accessor, problem))
                            return false;
            }
            level_mesh[level][m] = int(doc.meshes.size());
            doc.meshes.push_back(std::move(mesh));
        }
        if (!copy_level_skins(doc, from, meshes, original_nodes, copier, &level_skins[level], problem))
            return false;
        level_weights[level] = node_weights(from, meshes, original_nodes);
        levels[level].reset(); // copied in: its document goes now, not with the last level's
    }

    // Each original node gets its levels: the same transform, skin and morph
    // weights, the level's mesh, no children (those stay with the original).
    tinygltf::Value::Array thresholds;
    for (double c : coverage)
        thresholds.push_back(tinygltf::Value(c));
    for (size_t n = 0; n < original_nodes; ++n) {
        if (!meshes.count(doc.nodes[n].mesh))
            continue;
        const tinygltf::Node original = doc.nodes[n];
        tinygltf::Value::Array ids;
        for (size_t level = 0; level < levels.size(); ++level) {
            tinygltf::Node node = original;
            node.name = suffixed(node_name(original, n), level + 1);
            const auto mesh = level_mesh[level].find(original.mesh);
            node.mesh = mesh != level_mesh[level].end() ? mesh->second : -1;
            if (node.mesh < 0)
                node.skin = -1;
            node.weights = level_weights[level][n];
            const auto skin = level_skins[level].find(n);
            if (skin != level_skins[level].end())
                node.skin = skin->second;
            node.children.clear();
            node.extensions.clear();
            node.extras = tinygltf::Value();
            ids.push_back(tinygltf::Value(int(doc.nodes.size())));
            doc.nodes.push_back(std::move(node));
        }
        mark_levels(doc, doc.nodes[n], std::move(ids), thresholds);
    }
    return true;
}

bool link_gltf_lod_nodes(GltfModel& model, size_t level_count, const std::vector<double>& coverage,
    std::string* problem)
{
    tinygltf::Model& doc = gltf_document(model);
    if (coverage.size() != level_count + 1) {
        *problem = "got " + std::to_string(coverage.size()) + " screen coverage values for " +
            std::to_string(level_count + 1) + " levels";
        return false;
    }
    tinygltf::Value::Array thresholds;
    for (double c : coverage)
        thresholds.push_back(tinygltf::Value(c));
    std::map<std::string, int> child_named;
    for (tinygltf::Node& parent : doc.nodes) {
        child_named.clear();
        for (int child : parent.children)
            if (child >= 0 && size_t(child) < doc.nodes.size())
                child_named[doc.nodes[size_t(child)].name] = child;
        const auto lod0 = child_named.find(suffixed(parent.name, 0));
        if (lod0 == child_named.end())
            continue;
        tinygltf::Value::Array ids;
        std::set<int> lower;
        for (size_t level = 1; level <= level_count; ++level) {
            const auto it = child_named.find(suffixed(parent.name, level));
            if (it == child_named.end()) {
                *problem = "the written chain has no node " + suffixed(parent.name, level);
                return false;
            }
            ids.push_back(tinygltf::Value(it->second));
            lower.insert(it->second);
        }
        parent.children.erase(std::remove_if(parent.children.begin(), parent.children.end(),
                                  [&](int child) { return lower.count(child) != 0; }),
            parent.children.end());
        mark_levels(doc, doc.nodes[size_t(lod0->second)], std::move(ids), thresholds);
    }
    return true;
}

} // namespace qova
