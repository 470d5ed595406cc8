// glTF and GLB through tinygltf: the document is read whole, only the index
// lists and vertex streams of triangle primitives are rewritten, and every
// other object is written back as it was read.
#include "gltf/gltf_model.h"
#include "common/path_within.h"

#include <tiny_gltf.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace qova {

// One triangle primitive as the tool sees it: identical vertices (every
// attribute and morph value the same) joined, so that an unindexed primitive
// still simplifies as one surface.
struct GltfPart {
    int mesh = -1;
    int primitive = -1;
    std::string name;
    std::vector<uint32_t> vertex_of; // the primitive's vertex for each part vertex
    std::vector<uint32_t> indices;   // into the part's vertices
};

struct GltfModel {
    tinygltf::Model doc;
    std::filesystem::path folder; // the input's folder, canonical: the only place URIs may reach
    std::vector<std::filesystem::path> files_read; // the input and every buffer and image file loaded
    std::vector<GltfPart> parts;
    std::vector<std::string> notes; // primitives kept as they were, and why
};

void GltfModelDeleter::operator()(GltfModel* model) const
{
    delete model;
}

namespace {

namespace fs = std::filesystem;

constexpr int kModeTriangles = 4;
constexpr int kTargetArrayBuffer = 34962;
constexpr int kTargetElementArrayBuffer = 34963;
// Largest accessor the tool materializes; a count beyond it in a file is
// treated as damage rather than attempted.
constexpr size_t kMaxAccessorBytes = size_t(1) << 31;

// ---------------------------------------------------------------------------
// URIs and file access: nothing outside the input's folder is ever opened.

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

bool is_data_uri(const std::string& uri)
{
    return starts_with_ignoring_case(uri, "data:");
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0; // as tinygltf reads a broken escape
}

// Percent-decoding exactly as tinygltf does it before opening a file ('+' as
// a space, a broken escape as zero bits), so the checks below see the path
// that would be opened, and images are written back where they were read.
std::string percent_decoded(const std::string& uri)
{
    std::string out;
    for (size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '+') {
            out.push_back(' ');
        } else if (uri[i] == '%' && i + 2 < uri.size()) {
            out.push_back(static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2])));
            i += 2;
        } else {
            out.push_back(uri[i]);
        }
    }
    return out;
}

bool has_scheme(const std::string& uri)
{
    if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0])))
        return false;
    for (char c : uri) {
        if (c == ':')
            return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// Empty when `uri` names a file inside the model's folder (or is a data: URI).
std::string uri_problem(const std::string& uri)
{
    if (is_data_uri(uri))
        return {};
    if (has_scheme(uri))
        return "is not a relative path inside the model's folder (only those and data: URIs are read)";
    const std::string path = percent_decoded(uri);
    if (path.empty())
        return "is empty";
    if (path.find('\0') != std::string::npos)
        return "holds a NUL character";
    if (path[0] == '/' || path[0] == '\\' || has_scheme(path))
        return "is an absolute path (only paths inside the model's folder are read)";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return "leaves the model's folder";
        start = end + 1;
    }
    return {};
}

// The JSON part of a .gltf or .glb, for the checks made before tinygltf
// opens anything the file names.
bool json_chunk(const std::vector<unsigned char>& bytes, std::string_view* json, std::string* problem)
{
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0) {
        uint32_t length = 0;
        uint32_t type = 0;
        if (bytes.size() >= 20) {
            std::memcpy(&length, bytes.data() + 12, 4);
            std::memcpy(&type, bytes.data() + 16, 4);
        }
        if (bytes.size() < 20 || type != 0x4E4F534Au || length > bytes.size() - 20) {
            *problem = "is not a valid GLB file (its JSON chunk is missing or cut short)";
            return false;
        }
        *json = std::string_view(reinterpret_cast<const char*>(bytes.data()) + 20, length);
        return true;
    }
    *json = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

bool inside_folder(const fs::path& folder, const std::string& path);

// What is refused before tinygltf reads anything: compressed geometry, and
// URIs that lead out of the model's folder.
bool check_document(const std::vector<unsigned char>& bytes, const fs::path& folder, std::string* problem)
{
    std::string_view text;
    if (!json_chunk(bytes, &text, problem))
        return false;
    const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *problem = "is not valid glTF JSON";
        return false;
    }
    // Compressed geometry would need decoding and re-encoding to rewrite.
    const auto used = doc.find("extensionsUsed");
    if (used != doc.end() && used->is_array())
        for (const nlohmann::json& name : *used)
            if (name == "KHR_draco_mesh_compression" || name == "EXT_meshopt_compression" ||
                name == "KHR_meshopt_compression") {
                *problem = "uses " + name.get<std::string>() + ", compressed geometry this tool cannot rewrite";
                return false;
            }
    for (const char* kind : {"buffers", "images"}) {
        const auto list = doc.find(kind);
        if (list == doc.end() || !list->is_array())
            continue;
        for (size_t i = 0; i < list->size(); ++i) {
            const nlohmann::json& item = (*list)[i];
            if (!item.is_object())
                continue;
            const auto uri = item.find("uri");
            if (uri == item.end() || !uri->is_string())
                continue;
            std::string why = uri_problem(uri->get<std::string>());
            // A link inside the folder may still lead out of it.
            if (why.empty() && !is_data_uri(uri->get<std::string>())) {
                std::error_code ec;
                const fs::path target = folder / fs::path(percent_decoded(uri->get<std::string>()));
                if (fs::exists(fs::symlink_status(target, ec)) && !inside_folder(folder, target.string()))
                    why = "leads outside the model's folder";
            }
            if (!why.empty()) {
                const std::string shown = uri->get<std::string>().substr(0, 200);
                *problem = std::string(kind == std::string("buffers") ? "buffer " : "image ") + std::to_string(i) +
                    "'s URI \"" + shown + "\" " + why;
                return false;
            }
        }
    }
    return true;
}

// Whether `path` lies inside `folder` once links and dots are resolved.
bool inside_folder(const fs::path& folder, const std::string& path)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
    if (ec)
        return false;
    return path_within(folder, resolved) && resolved != folder;
}

bool confined_file_exists(const std::string& path, void* user)
{
    const GltfModel& model = *static_cast<const GltfModel*>(user);
    std::error_code ec;
    return inside_folder(model.folder, path) && fs::is_regular_file(path, ec);
}

std::string unexpanded_path(const std::string& path, void*)
{
    return path; // no shell-style expansion of names taken from a file
}

bool read_whole(const std::string& path, std::vector<unsigned char>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0)
        return false;
    in.seekg(0, std::ios::beg);
    out->resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(out->data()), size);
    return bool(in);
}

bool confined_read(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user)
{
    GltfModel& model = *static_cast<GltfModel*>(user);
    if (!inside_folder(model.folder, path)) {
        *err = "outside the model's folder";
        return false;
    }
    if (!read_whole(path, out)) {
        *err = "could not be read";
        return false;
    }
    std::error_code ec;
    model.files_read.push_back(fs::weakly_canonical(fs::path(path), ec));
    return true;
}

bool refuse_write(std::string* err, const std::string&, const std::vector<unsigned char>&, void*)
{
    *err = "reading never writes";
    return false;
}

