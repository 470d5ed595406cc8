// Finding the parts: each triangle primitive, its identical vertices joined,
// and the streams a simplifier is given.
#include "gltf/gltf_internal.h"

#include "common/part_threads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace qova {

namespace {

std::string mode_name(int mode)
{
    switch (mode) {
    case 0: return "points";
    case 1: return "lines";
    case 2: return "a line loop";
    case 3: return "a line strip";
    case 5: return "a triangle strip";
    case 6: return "a triangle fan";
    default: return "mode " + std::to_string(mode);
    }
}

std::string primitive_name(const tinygltf::Model& doc, size_t mesh, size_t primitive)
{
    const tinygltf::Mesh& m = doc.meshes[mesh];
    std::string name = m.name.empty() ? "mesh " + std::to_string(mesh) : m.name;
    if (m.primitives.size() > 1)
        name += " (primitive " + std::to_string(primitive) + ")";
    return name;
}


// A slot of the weld's table that holds no vertex yet.
constexpr uint64_t kEmptySlot = ~uint64_t(0);
// How many vertices ahead the weld asks for a slot: the table is larger than
// the cache, and the slot arrives while the vertices before it are joined.
constexpr size_t kPrefetchAhead = 16;
// The top of a vertex's hash, kept in its slot beside the vertex.
constexpr uint64_t kHashTag = 0xFFFFFFFF00000000ull;

uint64_t mix_word(uint64_t hash, uint64_t word)
{
    hash ^= word;
    hash *= 0x9E3779B97F4A7C15ull;
    return hash ^ (hash >> 29);
}

// A hash of vertex v's bytes in every stream, read where they lie.
uint64_t vertex_hash(const std::vector<Dense>& streams, size_t v)
{
    uint64_t hash = 0;
    for (const Dense& stream : streams) {
        const unsigned char* at = stream.element(v);
        size_t left = stream.element_size;
        for (; left >= 8; left -= 8, at += 8) {
            uint64_t word;
            std::memcpy(&word, at, 8);
            hash = mix_word(hash, word);
        }
        if (left != 0) {
            uint64_t word = 0;
            std::memcpy(&word, at, left);
            hash = mix_word(hash, word ^ (uint64_t(left) << 56));
        }
    }
    return hash;
}

bool same_vertex(const std::vector<Dense>& streams, size_t a, size_t b)
{
    for (const Dense& stream : streams)
        if (std::memcmp(stream.element(a), stream.element(b), stream.element_size) != 0)
            return false;
    return true;
}

size_t table_size_for(size_t count)
{
    size_t size = 16;
    while (size < 2 * count)
        size *= 2;
    return size;
}

// A table slot: the part vertex in the low half, the top of its hash in the
// high half, so that most vertices that only share a slot are told apart
// without reading their streams.
uint64_t slot_entry(uint32_t part_vertex, uint64_t hash)
{
    return (hash & kHashTag) | part_vertex;
}

// Joins vertices whose every stream holds the same bytes, so the part's
// indices name each distinct vertex once, numbered in order of first use.
// The vertices are compared where they lie: nothing is copied per vertex.
void join_vertices(const std::vector<Dense>& streams, size_t vertex_count, std::vector<uint32_t> primitive_indices,
    GltfPart* part)
{
    const size_t mask = table_size_for(vertex_count) - 1;
    std::vector<uint64_t> table(mask + 1, kEmptySlot);
    // The hashes of the next kPrefetchAhead vertices, each slot asked for.
    std::array<uint64_t, kPrefetchAhead> ahead {};
    auto look_ahead = [&](size_t v) {
        ahead[v % kPrefetchAhead] = vertex_hash(streams, v);
        __builtin_prefetch(&table[size_t(ahead[v % kPrefetchAhead]) & mask]);
    };
    for (size_t v = 0; v < std::min(kPrefetchAhead, vertex_count); ++v)
        look_ahead(v);
    std::vector<uint32_t> part_vertex(vertex_count);
    part->vertex_of.reserve(vertex_count);
    for (size_t v = 0; v < vertex_count; ++v) {
        const uint64_t hash = ahead[v % kPrefetchAhead];
        if (v + kPrefetchAhead < vertex_count)
            look_ahead(v + kPrefetchAhead);
        const uint64_t tag = hash & kHashTag;
        size_t slot = size_t(hash) & mask;
        while (table[slot] != kEmptySlot &&
            ((table[slot] & kHashTag) != tag ||
                !same_vertex(streams, part->vertex_of[uint32_t(table[slot])], v)))
            slot = (slot + 1) & mask;
        if (table[slot] == kEmptySlot) {
            table[slot] = slot_entry(uint32_t(part->vertex_of.size()), hash);
            part->vertex_of.push_back(uint32_t(v));
        }
        part_vertex[v] = uint32_t(table[slot]);
    }
    part->vertex_of.shrink_to_fit();
    for (uint32_t& i : primitive_indices)
        i = part_vertex[i];
    part->indices = std::move(primitive_indices);
}

// One stream of the part's vertices as floats; left empty when the primitive
// has no readable stream of that name.
void part_stream(const tinygltf::Model& doc, const tinygltf::Primitive& primitive, const GltfPart& source,
    const char* name, int components, std::vector<float>* out)
{
    const auto it = primitive.attributes.find(name);
    Dense dense;
    std::string why;
    if (it == primitive.attributes.end() || !read_dense_in_place(doc, it->second, &dense, &why))
        return;
    // Only the part's own vertices are converted, straight from the stream;
    // floats of the width asked for are taken as they are.
    const size_t width = size_t(components);
    if (dense.component_type == TINYGLTF_COMPONENT_TYPE_FLOAT && dense.components == components) {
        out->resize(source.vertex_of.size() * width);
        for (size_t i = 0; i < source.vertex_of.size(); ++i)
            std::memcpy(&(*out)[i * width], dense.element(source.vertex_of[i]), width * sizeof(float));
        return;
    }
    out->reserve(source.vertex_of.size() * width);
    for (uint32_t v : source.vertex_of)
        for (int c = 0; c < components; ++c)
            out->push_back(c < dense.components ? value_of(dense, v, c) : 0.0f);
}

void note_images_not_loaded(const tinygltf::Model& doc, std::vector<std::string>* notes)
{
    for (size_t i = 0; i < doc.images.size(); ++i) {
        const tinygltf::Image& image = doc.images[i];
        if (!image.uri.empty() && !is_data_uri(image.uri) && image.image.empty())
            notes->push_back("image " + std::to_string(i) + " (\"" + image.uri +
                "\") is not in the model's folder; the output refers to it as the input did");
    }
}

} // namespace

