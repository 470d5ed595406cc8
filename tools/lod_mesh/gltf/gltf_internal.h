// What the files of the glTF room share: the loaded model and the helpers
// more than one of them needs. Not for use outside gltf/.
#pragma once

#include "gltf/gltf_model.h"

#include <tiny_gltf.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
    unsigned threads = 1;           // the threads its parts are found on
};

constexpr int kModeTriangles = 4;

// --- uri_access.cpp: nothing outside the input's folder is ever opened.

bool is_data_uri(const std::string& uri);
// Percent-decoding exactly as tinygltf does it before opening a file.
std::string percent_decoded(const std::string& uri);
// Whether `bytes` start as a GLB does.
bool is_glb(const std::vector<unsigned char>& bytes);
// The JSON part of a .gltf or .glb. False with *problem when a GLB's JSON
// chunk is missing or cut short.
bool json_chunk(const std::vector<unsigned char>& bytes, std::string_view* json, std::string* problem);
// What is refused before tinygltf reads anything: JSON that does not parse
// (`doc` discarded), compressed geometry, URIs that lead out of `folder`.
bool check_document(const nlohmann::json& doc, const std::filesystem::path& folder, std::string* problem);
// Points the loader's file access at `model`'s folder only; it never writes.
void confine_file_access(tinygltf::TinyGLTF& loader, GltfModel& model);

// --- accessors.cpp

// An accessor's elements tightly packed, sparse substitutions applied: in
// `bytes`, or (read in place) where the buffer already holds them so.
struct Dense {
    std::vector<unsigned char> bytes;
    const unsigned char* data = nullptr; // element 0, in `bytes` or in the buffer
    size_t count = 0;
    size_t element_size = 0;
    int component_type = 0;
    int components = 0;
    bool normalized = false;

    Dense() = default;
    Dense(Dense&&) = default; // `data` stays valid: a moved vector keeps its storage
    Dense& operator=(Dense&&) = default;
    Dense(const Dense&) = delete;
    Dense& operator=(const Dense&) = delete;

    const unsigned char* element(size_t i) const { return data + i * element_size; }
};

size_t component_size(int component_type);
// The bytes of buffer view `view_index`. False with *problem when the view or
// its buffer does not exist or the view reaches past the buffer's end.
bool view_slice(const tinygltf::Model& doc, int view_index, const unsigned char** data, size_t* length,
    std::string* problem);
bool read_dense(const tinygltf::Model& doc, int index, Dense* out, std::string* problem);
// As read_dense, without a copy when the buffer holds the elements packed:
// then *out points into the document, valid only while its buffers are unchanged.
bool read_dense_in_place(const tinygltf::Model& doc, int index, Dense* out, std::string* problem);
// One component as stored (normalized integers not yet scaled).
double raw_component(const unsigned char* at, int component_type);
// Component c of element i as the value a renderer would see.
float value_of(const Dense& dense, size_t i, int c);
// Every element as `components` floats (missing components zero).
std::vector<float> floats_of(const Dense& dense, int components);
void set_min_max(tinygltf::Accessor& accessor, const std::vector<unsigned char>& bytes, size_t stride,
    size_t count, int components);
// The primitive's index list (0..vertex_count-1 when it has none), each
// index checked against vertex_count.
bool read_indices(const tinygltf::Model& doc, const tinygltf::Primitive& primitive, size_t vertex_count,
    std::vector<uint32_t>* out, std::string* problem);

// --- parts.cpp

bool is_triangle_list(const tinygltf::Primitive& primitive);
// Every accessor of a primitive's vertex streams: attributes, then morph targets.
std::vector<int> stream_accessors(const tinygltf::Primitive& primitive);
// Fills model.parts and model.notes from the document. False with *problem
// when a triangle primitive is damaged.
bool find_parts(GltfModel& model, std::string* problem);

// --- dropped_parts.cpp

// Leaves the parts `dropped` (model.parts indices) out of the document: each
// one's primitive leaves its mesh, and a mesh all of whose primitives go
// stays as it is but is drawn by no node. model.parts is stale afterwards.
void leave_out_parts(GltfModel& model, const std::vector<size_t>& dropped);

// --- level_morphs.cpp

// Takes out of each mesh the morph targets no part of it shows at this level
// (a target whose largest move is below the part's floor on every part), with
// their weights and weight animations; *notes (when given) says which went,
// or why a mesh kept them.
void drop_hidden_morphs(GltfModel& model, const std::vector<PartLod>& lods, std::vector<std::string>* notes);

// --- scene_transforms.cpp

using Matrix = std::array<double, 16>; // column-major

// A node's local transform in parts: translation, rotation (a unit
// quaternion x, y, z, w) and scale.
struct NodePose {
    std::array<double, 3> translation = {0, 0, 0};
    std::array<double, 4> rotation = {0, 0, 0, 1};
    std::array<double, 3> scale = {1, 1, 1};
};

Matrix identity_matrix();
Matrix multiply(const Matrix& a, const Matrix& b);
Matrix trs_matrix(const NodePose& pose);
// The node's matrix, or its translation, rotation and scale as one.
Matrix local_matrix(const tinygltf::Node& node);
// Each node's parent, -1 for none: the first node to list it as a child, not itself.
std::vector<int> node_parents(const tinygltf::Model& doc);
// World matrix of every node through its parents (a node outside any scene
// still has one, so skins can use it); cycles end at the node that closes
// them. From the nodes' own transforms, or from `local` (one per node).
std::vector<Matrix> world_matrices(const tinygltf::Model& doc);
std::vector<Matrix> world_matrices(const tinygltf::Model& doc, const std::vector<Matrix>& local);
// Nodes of the scene that is shown, each once, parents first.
std::vector<int> scene_nodes(const tinygltf::Model& doc);
void transform_point(const Matrix& m, const float* p, float* out);

// The model's size in the bind pose (its bounding box's diagonal, 0 when it
// has no triangles), and each mesh's scale in the world (0 for a mesh no node
// of the shown scene uses), so each part is judged at the size it is seen.
struct ModelScale {
    double diagonal = 0.0;
    std::vector<double> mesh_scale;
};
ModelScale model_scale(const GltfModel& model);

// --- skin_poses.cpp

// Gives each of `parts` (one per model.parts entry, in its order) its place
// in the model in the bind pose and, for a mesh a skinned node uses, its
// skin: the four strongest influences in the part's vertex order, and the
// part posed by the file's first animation of that skin or by seeded joint
// rotations. A skin that cannot be read leaves the part without one and
// says why in *notes (when given); it never fails the read.
void add_skins_and_places(const GltfModel& model, std::vector<MeshPart>& parts, std::vector<std::string>* notes);

// --- buffer_rebuild.cpp

// Rebuilds every buffer from the views that are still referenced, views
// marked `is_fresh` taking their bytes from `fresh` (moved from), so data
// nothing uses any more is not written; a view marked `droppable` that nothing
// refers to goes. Buffers left empty go too.
bool rebuild_buffers(tinygltf::Model& doc, std::vector<std::vector<unsigned char>>& fresh,
    std::vector<char>& is_fresh, const std::vector<char>& droppable, std::string* problem);

// Standard base64 of `bytes`, with padding, for data: URIs.
std::string base64(const std::vector<unsigned char>& bytes);

} // namespace qova