// Images are kept as the bytes the file holds, never decoded.
bool keep_image_bytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
    const unsigned char* bytes, int size, void*)
{
    image->image.assign(bytes, bytes + size);
    image->as_is = true;
    return true;
}

// ---------------------------------------------------------------------------
// Accessors.

// An accessor's elements tightly packed, sparse substitutions applied.
struct Dense {
    std::vector<unsigned char> bytes;
    size_t count = 0;
    size_t element_size = 0;
    int component_type = 0;
    int components = 0;
    bool normalized = false;
};

size_t component_size(int component_type)
{
    const int32_t size = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(component_type));
    return size > 0 ? size_t(size) : 0;
}

bool view_slice(const tinygltf::Model& doc, int view_index, const unsigned char** data, size_t* length,
    std::string* problem)
{
    if (view_index < 0 || size_t(view_index) >= doc.bufferViews.size()) {
        *problem = "names buffer view " + std::to_string(view_index) + ", which does not exist";
        return false;
    }
    const tinygltf::BufferView& view = doc.bufferViews[size_t(view_index)];
    if (view.buffer < 0 || size_t(view.buffer) >= doc.buffers.size()) {
        *problem = "uses buffer view " + std::to_string(view_index) + ", whose buffer does not exist";
        return false;
    }
    const std::vector<unsigned char>& buffer = doc.buffers[size_t(view.buffer)].data;
    if (view.byteOffset > buffer.size() || view.byteLength > buffer.size() - view.byteOffset) {
        *problem = "uses buffer view " + std::to_string(view_index) + ", which reaches past the end of its buffer";
        return false;
    }
    *data = buffer.data() + view.byteOffset;
    *length = view.byteLength;
    return true;
}

bool read_dense(const tinygltf::Model& doc, int index, Dense* out, std::string* problem)
{
    const std::string where = "accessor " + std::to_string(index) + " ";
    if (index < 0 || size_t(index) >= doc.accessors.size()) {
        *problem = where + "does not exist";
        return false;
    }
    const tinygltf::Accessor& accessor = doc.accessors[size_t(index)];
    const size_t size = component_size(accessor.componentType);
    const int32_t components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(accessor.type));
    if (size == 0 || components <= 0) {
        *problem = where + "has an unknown component type or element type";
        return false;
    }
    // Matrix columns of 1- and 2-byte components are padded to 4 bytes; no
    // vertex stream is a matrix, so such accessors are not read here.
    if (accessor.type >= TINYGLTF_TYPE_MAT2 && accessor.type <= TINYGLTF_TYPE_MAT4 && size < 4) {
        *problem = where + "is a matrix of small components, which the tool does not read";
        return false;
    }
    out->count = accessor.count;
    out->element_size = size * size_t(components);
    out->component_type = accessor.componentType;
    out->components = components;
    out->normalized = accessor.normalized;
    if (accessor.count > kMaxAccessorBytes / out->element_size) {
        *problem = where + "is too large (" + std::to_string(accessor.count) + " elements)";
        return false;
    }
    out->bytes.assign(accessor.count * out->element_size, 0);
    if (accessor.count == 0)
        return true;

    if (accessor.bufferView >= 0) {
        const unsigned char* data = nullptr;
        size_t length = 0;
        std::string why;
        if (!view_slice(doc, accessor.bufferView, &data, &length, &why)) {
            *problem = where + why;
            return false;
        }
        const size_t view_stride = doc.bufferViews[size_t(accessor.bufferView)].byteStride;
        const size_t stride = view_stride != 0 ? view_stride : out->element_size;
        if (stride < out->element_size && view_stride != 0) {
            *problem = where + "has a byte stride smaller than its elements";
            return false;
        }
        const size_t last = accessor.count - 1;
        if (accessor.byteOffset > length || last > (length - accessor.byteOffset) / stride ||
            out->element_size > length - accessor.byteOffset - last * stride) {
            *problem = where + "reaches past the end of its buffer view";
            return false;
        }
        for (size_t i = 0; i < accessor.count; ++i)
            std::memcpy(&out->bytes[i * out->element_size], data + accessor.byteOffset + i * stride, out->element_size);
    }

    if (accessor.sparse.isSparse) {
        const size_t count = accessor.sparse.count > 0 ? size_t(accessor.sparse.count) : 0;
        const size_t index_size = component_size(accessor.sparse.indices.componentType);
        if (count > accessor.count || (index_size != 1 && index_size != 2 && index_size != 4) ||
            accessor.sparse.indices.byteOffset < 0 || accessor.sparse.values.byteOffset < 0) {
            *problem = where + "has invalid sparse substitutions";
            return false;
        }
        const unsigned char* indices = nullptr;
        const unsigned char* values = nullptr;
        size_t indices_length = 0;
        size_t values_length = 0;
        std::string why;
        if (!view_slice(doc, accessor.sparse.indices.bufferView, &indices, &indices_length, &why) ||
            !view_slice(doc, accessor.sparse.values.bufferView, &values, &values_length, &why)) {
            *problem = where + "(sparse) " + why;
            return false;
        }
        const size_t indices_offset = size_t(accessor.sparse.indices.byteOffset);
        const size_t values_offset = size_t(accessor.sparse.values.byteOffset);
        if (indices_offset > indices_length || count > (indices_length - indices_offset) / index_size ||
            values_offset > values_length || count > (values_length - values_offset) / out->element_size) {
            *problem = where + "has sparse substitutions past the end of their buffer views";
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            const unsigned char* at = indices + indices_offset + i * index_size;
            uint32_t target = 0;
            if (index_size == 1)
                target = at[0];
            else if (index_size == 2)
                target = uint32_t(at[0]) | uint32_t(at[1]) << 8;
            else
                std::memcpy(&target, at, 4);
            if (target >= accessor.count) {
                *problem = where + "has a sparse index past its element count";
                return false;
            }
            std::memcpy(&out->bytes[target * out->element_size], values + values_offset + i * out->element_size,
                out->element_size);
        }
    }
    return true;
}

// One component as stored (normalized integers not yet scaled).
double raw_component(const unsigned char* at, int component_type)
{
    switch (component_type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: return double(static_cast<int8_t>(at[0]));
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return double(at[0]);
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
        int16_t v;
        std::memcpy(&v, at, 2);
        return double(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return double(v);
    }
    case TINYGLTF_COMPONENT_TYPE_INT: {
        int32_t v;
        std::memcpy(&v, at, 4);
        return double(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return double(v);
    }
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        float v;
        std::memcpy(&v, at, 4);
        return double(v);
    }
    default: return 0.0;
    }
}

// Component c of element i as the value a renderer would see.
float value_of(const Dense& dense, size_t i, int c)
{
    const size_t size = dense.element_size / size_t(dense.components);
    const double raw = raw_component(&dense.bytes[i * dense.element_size + size_t(c) * size], dense.component_type);
    if (!dense.normalized)
        return float(raw);
    switch (dense.component_type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: return std::max(float(raw / 127.0), -1.0f);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return float(raw / 255.0);
    case TINYGLTF_COMPONENT_TYPE_SHORT: return std::max(float(raw / 32767.0), -1.0f);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return float(raw / 65535.0);
    default: return float(raw);
    }
}

