// Giving each part its LOD: the vertices the LOD uses gathered from every
// stream, new index lists, and the buffers rebuilt from what is still used.
#include "gltf/gltf_internal.h"
#include "common/files.h"
#include "common/skin_reduction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace qova {

namespace {

constexpr int kTargetArrayBuffer = 34962;
constexpr int kTargetElementArrayBuffer = 34963;
// Levels with fewer vertices than this get 16-bit indices.
constexpr size_t kMaxShortIndexVertices = 65535;

// A new accessor and its tightly packed bytes, placed at `slot` (an accessor
// no longer needed by anything else) or appended when slot is -1.
struct NewAccessor {
    int slot = -1;
    tinygltf::Accessor accessor;
    std::vector<unsigned char> bytes; // the elements, or the sparse values
    size_t stride = 0;
    int target = 0;
    // Sparse over zeros (no base view): the elements that are not zero, by
    // index. With none, the accessor has neither view nor substitutions.
    bool sparse = false;
    std::vector<unsigned char> sparse_indices; // unsigned int each
};

// The elements `keep` of accessor `index`, each element padded to 4 bytes as
// vertex streams must be.
bool gather_stream(const tinygltf::Model& doc, int index, const std::vector<uint32_t>& keep, bool is_position,
    NewAccessor* out, std::string* problem, bool may_stay_sparse = true)
{
    Dense dense;
    if (!read_dense(doc, index, &dense, problem))
        return false;
    const tinygltf::Accessor& old = doc.accessors[size_t(index)];
    out->accessor = old;
    out->accessor.sparse = tinygltf::Accessor().sparse;
    out->accessor.byteOffset = 0;
    out->accessor.count = keep.size();
    out->stride = round_up(dense.element_size, 4);
    out->target = kTargetArrayBuffer;
    out->bytes.assign(out->stride * keep.size(), 0);
    for (size_t i = 0; i < keep.size(); ++i)
        std::memcpy(&out->bytes[i * out->stride], dense.element(keep[i]), dense.element_size);
    if (is_position || !old.minValues.empty() || !old.maxValues.empty())
        set_min_max(out->accessor, out->bytes, out->stride, keep.size(), dense.components);

    // A stream stored as a few changes over zeros (as morph targets usually
    // are) stays that way, so the file does not grow by a dense copy of each.
    if (may_stay_sparse && old.sparse.isSparse && old.bufferView < 0) {
        std::vector<unsigned char> values;
        const std::vector<unsigned char> zero(dense.element_size, 0);
        for (size_t i = 0; i < keep.size(); ++i) {
            const unsigned char* element = &out->bytes[i * out->stride];
            if (std::memcmp(element, zero.data(), dense.element_size) == 0)
                continue;
            const uint32_t at = uint32_t(i);
            out->sparse_indices.insert(out->sparse_indices.end(), reinterpret_cast<const unsigned char*>(&at),
                reinterpret_cast<const unsigned char*>(&at) + 4);
            values.insert(values.end(), element, element + dense.element_size);
        }
        out->sparse = true;
        out->bytes = std::move(values);
        out->stride = dense.element_size;
        out->target = 0;
    }
    return true;
}

// 16-bit indices whenever the level has fewer than 65,535 vertices (an index
// of 65,535 is a strip restart to some engines); an input's own type where it
// still fits otherwise, and its 8-bit indices where they fit (the tool never
// makes 8-bit ones itself: engines handle them poorly); else 32-bit.
// `input_type` is -1 for a primitive that had no indices.
int index_component_type(int input_type, size_t vertex_count)
{
    const size_t input_limit = input_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ? 0xFF
        : input_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT                   ? 0xFFFF
        : input_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT                     ? 0xFFFFFFFFu
                                                                                 : 0;
    const bool input_fits = vertex_count <= input_limit;
    if (input_fits && input_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE)
        return input_type;
    if (vertex_count < kMaxShortIndexVertices)
        return TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
    return input_fits ? input_type : TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

NewAccessor index_accessor(const tinygltf::Model& doc, const tinygltf::Primitive& primitive,
    const std::vector<uint32_t>& indices, size_t vertex_count)
{
    NewAccessor out;
    if (primitive.indices >= 0)
        out.accessor = doc.accessors[size_t(primitive.indices)];
    out.accessor.sparse = tinygltf::Accessor().sparse;
    out.accessor.bufferView = -1;
    out.accessor.byteOffset = 0;
    out.accessor.normalized = false;
    out.accessor.type = TINYGLTF_TYPE_SCALAR;
    out.accessor.count = indices.size();
    const int type = index_component_type(primitive.indices >= 0 ? out.accessor.componentType : -1, vertex_count);
    out.accessor.componentType = type;
    const size_t size = component_size(type);
    out.stride = size;
    out.target = kTargetElementArrayBuffer;
    out.bytes.resize(indices.size() * size);
    for (size_t i = 0; i < indices.size(); ++i) {
        const uint32_t v = indices[i];
        if (size == 1)
            out.bytes[i] = uint8_t(v);
        else if (size == 2) {
            const uint16_t s = uint16_t(v);
            std::memcpy(&out.bytes[i * 2], &s, 2);
        } else
            std::memcpy(&out.bytes[i * 4], &v, 4);
    }
    if (primitive.indices >= 0 && (!out.accessor.minValues.empty() || !out.accessor.maxValues.empty()))
        set_min_max(out.accessor, out.bytes, size, indices.size(), 1);
    return out;
}

// Accessors something other than the rewritten primitives refers to: they
// must keep their contents.
std::vector<char> pinned_accessors(const tinygltf::Model& doc, const std::vector<GltfPart>& parts)
{
    std::vector<char> pinned(doc.accessors.size(), 0);
    auto pin = [&](int accessor) {
        if (accessor >= 0 && size_t(accessor) < pinned.size())
            pinned[size_t(accessor)] = 1;
    };
    std::set<std::pair<int, int>> rewritten;
    for (const GltfPart& part : parts)
        rewritten.insert({part.mesh, part.primitive});
    for (size_t m = 0; m < doc.meshes.size(); ++m)
        for (size_t p = 0; p < doc.meshes[m].primitives.size(); ++p) {
            if (rewritten.count({int(m), int(p)}))
                continue;
            const tinygltf::Primitive& primitive = doc.meshes[m].primitives[p];
            pin(primitive.indices);
            for (int accessor : stream_accessors(primitive))
                pin(accessor);
        }
    for (const tinygltf::Skin& skin : doc.skins)
        pin(skin.inverseBindMatrices);
    for (const tinygltf::Animation& animation : doc.animations)
        for (const tinygltf::AnimationSampler& sampler : animation.samplers) {
            pin(sampler.input);
            pin(sampler.output);
        }
    // GPU instancing keeps its per-instance streams in accessors too.
    for (const tinygltf::Node& node : doc.nodes) {
        const auto instancing = node.extensions.find("EXT_mesh_gpu_instancing");
        if (instancing == node.extensions.end() || !instancing->second.Has("attributes"))
            continue;
        const tinygltf::Value& attributes = instancing->second.Get("attributes");
        for (const std::string& key : attributes.Keys())
            if (attributes.Get(key).IsInt())
                pin(attributes.Get(key).GetNumberAsInt());
    }
    return pinned;
}

// The LODs as given: one per part, each a whole, non-empty list of triangles
// over the part's vertices, or empty and left out of the level.
bool check_lods(const GltfModel& model, const std::vector<PartLod>& lods, std::string* problem)
{
    if (lods.size() != model.parts.size()) {
        *problem = "got " + std::to_string(lods.size()) + " LODs for " + std::to_string(model.parts.size()) + " parts";
        return false;
    }
    for (size_t k = 0; k < lods.size(); ++k) {
        const std::vector<uint32_t>& indices = lods[k].indices;
        if ((indices.empty() && !lods[k].left_out) || indices.size() % 3 != 0) {
            *problem = model.parts[k].name + ": the LOD is not a whole, non-empty list of triangles";
            return false;
        }
        for (uint32_t i : indices)
            if (i >= model.parts[k].vertex_of.size()) {
                *problem = model.parts[k].name + ": the LOD names a vertex past the part's " +
                    std::to_string(model.parts[k].vertex_of.size());
                return false;
            }
    }
    return true;
}

// A level's moved values of one stream (the part's vertices' `components`
// floats each), for the kept vertices `keep_part` (part vertices, in the
// level's order), stored as floats in the old accessor's place; false when
// the old accessor does not hold `components` values per vertex, and then the
// stream is gathered as it was.
bool moved_stream(const tinygltf::Accessor& old, const std::vector<uint32_t>& keep_part,
    const std::vector<float>& values, int components, bool is_position, NewAccessor* out)
{
    if (tinygltf::GetNumComponentsInType(static_cast<uint32_t>(old.type)) != components)
        return false;
    out->accessor = old;
    out->accessor.sparse = tinygltf::Accessor().sparse;
    out->accessor.byteOffset = 0;
    out->accessor.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    out->accessor.normalized = false;
    out->accessor.count = keep_part.size();
    out->stride = 4 * size_t(components);
    out->target = kTargetArrayBuffer;
    out->bytes.assign(out->stride * keep_part.size(), 0);
    for (size_t i = 0; i < keep_part.size(); ++i)
        std::memcpy(&out->bytes[i * out->stride], &values[size_t(components) * keep_part[i]], out->stride);
    if (is_position || !old.minValues.empty() || !old.maxValues.empty())
        set_min_max(out->accessor, out->bytes, out->stride, keep_part.size(), components);
    return true;
}

// The primitive's vertices the LOD uses, in their original order, and the
// new number of each part vertex.
void kept_vertices(const GltfPart& part, const std::vector<uint32_t>& lod, std::vector<uint32_t>* keep,
    std::vector<uint32_t>* renumber)
{
    std::vector<char> used_part(part.vertex_of.size(), 0);
    for (uint32_t i : lod)
        used_part[i] = 1;
    renumber->assign(part.vertex_of.size(), 0);
    std::vector<std::pair<uint32_t, uint32_t>> order; // (primitive vertex, part vertex)
    for (size_t v = 0; v < used_part.size(); ++v)
        if (used_part[v])
            order.push_back({part.vertex_of[v], uint32_t(v)});
    // A part whose vertices were never joined is in order already.
    if (!std::is_sorted(order.begin(), order.end()))
        std::sort(order.begin(), order.end());
    for (const auto& [vertex, part_vertex] : order) {
        (*renumber)[part_vertex] = uint32_t(keep->size());
        keep->push_back(vertex);
    }
}

// Where a planned accessor goes: a part's indices, attribute or morph target.
struct Assignment {
    size_t part;
    int target; // -1: the attributes, else the morph target
    std::string attribute; // empty: the indices
    size_t plan_entry;
    bool drop = false; // the attribute leaves the primitive (plan_entry unused)
};

bool is_skin_stream(const std::string& name)
{
    return name == "JOINTS_0" || name == "WEIGHTS_0" || name == "JOINTS_1" || name == "WEIGHTS_1";
}

// A level capped at four influences or fewer needs no second set.
bool drops_second_set(const LevelSkin& skin, const std::string& name)
{
    return skin.reduced && skin.max_influences >= 1 && skin.max_influences <= 4 &&
        (name == "JOINTS_1" || name == "WEIGHTS_1");
}

// Component c of element i of a planned JOINTS or WEIGHTS stream.
double skin_component(const NewAccessor& entry, size_t i, int c)
{
    const int type = entry.accessor.componentType;
    const double raw = raw_component(&entry.bytes[i * entry.stride + size_t(c) * component_size(type)], type);
    if (!entry.accessor.normalized)
        return raw;
    return type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ? raw / 255.0
        : type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? raw / 65535.0
                                                         : raw;
}

bool is_joint_stream(const tinygltf::Accessor& accessor)
{
    return accessor.type == TINYGLTF_TYPE_VEC4 && !accessor.normalized &&
        (accessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
            accessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT);
}

bool is_weight_stream(const tinygltf::Accessor& accessor)
{
    return accessor.type == TINYGLTF_TYPE_VEC4 &&
        (accessor.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT ||
            (accessor.normalized && (accessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
                                        accessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT)));
}

void store_joint(NewAccessor& entry, size_t i, int c, uint32_t joint)
{
    unsigned char* at = &entry.bytes[i * entry.stride + size_t(c) * component_size(entry.accessor.componentType)];
    if (entry.accessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE) {
        *at = uint8_t(joint);
    } else {
        const uint16_t value = uint16_t(joint);
        std::memcpy(at, &value, 2);
    }
}

// A WEIGHTS stream written again as floats: the level's weights are
// renormalised sums that normalized integers would round off.
void store_weights_as_floats(NewAccessor& entry, const std::vector<float>& weights)
{
    const bool had_bounds = !entry.accessor.minValues.empty() || !entry.accessor.maxValues.empty();
    entry.accessor.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    entry.accessor.normalized = false;
    entry.stride = 16;
    entry.bytes.assign(weights.size() * 4, 0);
    std::memcpy(entry.bytes.data(), weights.data(), entry.bytes.size());
    if (had_bounds)
        set_min_max(entry.accessor, entry.bytes, entry.stride, weights.size() / 4, 4);
}

// A skinned mesh's level: the joints its reduced primitives use, and the
// JOINTS streams to number again once all of them are known.
struct MeshSkinUse {
    std::set<uint32_t> used;
    std::vector<size_t> joint_entries;
    size_t reduced_primitives = 0;
    size_t joint_count = 0;
};

// Every new accessor, worked out from the document as read before any slot
// is overwritten.
class LodPlan {
public:
    LodPlan(const tinygltf::Model& doc, const std::vector<GltfPart>& parts)
        : doc_(doc), pinned_(pinned_accessors(doc, parts)), claimed_(doc.accessors.size(), 0)
    {
    }

    bool add_part(size_t k, const GltfPart& part, const PartLod& lod, std::string* problem)
    {
        const tinygltf::Primitive& primitive = doc_.meshes[size_t(part.mesh)].primitives[size_t(part.primitive)];
        std::vector<uint32_t> keep;
        std::vector<uint32_t> renumber;
        kept_vertices(part, lod.indices, &keep, &renumber);
        std::vector<uint32_t> keep_part(keep.size()); // the part vertex of each kept vertex
        for (uint32_t i : lod.indices)
            keep_part[renumber[i]] = i;
        std::map<int, size_t> done; // old accessor -> plan entry, for streams shared within the primitive
        std::map<std::string, size_t> skin_entries;
        for (const auto& [name, accessor] : primitive.attributes) {
            if (drops_second_set(lod.skin, name)) {
                clear_slot(accessor);
                assignments.push_back({k, -1, name, 0, true});
                continue;
            }
            if (plan_moved_stream(k, lod, keep_part, part.vertex_of.size(), name, accessor))
                continue;
            const bool skin_stream = lod.skin.reduced && is_skin_stream(name);
            size_t entry = 0;
            if (!plan_stream(part, keep, accessor, name == "POSITION", done, &entry, problem, !skin_stream))
                return false;
            assignments.push_back({k, -1, name, entry});
            if (skin_stream)
                skin_entries[name] = entry;
        }
        if (lod.skin.reduced && !reduce_skin_streams(part, lod.skin, keep.size(), skin_entries, problem))
            return false;
        for (size_t t = 0; t < primitive.targets.size(); ++t)
            for (const auto& [name, accessor] : primitive.targets[t]) {
                size_t entry = 0;
                if (!plan_stream(part, keep, accessor, name == "POSITION", done, &entry, problem))
                    return false;
                assignments.push_back({k, int(t), name, entry});
            }
        std::vector<uint32_t> indices;
        indices.reserve(lod.indices.size());
        for (uint32_t i : lod.indices)
            indices.push_back(renumber[i]);
        NewAccessor fresh = index_accessor(doc_, primitive, indices, keep.size());
        fresh.slot = take_slot(primitive.indices);
        assignments.push_back({k, -1, std::string(), entries.size()});
        entries.push_back(std::move(fresh));
        return true;
    }

    // Numbers each reduced mesh's joints again over the joints its level
    // uses, when every skinned primitive of the mesh was reduced; `subsets`
    // gets, per such mesh, the skin joints kept, in their order.
    void number_used_joints(std::map<int, std::vector<uint32_t>>* subsets)
    {
        for (auto& [mesh, use] : mesh_skins_) {
            size_t skinned = 0;
            for (const tinygltf::Primitive& primitive : doc_.meshes[size_t(mesh)].primitives)
                skinned += primitive.attributes.count("JOINTS_0");
            if (use.reduced_primitives != skinned || use.used.empty() || use.used.size() >= use.joint_count)
                continue;
            const std::vector<uint32_t> kept(use.used.begin(), use.used.end());
            std::map<uint32_t, uint32_t> renumber;
            for (size_t i = 0; i < kept.size(); ++i)
                renumber[kept[i]] = uint32_t(i);
            for (size_t e : use.joint_entries) {
                NewAccessor& entry = entries[e];
                for (size_t i = 0; i < entry.accessor.count; ++i)
                    for (int c = 0; c < 4; ++c) {
                        const auto to = renumber.find(uint32_t(skin_component(entry, i, c)));
                        store_joint(entry, i, c, to == renumber.end() ? 0 : to->second); // no weight: joint 0
                    }
                if (!entry.accessor.minValues.empty() || !entry.accessor.maxValues.empty())
                    set_min_max(entry.accessor, entry.bytes, entry.stride, entry.accessor.count, 4);
            }
            (*subsets)[mesh] = kept;
        }
    }

    std::vector<NewAccessor> entries;
    std::vector<Assignment> assignments;

private:
    // The part's JOINTS and WEIGHTS streams (planned, dense) given each
    // vertex's reduced influences: moved to kept joints, capped, renormalised.
    bool reduce_skin_streams(const GltfPart& part, const LevelSkin& skin, size_t count,
        const std::map<std::string, size_t>& skin_entries, std::string* problem)
    {
        NewAccessor* joints[2] = {nullptr, nullptr};
        NewAccessor* weights[2] = {nullptr, nullptr};
        int sets = 0;
        for (int set = 0; set < 2; ++set) {
            const auto j = skin_entries.find("JOINTS_" + std::to_string(set));
            const auto w = skin_entries.find("WEIGHTS_" + std::to_string(set));
            if (j == skin_entries.end() || w == skin_entries.end() || j->second == w->second)
                break;
            joints[set] = &entries[j->second];
            weights[set] = &entries[w->second];
            if (!is_joint_stream(joints[set]->accessor) || !is_weight_stream(weights[set]->accessor) ||
                joints[set]->sparse || weights[set]->sparse || joints[set]->accessor.count != count ||
                weights[set]->accessor.count != count) {
                *problem = part.name + ": its JOINTS_" + std::to_string(set) + " and WEIGHTS_" + std::to_string(set) +
                    " are not four joints and four weights per vertex";
                return false;
            }
            ++sets;
        }
        if (sets == 0)
            return true;
        const int slots = 4 * sets;
        const int cap = skin.max_influences > 0 ? std::min(skin.max_influences, slots) : slots;
        std::vector<std::vector<float>> new_weights(size_t(sets), std::vector<float>(count * 4, 0.0f));
        MeshSkinUse& use = mesh_skins_[part.mesh];
        use.reduced_primitives += 1;
        use.joint_count = std::max(use.joint_count, skin.destination.size());
        std::vector<JointWeight> influences;
        for (size_t v = 0; v < count; ++v) {
            influences.clear();
            for (int set = 0; set < sets; ++set)
                for (int c = 0; c < 4; ++c)
                    influences.push_back({uint32_t(skin_component(*joints[set], v, c)),
                        float(skin_component(*weights[set], v, c))});
            reduce_influences(influences, skin.destination, cap);
            for (int slot = 0; slot < slots; ++slot) {
                const int set = slot / 4, c = slot % 4;
                const bool filled = size_t(slot) < influences.size();
                store_joint(*joints[set], v, c, filled ? influences[size_t(slot)].joint : 0);
                new_weights[size_t(set)][v * 4 + size_t(c)] = filled ? influences[size_t(slot)].weight : 0.0f;
                if (filled)
                    use.used.insert(influences[size_t(slot)].joint);
            }
        }
        for (int set = 0; set < sets; ++set) {
            store_weights_as_floats(*weights[set], new_weights[size_t(set)]);
            if (!joints[set]->accessor.minValues.empty() || !joints[set]->accessor.maxValues.empty())
                set_min_max(joints[set]->accessor, joints[set]->bytes, joints[set]->stride, count, 4);
            use.joint_entries.push_back(size_t(joints[set] - entries.data()));
        }
        return true;
    }

    // A stream the level moved (POSITION, NORMAL, TEXCOORD_0 as the part reads
    // them), in an entry of its own; false when the level did not move it.
    bool plan_moved_stream(size_t k, const PartLod& lod, const std::vector<uint32_t>& keep_part,
        size_t part_vertices, const std::string& name, int old)
    {
        const bool position = name == "POSITION";
        const std::vector<float>& values = position ? lod.positions : name == "NORMAL" ? lod.normals
            : name == "TEXCOORD_0" ? lod.uvs : kNoValues;
        const int components = name == "TEXCOORD_0" ? 2 : 3;
        if (values.size() != size_t(components) * part_vertices || old < 0 || size_t(old) >= doc_.accessors.size())
            return false;
        NewAccessor fresh;
        if (!moved_stream(doc_.accessors[size_t(old)], keep_part, values, components, position, &fresh))
            return false;
        fresh.slot = take_slot(old);
        assignments.push_back({k, -1, name, entries.size()});
        entries.push_back(std::move(fresh));
        return true;
    }

    inline static const std::vector<float> kNoValues {};

    // An attribute the level drops: its old accessor, when nothing else uses
    // it, becomes an empty one (no view, so its bytes leave the file).
    void clear_slot(int old)
    {
        const int slot = take_slot(old);
        if (slot < 0)
            return;
        NewAccessor cleared;
        cleared.slot = slot;
        cleared.accessor = doc_.accessors[size_t(slot)];
        cleared.accessor.sparse = tinygltf::Accessor().sparse;
        cleared.accessor.minValues.clear();
        cleared.accessor.maxValues.clear();
        cleared.sparse = true; // with no substitutions: neither view nor values
        entries.push_back(std::move(cleared));
    }

    bool plan_stream(const GltfPart& part, const std::vector<uint32_t>& keep, int old, bool is_position,
        std::map<int, size_t>& done, size_t* entry, std::string* problem, bool may_stay_sparse = true)
    {
        const auto it = done.find(old);
        if (it != done.end()) {
            *entry = it->second;
            return true;
        }
        NewAccessor fresh;
        std::string why;
        if (!gather_stream(doc_, old, keep, is_position, &fresh, &why, may_stay_sparse)) {
            *problem = part.name + ": " + why;
            return false;
        }
        fresh.slot = take_slot(old);
        *entry = entries.size();
        done[old] = entries.size();
        entries.push_back(std::move(fresh));
        return true;
    }

    // An old accessor whose place a new one may take: one nothing else uses,
    // taken once.
    int take_slot(int old)
    {
        if (old < 0 || size_t(old) >= claimed_.size() || pinned_[size_t(old)] || claimed_[size_t(old)])
            return -1;
        claimed_[size_t(old)] = 1;
        return old;
    }

    const tinygltf::Model& doc_;
    const std::vector<char> pinned_;
    std::vector<char> claimed_;
    std::map<int, MeshSkinUse> mesh_skins_;
};

// Extensions known to name no buffer view. Under any other (EXT_structural_metadata
// names views by number, and so may one the tool has never heard of) the
// views keep their numbers: none is dropped, so none moves.
bool names_no_buffer_view(const std::string& extension)
{
    static const char* const kViewFree[] = {"KHR_texture_transform", "KHR_lights_punctual", "KHR_texture_basisu",
        "EXT_texture_webp", "EXT_texture_avif", "MSFT_texture_dds", "KHR_mesh_quantization", "KHR_materials_variants",
        "MSFT_lod", "KHR_xmp_json_ld", "EXT_mesh_gpu_instancing", "KHR_animation_pointer", "KHR_node_visibility"};
    if (extension.rfind("KHR_materials_", 0) == 0)
        return true;
    return std::find(std::begin(kViewFree), std::end(kViewFree), extension) != std::end(kViewFree);
}

bool views_keep_their_numbers(const tinygltf::Model& doc)
{
    return std::any_of(doc.extensionsUsed.begin(), doc.extensionsUsed.end(),
        [](const std::string& extension) { return !names_no_buffer_view(extension); });
}

// The planned accessors written into the document, each with a view of its
// own in buffer 0, then the buffers rebuilt around them.
bool commit_plan(GltfModel& model, LodPlan& lod_plan, std::string* problem)
{
    tinygltf::Model& doc = model.doc;
    std::vector<NewAccessor>& plan = lod_plan.entries;
    if (doc.buffers.empty())
        doc.buffers.emplace_back();
    std::vector<std::vector<unsigned char>> fresh_bytes(doc.bufferViews.size());
    std::vector<char> is_fresh(doc.bufferViews.size(), 0);
    std::vector<char> droppable(doc.bufferViews.size(), 0);
    std::vector<int> final_index(plan.size(), -1);
    auto add_view = [&](std::vector<unsigned char>& bytes, int target, size_t stride) {
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteLength = bytes.size();
        view.byteStride = stride;
        view.target = target;
        doc.bufferViews.push_back(view);
        fresh_bytes.push_back(std::move(bytes));
        is_fresh.push_back(1);
        droppable.push_back(0);
        return int(doc.bufferViews.size() - 1);
    };
    for (size_t e = 0; e < plan.size(); ++e) {
        NewAccessor& entry = plan[e];
        if (entry.sparse) {
            entry.accessor.bufferView = -1;
            const size_t count = entry.sparse_indices.size() / 4;
            if (count > 0) {
                entry.accessor.sparse.isSparse = true;
                entry.accessor.sparse.count = int(count);
                entry.accessor.sparse.indices.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
                entry.accessor.sparse.indices.byteOffset = 0;
                entry.accessor.sparse.indices.bufferView = add_view(entry.sparse_indices, 0, 0);
                entry.accessor.sparse.values.byteOffset = 0;
                entry.accessor.sparse.values.bufferView = add_view(entry.bytes, 0, 0);
            }
        } else {
            const size_t element = component_size(entry.accessor.componentType) *
                size_t(tinygltf::GetNumComponentsInType(static_cast<uint32_t>(entry.accessor.type)));
            const size_t stride = entry.target == kTargetArrayBuffer && entry.stride != element ? entry.stride : 0;
            entry.accessor.bufferView = add_view(entry.bytes, entry.target, stride);
        }
        if (entry.slot >= 0) {
            // The views the old contents lived in may now be unused.
            const tinygltf::Accessor& old = doc.accessors[size_t(entry.slot)];
            for (int v : {old.bufferView, old.sparse.isSparse ? old.sparse.indices.bufferView : -1,
                     old.sparse.isSparse ? old.sparse.values.bufferView : -1})
                if (v >= 0 && size_t(v) < droppable.size())
                    droppable[size_t(v)] = 1;
            doc.accessors[size_t(entry.slot)] = entry.accessor;
            final_index[e] = entry.slot;
        } else {
            final_index[e] = int(doc.accessors.size());
            doc.accessors.push_back(entry.accessor);
        }
    }
    for (const Assignment& a : lod_plan.assignments) {
        const GltfPart& part = model.parts[a.part];
        tinygltf::Primitive& primitive = doc.meshes[size_t(part.mesh)].primitives[size_t(part.primitive)];
        if (a.drop) {
            primitive.attributes.erase(a.attribute);
            continue;
        }
        const int accessor = final_index[a.plan_entry];
        if (a.attribute.empty()) {
            primitive.indices = accessor;
            primitive.mode = kModeTriangles;
        } else if (a.target < 0) {
            primitive.attributes[a.attribute] = accessor;
        } else {
            primitive.targets[size_t(a.target)][a.attribute] = accessor;
        }
    }
    if (views_keep_their_numbers(doc))
        std::fill(droppable.begin(), droppable.end(), 0);
    return rebuild_buffers(doc, fresh_bytes, is_fresh, droppable, problem);
}

// A skin of `skin`'s joints at `kept` only, its inverse bind matrices taken
// along into a view of their own at the end of buffer 0.
bool subset_skin(tinygltf::Model& doc, int skin_index, const std::vector<uint32_t>& kept, int* out,
    std::string* problem)
{
    tinygltf::Skin skin = doc.skins[size_t(skin_index)];
    const std::vector<int> joints = skin.joints;
    skin.joints.clear();
    for (uint32_t j : kept) {
        if (j >= joints.size()) {
            *problem = "skin " + std::to_string(skin_index) + " has no joint " + std::to_string(j);
            return false;
        }
        skin.joints.push_back(joints[j]);
    }
    if (skin.inverseBindMatrices >= 0) {
        Dense dense;
        if (!read_dense(doc, skin.inverseBindMatrices, &dense, problem))
            return false;
        constexpr size_t kMatrixBytes = 64;
        if (dense.element_size != kMatrixBytes || dense.count < joints.size()) {
            *problem = "skin " + std::to_string(skin_index) + " has too few inverse bind matrices";
            return false;
        }
        tinygltf::Accessor accessor = doc.accessors[size_t(skin.inverseBindMatrices)];
        accessor.sparse = tinygltf::Accessor().sparse;
        accessor.byteOffset = 0;
        accessor.count = kept.size();
        accessor.minValues.clear();
        accessor.maxValues.clear();
        if (doc.buffers.empty())
            doc.buffers.emplace_back();
        std::vector<unsigned char>& data = doc.buffers[0].data;
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = round_up(data.size(), 4);
        view.byteLength = kept.size() * kMatrixBytes;
        data.resize(view.byteOffset, 0);
        for (uint32_t j : kept) {
            const unsigned char* matrix = dense.element(j);
            data.insert(data.end(), matrix, matrix + kMatrixBytes);
        }
        accessor.bufferView = int(doc.bufferViews.size());
        doc.bufferViews.push_back(view);
        skin.inverseBindMatrices = int(doc.accessors.size());
        doc.accessors.push_back(accessor);
    }
    *out = int(doc.skins.size());
    doc.skins.push_back(std::move(skin));
    return true;
}

// Each node that draws a mesh whose level uses fewer joints gets a skin of
// those joints (one per original skin and mesh); LOD0's skins stay as they
// were for anything else that uses them.
bool give_level_skins(tinygltf::Model& doc, const std::map<int, std::vector<uint32_t>>& subsets,
    std::string* problem)
{
    std::map<std::pair<int, int>, int> made; // (skin, mesh) -> the level's skin
    for (size_t n = 0; n < doc.nodes.size(); ++n) {
        const tinygltf::Node& node = doc.nodes[n];
        const auto subset = subsets.find(node.mesh);
        if (subset == subsets.end() || node.skin < 0 || size_t(node.skin) >= doc.skins.size())
            continue;
        const std::pair<int, int> key {node.skin, node.mesh};
        auto found = made.find(key);
        if (found == made.end()) {
            int skin = -1;
            if (!subset_skin(doc, node.skin, subset->second, &skin, problem))
                return false;
            found = made.emplace(key, skin).first;
        }
        doc.nodes[n].skin = found->second;
    }
    return true;
}

} // namespace

bool apply_gltf_lods(GltfModel& model, const std::vector<PartLod>& lods, std::string* problem,
    std::vector<std::string>* notes)
{
    if (!check_lods(model, lods, problem))
        return false;
    LodPlan plan(model.doc, model.parts);
    std::vector<size_t> dropped;
    for (size_t k = 0; k < lods.size(); ++k) {
        // A part left out goes through whole, and leaves its mesh at the end.
        PartLod whole;
        if (lods[k].left_out) {
            dropped.push_back(k);
            whole.indices = model.parts[k].indices;
        }
        if (!plan.add_part(k, model.parts[k], lods[k].left_out ? whole : lods[k], problem))
            return false;
    }
    std::map<int, std::vector<uint32_t>> joint_subsets;
    plan.number_used_joints(&joint_subsets);
    if (!commit_plan(model, plan, problem))
        return false;
    if (!give_level_skins(model.doc, joint_subsets, problem))
        return false;
    drop_hidden_morphs(model, lods, notes);
    leave_out_parts(model, dropped);
    return find_parts(model, problem);
}

} // namespace qova