bool is_triangle_list(const tinygltf::Primitive& primitive)
{
    return primitive.mode == -1 || primitive.mode == kModeTriangles;
}

// Every accessor of a primitive's vertex streams: attributes, then morph targets.
std::vector<int> stream_accessors(const tinygltf::Primitive& primitive)
{
    std::vector<int> out;
    for (const auto& [name, accessor] : primitive.attributes)
        out.push_back(accessor);
    for (const auto& target : primitive.targets)
        for (const auto& [name, accessor] : target)
            out.push_back(accessor);
    return out;
}

namespace {

// What one primitive turned out to be: a part, a note on why it is kept as it
// was, or the damage that fails the whole model.
struct PrimitiveFinding {
    GltfPart part;
    std::string note;
    std::string problem;
};

PrimitiveFinding examine_primitive(const tinygltf::Model& doc, size_t m, size_t p)
{
    PrimitiveFinding found;
    const tinygltf::Primitive& primitive = doc.meshes[m].primitives[p];
    const std::string name = primitive_name(doc, m, p);
    if (!is_triangle_list(primitive)) {
        found.note = name + ": " + mode_name(primitive.mode) + ", not a triangle list; kept as it was";
        return found;
    }
    const auto position = primitive.attributes.find("POSITION");
    if (position == primitive.attributes.end()) {
        found.note = name + ": no positions; kept as it was";
        return found;
    }
    std::vector<Dense> streams;
    size_t position_stream = 0; // positions are among the streams: read once
    for (int accessor : stream_accessors(primitive)) {
        if (accessor == position->second)
            position_stream = streams.size();
        Dense dense;
        std::string why;
        if (!read_dense_in_place(doc, accessor, &dense, &why)) {
            found.problem = name + ": " + why;
            return found;
        }
        streams.push_back(std::move(dense));
    }
    if (doc.accessors[size_t(position->second)].type != TINYGLTF_TYPE_VEC3) {
        found.problem = name + ": its positions are not three values each";
        return found;
    }
    const size_t vertex_count = doc.accessors[size_t(position->second)].count;
    for (const Dense& stream : streams)
        if (stream.count != vertex_count) {
            found.problem = name + ": its vertex streams have different lengths";
            return found;
        }
    std::vector<uint32_t> primitive_indices;
    std::string why;
    if (!read_indices(doc, primitive, vertex_count, &primitive_indices, &why)) {
        found.problem = name + ": " + why;
        return found;
    }
    if (primitive_indices.size() < 3 || primitive_indices.size() % 3 != 0) {
        found.note = name + ": " + std::to_string(primitive_indices.size()) +
            " indices, not a whole number of triangles; kept as it was";
        return found;
    }
    const Dense& positions = streams[position_stream];
    for (size_t i = 0; i < positions.count; ++i)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(value_of(positions, i, c))) {
                found.problem = name + ": a position is not finite";
                return found;
            }
    found.part.mesh = int(m);
    found.part.primitive = int(p);
    found.part.name = name;
    join_vertices(streams, vertex_count, std::move(primitive_indices), &found.part);
    return found;
}

} // namespace