std::vector<float> floats_of(const Dense& dense, int components)
{
    std::vector<float> out(dense.count * size_t(components), 0.0f);
    for (size_t i = 0; i < dense.count; ++i)
        for (int c = 0; c < components && c < dense.components; ++c)
            out[i * size_t(components) + size_t(c)] = value_of(dense, i, c);
    return out;
}

void set_min_max(tinygltf::Accessor& accessor, const std::vector<unsigned char>& bytes, size_t stride,
    size_t count, int components)
{
    const size_t size = component_size(accessor.componentType);
    accessor.minValues.assign(size_t(components), std::numeric_limits<double>::infinity());
    accessor.maxValues.assign(size_t(components), -std::numeric_limits<double>::infinity());
    for (size_t i = 0; i < count; ++i)
        for (int c = 0; c < components; ++c) {
            const double v = raw_component(&bytes[i * stride + size_t(c) * size], accessor.componentType);
            accessor.minValues[size_t(c)] = std::min(accessor.minValues[size_t(c)], v);
            accessor.maxValues[size_t(c)] = std::max(accessor.maxValues[size_t(c)], v);
        }
}

bool read_indices(const tinygltf::Model& doc, const tinygltf::Primitive& primitive, size_t vertex_count,
    std::vector<uint32_t>* out, std::string* problem)
{
    out->clear();
    if (primitive.indices < 0) {
        for (size_t i = 0; i < vertex_count; ++i)
            out->push_back(uint32_t(i));
        return true;
    }
    Dense dense;
    if (!read_dense(doc, primitive.indices, &dense, problem))
        return false;
    if (dense.components != 1 || dense.component_type == TINYGLTF_COMPONENT_TYPE_FLOAT) {
        *problem = "its index accessor is not a list of unsigned integers";
        return false;
    }
    out->resize(dense.count);
    for (size_t i = 0; i < dense.count; ++i) {
        const double v = raw_component(&dense.bytes[i * dense.element_size], dense.component_type);
        if (v < 0 || v >= double(vertex_count)) {
            *problem = "index " + std::to_string(i) + " (" + std::to_string(int64_t(v)) + ") is past its " +
                std::to_string(vertex_count) + " vertices";
            return false;
        }
        (*out)[i] = uint32_t(v);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Finding the parts.

bool is_triangle_list(const tinygltf::Primitive& primitive)
{
    return primitive.mode == -1 || primitive.mode == kModeTriangles;
}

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

// Fills model.parts and model.notes from the document. False with *problem
// when a triangle primitive is damaged (indices past its vertices, streams
// that cannot be read, positions that are not finite).
bool find_parts(GltfModel& model, std::string* problem)
{
    const tinygltf::Model& doc = model.doc;
    model.parts.clear();
    model.notes.clear();
    for (size_t m = 0; m < doc.meshes.size(); ++m) {
        for (size_t p = 0; p < doc.meshes[m].primitives.size(); ++p) {
            const tinygltf::Primitive& primitive = doc.meshes[m].primitives[p];
            const std::string name = primitive_name(doc, m, p);
            if (!is_triangle_list(primitive)) {
                model.notes.push_back(name + ": " + mode_name(primitive.mode) + ", not a triangle list; kept as it was");
                continue;
            }
            const auto position = primitive.attributes.find("POSITION");
            if (position == primitive.attributes.end()) {
                model.notes.push_back(name + ": no positions; kept as it was");
                continue;
            }
            std::vector<Dense> streams;
            for (int accessor : stream_accessors(primitive)) {
                Dense dense;
                std::string why;
                if (!read_dense(doc, accessor, &dense, &why)) {
                    *problem = name + ": " + why;
                    return false;
                }
                streams.push_back(std::move(dense));
            }
            if (doc.accessors[size_t(position->second)].type != TINYGLTF_TYPE_VEC3) {
                *problem = name + ": its positions are not three values each";
                return false;
            }
            const size_t vertex_count = doc.accessors[size_t(position->second)].count;
            for (const Dense& stream : streams)
                if (stream.count != vertex_count) {
                    *problem = name + ": its vertex streams have different lengths";
                    return false;
                }
            GltfPart part;
            part.mesh = int(m);
            part.primitive = int(p);
            part.name = name;
            std::vector<uint32_t> primitive_indices;
            std::string why;
            if (!read_indices(doc, primitive, vertex_count, &primitive_indices, &why)) {
                *problem = name + ": " + why;
                return false;
            }
            if (primitive_indices.size() < 3 || primitive_indices.size() % 3 != 0) {
                model.notes.push_back(name + ": " + std::to_string(primitive_indices.size()) +
                    " indices, not a whole number of triangles; kept as it was");
                continue;
            }
            Dense positions;
            read_dense(doc, position->second, &positions, &why);
            for (float v : floats_of(positions, 3))
                if (!std::isfinite(v)) {
                    *problem = name + ": a position is not finite";
                    return false;
                }

            // Join vertices whose every stream holds the same bytes.
            std::unordered_map<std::string, uint32_t> seen;
            std::vector<uint32_t> part_vertex(vertex_count);
            std::string key;
            for (size_t v = 0; v < vertex_count; ++v) {
                key.clear();
                for (const Dense& stream : streams)
                    key.append(reinterpret_cast<const char*>(&stream.bytes[v * stream.element_size]), stream.element_size);
                const auto [it, added] = seen.emplace(key, uint32_t(part.vertex_of.size()));
                if (added)
                    part.vertex_of.push_back(uint32_t(v));
                part_vertex[v] = it->second;
            }
            part.indices.reserve(primitive_indices.size());
            for (uint32_t i : primitive_indices)
                part.indices.push_back(part_vertex[i]);
            model.parts.push_back(std::move(part));
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Transforms, for the preview and for judging parts at the model's scale.

using Matrix = std::array<double, 16>; // column-major

Matrix identity()
{
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

Matrix multiply(const Matrix& a, const Matrix& b)
{
    Matrix r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[size_t(k * 4 + row)] * b[size_t(c * 4 + k)];
            r[size_t(c * 4 + row)] = sum;
        }
    return r;
}

Matrix local_matrix(const tinygltf::Node& node)
{
    Matrix m = identity();
    if (node.matrix.size() == 16) {
        std::copy(node.matrix.begin(), node.matrix.end(), m.begin());
        return m;
    }
    double t[3] = {0, 0, 0};
    double q[4] = {0, 0, 0, 1};
    double s[3] = {1, 1, 1};
    if (node.translation.size() == 3)
        std::copy(node.translation.begin(), node.translation.end(), t);
    if (node.rotation.size() == 4)
        std::copy(node.rotation.begin(), node.rotation.end(), q);
    if (node.scale.size() == 3)
        std::copy(node.scale.begin(), node.scale.end(), s);
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w),
        2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
        2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)};
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            m[size_t(c * 4 + row)] = r[c * 3 + row] * s[c];
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    return m;
}

// World matrix of every node through its parents (a node outside any scene
// still has one, so skins can use it); cycles end at the node that closes them.
std::vector<Matrix> world_matrices(const tinygltf::Model& doc)
{
    const size_t n = doc.nodes.size();
    std::vector<int> parent(n, -1);
    for (size_t i = 0; i < n; ++i)
        for (int child : doc.nodes[i].children)
            if (child >= 0 && size_t(child) < n && parent[size_t(child)] < 0 && size_t(child) != i)
                parent[size_t(child)] = int(i);
    std::vector<Matrix> world(n);
    std::vector<char> done(n, 0);
    for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> chain;
        size_t at = i;
        while (!done[at] && chain.size() <= n) {
            chain.push_back(at);
            if (parent[at] < 0)
                break;
            at = size_t(parent[at]);
        }
        for (size_t k = chain.size(); k-- > 0;) {
            const size_t node = chain[k];
            if (done[node])
                continue;
            const int up = parent[node];
            world[node] = (up >= 0 && done[size_t(up)]) ? multiply(world[size_t(up)], local_matrix(doc.nodes[node]))
                                                       : local_matrix(doc.nodes[node]);
            done[node] = 1;
        }
    }
    return world;
}

// Nodes of the scene that is shown, each once, parents first.
std::vector<int> scene_nodes(const tinygltf::Model& doc)
{
    std::vector<int> roots;
    if (!doc.scenes.empty()) {
        const size_t scene = doc.defaultScene >= 0 && size_t(doc.defaultScene) < doc.scenes.size()
            ? size_t(doc.defaultScene) : 0;
        roots = doc.scenes[scene].nodes;
    } else {
        std::vector<char> is_child(doc.nodes.size(), 0);
        for (const tinygltf::Node& node : doc.nodes)
            for (int child : node.children)
                if (child >= 0 && size_t(child) < doc.nodes.size())
                    is_child[size_t(child)] = 1;
        for (size_t i = 0; i < doc.nodes.size(); ++i)
            if (!is_child[i])
                roots.push_back(int(i));
    }
    std::vector<int> out;
    std::vector<char> seen(doc.nodes.size(), 0);
    std::vector<int> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const int node = stack.back();
        stack.pop_back();
        if (node < 0 || size_t(node) >= doc.nodes.size() || seen[size_t(node)])
            continue;
        seen[size_t(node)] = 1;
        out.push_back(node);
        const std::vector<int>& children = doc.nodes[size_t(node)].children;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(*it);
    }
    return out;
}

void transform_point(const Matrix& m, const float* p, float* out)
{
    for (int row = 0; row < 3; ++row)
        out[row] = float(m[size_t(row)] * p[0] + m[size_t(4 + row)] * p[1] + m[size_t(8 + row)] * p[2] + m[size_t(12 + row)]);
}

// The joint matrices of a skin in the bind pose: joint world x inverse bind.
std::vector<Matrix> joint_matrices(const tinygltf::Model& doc, int skin_index, const std::vector<Matrix>& world)
{
    std::vector<Matrix> out;
    if (skin_index < 0 || size_t(skin_index) >= doc.skins.size())
        return out;
    const tinygltf::Skin& skin = doc.skins[size_t(skin_index)];
    Dense inverse_bind;
    std::string why;
    const bool have_inverse = skin.inverseBindMatrices >= 0 &&
        read_dense(doc, skin.inverseBindMatrices, &inverse_bind, &why) && inverse_bind.components == 16 &&
        inverse_bind.component_type == TINYGLTF_COMPONENT_TYPE_FLOAT;
    for (size_t j = 0; j < skin.joints.size(); ++j) {
        const int joint = skin.joints[j];
        Matrix joint_world = joint >= 0 && size_t(joint) < world.size() ? world[size_t(joint)] : identity();
        Matrix inverse = identity();
        if (have_inverse && j < inverse_bind.count)
            for (int k = 0; k < 16; ++k)
                inverse[size_t(k)] = value_of(inverse_bind, j, k);
        out.push_back(multiply(joint_world, inverse));
    }
    return out;
}

// Positions of a primitive with the mesh's default morph weights applied.
bool morphed_positions(const tinygltf::Model& doc, const tinygltf::Mesh& mesh, const tinygltf::Primitive& primitive,
    std::vector<float>* out)
{
    const auto position = primitive.attributes.find("POSITION");
    Dense dense;
    std::string why;
    if (position == primitive.attributes.end() || !read_dense(doc, position->second, &dense, &why))
        return false;
    *out = floats_of(dense, 3);
    for (size_t t = 0; t < primitive.targets.size() && t < mesh.weights.size(); ++t) {
        const auto offset = primitive.targets[t].find("POSITION");
        Dense delta;
        if (mesh.weights[t] == 0.0 || offset == primitive.targets[t].end() ||
            !read_dense(doc, offset->second, &delta, &why) || delta.count != dense.count)
            continue;
        const std::vector<float> d = floats_of(delta, 3);
        for (size_t i = 0; i < out->size(); ++i)
            (*out)[i] += float(mesh.weights[t]) * d[i];
    }
    return true;
}

// Skins `positions` in place with the primitive's joints and weights (every
// JOINTS_n/WEIGHTS_n set). False when the primitive carries no skinning.
bool skin_positions(const tinygltf::Model& doc, const tinygltf::Primitive& primitive,
    const std::vector<Matrix>& joints, std::vector<float>* positions)
{
    const size_t count = positions->size() / 3;
    std::vector<Matrix> blended(count, Matrix{});
    std::vector<double> total(count, 0.0);
    bool any = false;
    for (int set = 0;; ++set) {
        const auto joint_stream = primitive.attributes.find("JOINTS_" + std::to_string(set));
        const auto weight_stream = primitive.attributes.find("WEIGHTS_" + std::to_string(set));
        if (joint_stream == primitive.attributes.end() || weight_stream == primitive.attributes.end())
            break;
        Dense joint_dense;
        Dense weight_dense;
        std::string why;
        if (!read_dense(doc, joint_stream->second, &joint_dense, &why) ||
            !read_dense(doc, weight_stream->second, &weight_dense, &why) || joint_dense.count != count ||
            weight_dense.count != count || joint_dense.components != 4 || weight_dense.components != 4)
            break;
        any = true;
        for (size_t v = 0; v < count; ++v)
            for (int k = 0; k < 4; ++k) {
                const double weight = value_of(weight_dense, v, k);
                const double joint = raw_component(
                    &joint_dense.bytes[v * joint_dense.element_size + size_t(k) * (joint_dense.element_size / 4)],
                    joint_dense.component_type);
                if (weight == 0.0 || joint < 0 || joint >= double(joints.size()))
                    continue;
                const Matrix& m = joints[size_t(joint)];
                for (int e = 0; e < 16; ++e)
                    blended[v][size_t(e)] += weight * m[size_t(e)];
                total[v] += weight;
            }
    }
    if (!any)
        return false;
    for (size_t v = 0; v < count; ++v) {
        if (total[v] <= 0.0)
            continue; // no influence: left where the file put it
        for (double& e : blended[v])
            e /= total[v];
        float p[3];
        transform_point(blended[v], &(*positions)[v * 3], p);
        std::copy(p, p + 3, &(*positions)[v * 3]);
    }
    return true;
}