// Fills model.parts and model.notes from the document, the primitives
// examined side by side on model.threads threads and taken in their order.
// False with *problem when a triangle primitive is damaged (indices past its
// vertices, streams that cannot be read, positions that are not finite): the
// first such primitive names the damage.
bool find_parts(GltfModel& model, std::string* problem)
{
    const tinygltf::Model& doc = model.doc;
    model.parts.clear();
    model.notes.clear();
    std::vector<std::pair<size_t, size_t>> primitives; // (mesh, primitive)
    for (size_t m = 0; m < doc.meshes.size(); ++m)
        for (size_t p = 0; p < doc.meshes[m].primitives.size(); ++p)
            primitives.push_back({m, p});
    std::vector<PrimitiveFinding> findings(primitives.size());
    for_each_part(primitives.size(), model.threads, [&](size_t k) {
        findings[k] = examine_primitive(doc, primitives[k].first, primitives[k].second);
    });
    for (PrimitiveFinding& found : findings) {
        if (!found.problem.empty()) {
            *problem = found.problem;
            return false;
        }
        if (!found.note.empty())
            model.notes.push_back(std::move(found.note));
        else
            model.parts.push_back(std::move(found.part));
    }
    return true;
}

std::vector<MeshPart> gltf_parts(const GltfModel& model, std::vector<std::string>* notes)
{
    const tinygltf::Model& doc = model.doc;
    if (notes != nullptr) {
        notes->insert(notes->end(), model.notes.begin(), model.notes.end());
        note_images_not_loaded(doc, notes);
    }

    const ModelScale scale = model_scale(model);
    std::vector<MeshPart> parts;
    for (const GltfPart& source : model.parts) {
        const tinygltf::Primitive& primitive = doc.meshes[size_t(source.mesh)].primitives[size_t(source.primitive)];
        MeshPart part;
        part.name = source.name;
        part.indices = source.indices;
        part_stream(doc, primitive, source, "POSITION", 3, &part.positions);
        part_stream(doc, primitive, source, "NORMAL", 3, &part.normals);
        part_stream(doc, primitive, source, "TEXCOORD_0", 2, &part.uvs);
        const double mesh_scale = scale.mesh_scale[size_t(source.mesh)];
        if (scale.diagonal > 0.0)
            part.model_extent = float(mesh_scale > 1e-12 ? scale.diagonal / mesh_scale : scale.diagonal);
        parts.push_back(std::move(part));
    }
    add_skins_and_places(model, parts, notes);
    return parts;
}

} // namespace qova