bool is_skinned(const tinygltf::Model& doc, const tinygltf::Node& node, const tinygltf::Mesh& mesh)
{
    if (node.skin < 0 || size_t(node.skin) >= doc.skins.size())
        return false;
    for (const tinygltf::Primitive& primitive : mesh.primitives)
        if (primitive.attributes.count("JOINTS_0") && primitive.attributes.count("WEIGHTS_0"))
            return true;
    return false;
}

// One preview mesh: every triangle primitive of `mesh`, skinned when `joints`
// is given.
PreviewScene::Mesh preview_mesh(const tinygltf::Model& doc, const tinygltf::Mesh& mesh, const std::vector<Matrix>* joints)
{
    PreviewScene::Mesh out;
    for (const tinygltf::Primitive& primitive : mesh.primitives) {
        if (!is_triangle_list(primitive))
            continue;
        std::vector<float> positions;
        if (!morphed_positions(doc, mesh, primitive, &positions))
            continue;
        std::vector<uint32_t> indices;
        std::string why;
        if (!read_indices(doc, primitive, positions.size() / 3, &indices, &why))
            continue;
        if (joints != nullptr)
            skin_positions(doc, primitive, *joints, &positions);
        const uint32_t base = uint32_t(out.positions.size() / 3);
        out.positions.insert(out.positions.end(), positions.begin(), positions.end());
        for (size_t i = 0; i + 2 < indices.size(); i += 3)
            for (int c = 0; c < 3; ++c)
                out.indices.push_back(base + indices[i + size_t(c)]);
    }
    return out;
}

double uniform_scale(const Matrix& m)
{
    const double det = m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
        m[8] * (m[1] * m[6] - m[5] * m[2]);
    return std::cbrt(std::fabs(det));
}

// ---------------------------------------------------------------------------
// Rewriting a primitive's streams.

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

size_t round_up(size_t value, size_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

// The elements `keep` of accessor `index`, each element padded to 4 bytes as
// vertex streams must be.
bool gather_stream(const tinygltf::Model& doc, int index, const std::vector<uint32_t>& keep, bool is_position,
    NewAccessor* out, std::string* problem)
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
        std::memcpy(&out->bytes[i * out->stride], &dense.bytes[size_t(keep[i]) * dense.element_size], dense.element_size);
    if (is_position || !old.minValues.empty() || !old.maxValues.empty())
        set_min_max(out->accessor, out->bytes, out->stride, keep.size(), dense.components);

    // A stream stored as a few changes over zeros (as morph targets usually
    // are) stays that way, so the file does not grow by a dense copy of each.
    if (old.sparse.isSparse && old.bufferView < 0) {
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
    int type = out.accessor.componentType;
    const size_t limit = type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ? 0xFF
        : type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT             ? 0xFFFF
        : type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT               ? 0xFFFFFFFFu
                                                                     : 0;
    if (primitive.indices < 0 || vertex_count > limit)
        type = vertex_count <= 0xFFFF ? TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT : TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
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

void for_each_view_reference(tinygltf::Model& doc, const std::function<void(int&)>& visit)
{
    for (tinygltf::Accessor& accessor : doc.accessors) {
        visit(accessor.bufferView);
        if (accessor.sparse.isSparse) {
            visit(accessor.sparse.indices.bufferView);
            visit(accessor.sparse.values.bufferView);
        }
    }
    for (tinygltf::Image& image : doc.images)
        visit(image.bufferView);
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

// Rebuilds every buffer from the views that are still referenced, new views
// taking `fresh` bytes, so data nothing uses any more is not written. Views
// keep their offset modulo 4, which keeps every accessor in them aligned.
bool rebuild_buffers(tinygltf::Model& doc, std::vector<std::vector<unsigned char>>& fresh,
    std::vector<char>& is_fresh, const std::vector<char>& droppable, std::string* problem)
{
    std::vector<char> referenced(doc.bufferViews.size(), 0);
    for_each_view_reference(doc, [&](int& view) {
        if (view >= 0 && size_t(view) < referenced.size())
            referenced[size_t(view)] = 1;
    });
    std::vector<int> renumbered(doc.bufferViews.size(), -1);
    std::vector<tinygltf::BufferView> views;
    std::vector<std::vector<unsigned char>> views_fresh;
    std::vector<char> views_is_fresh;
    for (size_t v = 0; v < doc.bufferViews.size(); ++v) {
        if (droppable[v] && !referenced[v])
            continue;
        renumbered[v] = int(views.size());
        views.push_back(doc.bufferViews[v]);
        views_fresh.push_back(std::move(fresh[v]));
        views_is_fresh.push_back(is_fresh[v]);
    }
    for_each_view_reference(doc, [&](int& view) {
        if (view >= 0 && size_t(view) < renumbered.size())
            view = renumbered[size_t(view)];
    });

    std::vector<std::vector<unsigned char>> data(doc.buffers.size());
    for (size_t v = 0; v < views.size(); ++v) {
        tinygltf::BufferView& view = views[v];
        if (view.buffer < 0 || size_t(view.buffer) >= doc.buffers.size()) {
            *problem = "buffer view " + std::to_string(v) + " names a buffer that does not exist";
            return false;
        }
        std::vector<unsigned char>& out = data[size_t(view.buffer)];
        const unsigned char* source = nullptr;
        size_t offset = 0;
        if (views_is_fresh[v]) {
            source = views_fresh[v].data();
            offset = round_up(out.size(), 4);
        } else {
            const std::vector<unsigned char>& old = doc.buffers[size_t(view.buffer)].data;
            if (view.byteOffset > old.size() || view.byteLength > old.size() - view.byteOffset) {
                *problem = "buffer view " + std::to_string(v) + " reaches past the end of its buffer";
                return false;
            }
            source = old.data() + view.byteOffset;
            offset = round_up(out.size(), 4) + view.byteOffset % 4;
        }
        out.resize(offset, 0);
        out.insert(out.end(), source, source + view.byteLength);
        view.byteOffset = offset;
    }
    // A buffer left with nothing in it goes, as a buffer may not be empty.
    std::vector<int> buffer_number(doc.buffers.size(), -1);
    std::vector<tinygltf::Buffer> buffers;
    for (size_t b = 0; b < doc.buffers.size(); ++b) {
        if (data[b].empty())
            continue;
        buffer_number[b] = int(buffers.size());
        buffers.push_back(std::move(doc.buffers[b]));
        buffers.back().data = std::move(data[b]);
    }
    for (tinygltf::BufferView& view : views)
        view.buffer = buffer_number[size_t(view.buffer)];
    doc.buffers = std::move(buffers);
    doc.bufferViews = std::move(views);
    return true;
}

// ---------------------------------------------------------------------------
// Writing.

std::string base64(const std::vector<unsigned char>& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t n = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
            (i + 2 < bytes.size() ? uint32_t(bytes[i + 2]) : 0);
        out.push_back(kDigits[n >> 18 & 63]);
        out.push_back(kDigits[n >> 12 & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kDigits[n & 63] : '=');
    }
    return out;
}

// The image's media type from its first bytes, else from its file name.
std::string image_mime_type(const tinygltf::Image& image)
{
    const std::vector<unsigned char>& b = image.image;
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
        return "image/png";
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return "image/jpeg";
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
        return "image/webp";
    if (b.size() >= 12 && std::memcmp(b.data(), "\xABKTX 20\xBB\r\n\x1a\n", 12) == 0)
        return "image/ktx2";
    return image.mimeType;
}

struct ImageWriting {
    fs::path folder;
    std::string problem;
};

bool write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    return bool(out);
}

// Images with a file of their own are copied beside the output at the same
// relative path; embedded ones stay data: URIs.
bool write_image(const std::string*, const std::string*, const tinygltf::Image* image, bool, std::string* out_uri,
    void* user)
{
    ImageWriting& writing = *static_cast<ImageWriting*>(user);
    if (image->image.empty())
        return false; // never loaded (missing in the input): its URI is kept as it was
    if (image->uri.empty()) {
        std::string mime = image_mime_type(*image);
        *out_uri = "data:" + (mime.empty() ? std::string("application/octet-stream") : mime) + ";base64," +
            base64(image->image);
        return true;
    }
    const fs::path target = writing.folder / fs::path(percent_decoded(image->uri));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec || !write_bytes(target, image->image)) {
        if (writing.problem.empty())
            writing.problem = "could not write the image " + target.string();
    }
    *out_uri = image->uri;
    return true;
}

std::string safe_file_stem(const fs::path& path)
{
    std::string stem = path.stem().string();
    for (char& c : stem)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    return stem.empty() ? std::string("model") : stem;
}

} // namespace

// ---------------------------------------------------------------------------

GltfModelPtr read_gltf(const std::filesystem::path& input, std::string* problem)
{
    GltfModelPtr model(new GltfModel);
    std::error_code ec;
    const fs::path file = fs::canonical(input, ec);
    if (ec) {
        *problem = "could not be opened: " + ec.message();
        return nullptr;
    }
    model->folder = file.parent_path();
    model->files_read.push_back(file);
    std::vector<unsigned char> bytes;
    if (!read_whole(file.string(), &bytes)) {
        *problem = "could not be read";
        return nullptr;
    }
    if (!check_document(bytes, model->folder, problem))
        return nullptr;

    tinygltf::TinyGLTF loader;
    tinygltf::FsCallbacks callbacks{};
    callbacks.FileExists = confined_file_exists;
    callbacks.ExpandFilePath = unexpanded_path;
    callbacks.ReadWholeFile = confined_read;
    callbacks.WriteWholeFile = refuse_write;
    callbacks.user_data = model.get();
    loader.SetFsCallbacks(callbacks);
    loader.SetImageLoader(keep_image_bytes, nullptr);

    std::string err;
    std::string warn;
    const std::string base = model->folder.string();
    const bool binary = bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0;
    const bool loaded = binary
        ? loader.LoadBinaryFromMemory(&model->doc, &err, &warn, bytes.data(), unsigned(bytes.size()), base)
        : loader.LoadASCIIFromString(&model->doc, &err, &warn, reinterpret_cast<const char*>(bytes.data()),
              unsigned(bytes.size()), base);
    if (!loaded) {
        std::string line = err.empty() ? std::string("could not be parsed as glTF") : err;
        std::replace(line.begin(), line.end(), '\n', ' ');
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        *problem = line;
        return nullptr;
    }
    for (size_t v = 0; v < model->doc.bufferViews.size(); ++v) {
        const unsigned char* data = nullptr;
        size_t length = 0;
        std::string why;
        if (!view_slice(model->doc, int(v), &data, &length, &why)) {
            *problem = "buffer view " + std::to_string(v) +
                (model->doc.bufferViews[v].buffer >= 0 && size_t(model->doc.bufferViews[v].buffer) < model->doc.buffers.size()
                        ? " reaches past the end of its buffer" : " names a buffer that does not exist");
            return nullptr;
        }
    }
    if (!find_parts(*model, problem))
        return nullptr;
    return model;
}

std::vector<MeshPart> gltf_parts(const GltfModel& model, std::vector<std::string>* notes)
{
    const tinygltf::Model& doc = model.doc;
    if (notes != nullptr) {
        notes->insert(notes->end(), model.notes.begin(), model.notes.end());
        for (size_t i = 0; i < doc.images.size(); ++i) {
            const tinygltf::Image& image = doc.images[i];
            if (!image.uri.empty() && !is_data_uri(image.uri) && image.image.empty())
                notes->push_back("image " + std::to_string(i) + " (\"" + image.uri +
                    "\") is not in the model's folder; the output refers to it as the input did");
        }
    }

    // The model's size in the bind pose, and each mesh's scale in the world.
    const std::vector<Matrix> world = world_matrices(doc);
    std::vector<double> mesh_scale(doc.meshes.size(), 0.0);
    float low[3] = {INFINITY, INFINITY, INFINITY};
    float high[3] = {-INFINITY, -INFINITY, -INFINITY};
    const PreviewScene scene = gltf_preview_scene(model);
    for (const PreviewScene::Instance& instance : scene.instances) {
        Matrix m;
        std::copy(instance.transform, instance.transform + 16, m.begin());
        const std::vector<float>& positions = scene.meshes[instance.mesh].positions;
        for (size_t i = 0; i + 2 < positions.size(); i += 3) {
            float p[3];
            transform_point(m, &positions[i], p);
            for (int c = 0; c < 3; ++c) {
                low[c] = std::min(low[c], p[c]);
                high[c] = std::max(high[c], p[c]);
            }
        }
    }
    for (int node_index : scene_nodes(doc)) {
        const tinygltf::Node& node = doc.nodes[size_t(node_index)];
        if (node.mesh < 0 || size_t(node.mesh) >= doc.meshes.size() || mesh_scale[size_t(node.mesh)] != 0.0)
            continue;
        if (is_skinned(doc, node, doc.meshes[size_t(node.mesh)])) {
            const std::vector<Matrix> joints = joint_matrices(doc, node.skin, world);
            mesh_scale[size_t(node.mesh)] = joints.empty() ? 1.0 : uniform_scale(joints[0]);
        } else {
            mesh_scale[size_t(node.mesh)] = uniform_scale(world[size_t(node_index)]);
        }
    }
    double diagonal = 0.0;
    if (low[0] <= high[0])
        diagonal = std::sqrt(double(high[0] - low[0]) * (high[0] - low[0]) + double(high[1] - low[1]) * (high[1] - low[1]) +
            double(high[2] - low[2]) * (high[2] - low[2]));

    std::vector<MeshPart> parts;
    for (const GltfPart& source : model.parts) {
        const tinygltf::Primitive& primitive = doc.meshes[size_t(source.mesh)].primitives[size_t(source.primitive)];
        MeshPart part;
        part.name = source.name;
        part.indices = source.indices;
        auto stream = [&](const char* name, int components, std::vector<float>* out) {
            const auto it = primitive.attributes.find(name);
            Dense dense;
            std::string why;
            if (it == primitive.attributes.end() || !read_dense(doc, it->second, &dense, &why))
                return;
            const std::vector<float> all = floats_of(dense, components);
            out->reserve(source.vertex_of.size() * size_t(components));
            for (uint32_t v : source.vertex_of)
                out->insert(out->end(), all.begin() + std::ptrdiff_t(v) * components,
                    all.begin() + std::ptrdiff_t(v + 1) * components);
        };
        stream("POSITION", 3, &part.positions);
        stream("NORMAL", 3, &part.normals);
        stream("TEXCOORD_0", 2, &part.uvs);
        const double scale = mesh_scale[size_t(source.mesh)];
        if (diagonal > 0.0)
            part.model_extent = float(scale > 1e-12 ? diagonal / scale : diagonal);
        parts.push_back(std::move(part));
    }
    return parts;
}

bool apply_gltf_lods(GltfModel& model, const std::vector<PartLod>& lods, std::string* problem)
{
    tinygltf::Model& doc = model.doc;
    if (lods.size() != model.parts.size()) {
        *problem = "got " + std::to_string(lods.size()) + " LODs for " + std::to_string(model.parts.size()) + " parts";
        return false;
    }
    for (size_t k = 0; k < lods.size(); ++k) {
        const std::vector<uint32_t>& indices = lods[k].indices;
        if (indices.empty() || indices.size() % 3 != 0) {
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

    // Every new accessor is worked out from the document as read, before any
    // slot is overwritten.
    const std::vector<char> pinned = pinned_accessors(doc, model.parts);
    std::vector<char> claimed(doc.accessors.size(), 0);
    std::vector<NewAccessor> plan;
    struct Assignment {
        size_t part;
        int target; // -1: the attributes, else the morph target
        std::string attribute; // empty: the indices
        size_t plan_entry;
    };
    std::vector<Assignment> assignments;
    auto take_slot = [&](int old) {
        if (old < 0 || size_t(old) >= claimed.size() || pinned[size_t(old)] || claimed[size_t(old)])
            return -1;
        claimed[size_t(old)] = 1;
        return old;
    };
    for (size_t k = 0; k < lods.size(); ++k) {
        const GltfPart& part = model.parts[k];
        const tinygltf::Primitive& primitive = doc.meshes[size_t(part.mesh)].primitives[size_t(part.primitive)];
        // The primitive's vertices the LOD uses, in their original order.
        std::vector<char> used_part(part.vertex_of.size(), 0);
        for (uint32_t i : lods[k].indices)
            used_part[i] = 1;
        std::vector<uint32_t> keep;
        std::vector<uint32_t> renumber(part.vertex_of.size(), 0);
        std::vector<std::pair<uint32_t, uint32_t>> order; // (primitive vertex, part vertex)
        for (size_t v = 0; v < used_part.size(); ++v)
            if (used_part[v])
                order.push_back({part.vertex_of[v], uint32_t(v)});
        std::sort(order.begin(), order.end());
        for (const auto& [vertex, part_vertex] : order) {
            renumber[part_vertex] = uint32_t(keep.size());
            keep.push_back(vertex);
        }
        std::map<int, size_t> done; // old accessor -> plan entry, for streams shared within the primitive
        auto plan_stream = [&](int old, bool is_position, size_t* entry) {
            const auto it = done.find(old);
            if (it != done.end()) {
                *entry = it->second;
                return true;
            }
            NewAccessor fresh;
            std::string why;
            if (!gather_stream(doc, old, keep, is_position, &fresh, &why)) {
                *problem = part.name + ": " + why;
                return false;
            }
            fresh.slot = take_slot(old);
            *entry = plan.size();
            done[old] = plan.size();
            plan.push_back(std::move(fresh));
            return true;
        };
        for (const auto& [name, accessor] : primitive.attributes) {
            size_t entry = 0;
            if (!plan_stream(accessor, name == "POSITION", &entry))
                return false;
            assignments.push_back({k, -1, name, entry});
        }
        for (size_t t = 0; t < primitive.targets.size(); ++t)
            for (const auto& [name, accessor] : primitive.targets[t]) {
                size_t entry = 0;
                if (!plan_stream(accessor, name == "POSITION", &entry))
                    return false;
                assignments.push_back({k, int(t), name, entry});
            }
        std::vector<uint32_t> indices;
        indices.reserve(lods[k].indices.size());
        for (uint32_t i : lods[k].indices)
            indices.push_back(renumber[i]);
        NewAccessor fresh = index_accessor(doc, primitive, indices, keep.size());
        fresh.slot = take_slot(primitive.indices);
        assignments.push_back({k, -1, std::string(), plan.size()});
        plan.push_back(std::move(fresh));
    }

    // Commit: each new accessor gets a view of its own in buffer 0.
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
    for (const Assignment& a : assignments) {
        const GltfPart& part = model.parts[a.part];
        tinygltf::Primitive& primitive = doc.meshes[size_t(part.mesh)].primitives[size_t(part.primitive)];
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
    if (!rebuild_buffers(doc, fresh_bytes, is_fresh, droppable, problem))
        return false;
    return find_parts(model, problem);
}

PreviewScene gltf_preview_scene(const GltfModel& model)
{
    const tinygltf::Model& doc = model.doc;
    PreviewScene scene;
    const std::vector<Matrix> world = world_matrices(doc);
    std::vector<int> shared(doc.meshes.size(), -1);
    for (int node_index : scene_nodes(doc)) {
        const tinygltf::Node& node = doc.nodes[size_t(node_index)];
        if (node.mesh < 0 || size_t(node.mesh) >= doc.meshes.size())
            continue;
        const tinygltf::Mesh& mesh = doc.meshes[size_t(node.mesh)];
        PreviewScene::Instance instance;
        if (is_skinned(doc, node, mesh)) {
            // Skinned vertices land in the world through their joints; the
            // node's own transform does not apply.
            const std::vector<Matrix> joints = joint_matrices(doc, node.skin, world);
            instance.mesh = uint32_t(scene.meshes.size());
            scene.meshes.push_back(preview_mesh(doc, mesh, &joints));
        } else {
            if (shared[size_t(node.mesh)] < 0) {
                shared[size_t(node.mesh)] = int(scene.meshes.size());
                scene.meshes.push_back(preview_mesh(doc, mesh, nullptr));
            }
            instance.mesh = uint32_t(shared[size_t(node.mesh)]);
            const Matrix& m = world[size_t(node_index)];
            for (int e = 0; e < 16; ++e)
                instance.transform[e] = float(m[size_t(e)]);
        }
        scene.instances.push_back(instance);
    }
    return scene;
}

bool write_gltf(const GltfModel& model, const std::filesystem::path& path, bool binary, std::string* problem)
{
    tinygltf::Model doc = model.doc;
    if (binary) {
        // One buffer, stored in the GLB itself, with every image in it.
        if (doc.buffers.size() > 1 || (doc.buffers.size() == 1 && !doc.buffers[0].uri.empty()) ||
            (doc.buffers.empty() && !doc.images.empty())) {
            std::vector<size_t> base(doc.buffers.size(), 0);
            tinygltf::Buffer merged = doc.buffers.empty() ? tinygltf::Buffer() : doc.buffers[0];
            merged.data.clear();
            merged.uri.clear();
            for (size_t b = 0; b < doc.buffers.size(); ++b) {
                base[b] = round_up(merged.data.size(), 4);
                merged.data.resize(base[b], 0);
                merged.data.insert(merged.data.end(), doc.buffers[b].data.begin(), doc.buffers[b].data.end());
            }
            for (tinygltf::BufferView& view : doc.bufferViews)
                if (view.buffer >= 0 && size_t(view.buffer) < base.size()) {
                    view.byteOffset += base[size_t(view.buffer)];
                    view.buffer = 0;
                }
            doc.buffers.assign(1, std::move(merged));
        }
        for (tinygltf::Image& image : doc.images) {
            const std::string mime = image_mime_type(image);
            if (image.bufferView >= 0 || image.image.empty() || mime.empty())
                continue; // already inside, never loaded, or of a kind the GLB cannot name: kept as a file
            tinygltf::Buffer& buffer = doc.buffers[0];
            tinygltf::BufferView view;
            view.buffer = 0;
            view.byteOffset = round_up(buffer.data.size(), 4);
            view.byteLength = image.image.size();
            buffer.data.resize(view.byteOffset, 0);
            buffer.data.insert(buffer.data.end(), image.image.begin(), image.image.end());
            image.bufferView = int(doc.bufferViews.size());
            image.mimeType = mime;
            image.uri.clear();
            doc.bufferViews.push_back(view);
        }
    } else {
        // Buffers become files named after the output, clear of every image path.
        std::set<std::string> taken;
        for (const tinygltf::Image& image : doc.images)
            if (!image.uri.empty())
                taken.insert(percent_decoded(image.uri));
        const std::string stem = safe_file_stem(path);
        for (size_t b = 0; b < doc.buffers.size(); ++b) {
            std::string name;
            for (int n = 0; name.empty() || taken.count(name); ++n)
                name = stem + (b == 0 && n == 0 ? "" : "_" + std::to_string(b + size_t(n))) + ".bin";
            taken.insert(name);
            doc.buffers[b].uri = name;
        }
    }

    // tinygltf serializes the document; the buffers' bytes are written here,
    // not as base64 inside the JSON, and the GLB is put together here.
    std::vector<std::vector<unsigned char>> buffer_data;
    for (tinygltf::Buffer& buffer : doc.buffers)
        buffer_data.push_back(std::move(buffer.data));
    ImageWriting writing;
    writing.folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    tinygltf::TinyGLTF writer;
    writer.SetImageWriter(write_image, &writing);
    std::ostringstream text;
    if (!writer.WriteGltfSceneToStream(&doc, text, false, false)) {
        *problem = "could not put the model into glTF form";
        return false;
    }
    if (!writing.problem.empty()) {
        *problem = writing.problem;
        return false;
    }
    nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        *problem = "could not put the model into glTF form";
        return false;
    }
    // A perspective camera without zfar has an infinite projection; tinygltf
    // writes it as zfar 0, which is no valid distance and no longer infinite.
    if (json.contains("cameras") && json["cameras"].is_array())
        for (size_t c = 0; c < json["cameras"].size() && c < doc.cameras.size(); ++c) {
            nlohmann::json& camera = json["cameras"][c];
            if (doc.cameras[c].type == "perspective" && !(doc.cameras[c].perspective.zfar > 0.0) &&
                camera.contains("perspective") && camera["perspective"].is_object())
                camera["perspective"].erase("zfar");
        }
    for (size_t b = 0; b < buffer_data.size(); ++b) {
        nlohmann::json& buffer = json["buffers"][b];
        buffer["byteLength"] = buffer_data[b].size();
        if (binary && b == 0)
            buffer.erase("uri");
        else
            buffer["uri"] = doc.buffers[b].uri;
    }

    if (!binary) {
        for (size_t b = 0; b < buffer_data.size(); ++b) {
            const fs::path file = writing.folder / doc.buffers[b].uri;
            if (!write_bytes(file, buffer_data[b])) {
                *problem = "could not write " + file.string();
                return false;
            }
        }
        const std::string out = json.dump(2);
        if (!write_bytes(path, std::vector<unsigned char>(out.begin(), out.end()))) {
            *problem = "could not write " + path.string();
            return false;
        }
        return true;
    }
    // GLB: the header, the JSON chunk padded with spaces, the buffer padded with zeros.
    std::string chunk = json.dump();
    chunk.resize(round_up(chunk.size(), 4), ' ');
    std::vector<unsigned char> bin = buffer_data.empty() ? std::vector<unsigned char>() : std::move(buffer_data[0]);
    bin.resize(round_up(bin.size(), 4), 0);
    const uint64_t total = 12 + 8 + chunk.size() + (bin.empty() ? 0 : 8 + bin.size());
    if (total > 0xFFFFFFFFu) {
        *problem = "the model is too large for one GLB file (over 4 GiB)";
        return false;
    }
    std::vector<unsigned char> glb;
    glb.reserve(size_t(total));
    auto put_u32 = [&](uint64_t value) {
        for (int i = 0; i < 4; ++i)
            glb.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    glb.insert(glb.end(), {'g', 'l', 'T', 'F'});
    put_u32(2);
    put_u32(total);
    put_u32(chunk.size());
    put_u32(0x4E4F534Au); // "JSON"
    glb.insert(glb.end(), chunk.begin(), chunk.end());
    if (!bin.empty()) {
        put_u32(bin.size());
        put_u32(0x004E4942u); // "BIN\0"
        glb.insert(glb.end(), bin.begin(), bin.end());
    }
    if (!write_bytes(path, glb)) {
        *problem = "could not write " + path.string();
        return false;
    }
    return true;
}

std::string gltf_uri_path(const std::string& uri)
{
    return percent_decoded(uri);
}

namespace {

std::string lower_extension(const std::filesystem::path& path)
{
    std::string extension = path.extension().string();
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

} // namespace

bool has_gltf_extension(const std::filesystem::path& path)
{
    const std::string extension = lower_extension(path);
    return extension == ".gltf" || extension == ".glb";
}

bool has_glb_extension(const std::filesystem::path& path)
{
    return lower_extension(path) == ".glb";
}

bool declares_gltf2(const std::filesystem::path& input)
{
    std::vector<unsigned char> bytes;
    if (!read_whole(input.string(), &bytes))
        return true; // unreadable: let the reader say so
    std::string_view text;
    std::string ignored;
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "glTF", 4) == 0) {
        uint32_t version = 0;
        std::memcpy(&version, bytes.data() + 4, 4);
        if (version != 2)
            return false;
    }
    if (!json_chunk(bytes, &text, &ignored))
        return true;
    const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return true;
    const auto asset = doc.find("asset");
    if (asset == doc.end() || !asset->is_object())
        return true;
    const auto version = asset->find("version");
    return version == asset->end() || !version->is_string() || version->get<std::string>().rfind("2", 0) == 0;
}

std::vector<std::filesystem::path> gltf_files_read(const GltfModel& model)
{
    return model.files_read;
}

GltfModelPtr copy_gltf(const GltfModel& model)
{
    return GltfModelPtr(new GltfModel(model));
}

tinygltf::Model& gltf_document(GltfModel& model)
{
    return model.doc;
}

std::vector<std::pair<int, int>> gltf_part_primitives(const GltfModel& model)
{
    std::vector<std::pair<int, int>> out;
    for (const GltfPart& part : model.parts)
        out.push_back({part.mesh, part.primitive});
    return out;
}

} // namespace qova
