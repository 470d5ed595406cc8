// Looking at written glTF files the way their consumers do: the Khronos
// validator's report, and the vertex values a renderer would read.
#pragma once

#include <tiny_gltf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qova::testing {

struct ValidatorReport {
    bool ran = false;
    std::string problem;             // why the validator gave no report
    std::vector<std::string> errors; // "CODE at POINTER: message"
    std::vector<std::string> error_codes;
    size_t warnings = 0;
};

// Runs the pinned validator (node) on a .gltf or .glb, external files beside it.
ValidatorReport validate_gltf(const std::string& path);

// Errors of `output` whose code `input` did not have.
std::vector<std::string> new_errors(const ValidatorReport& input, const ValidatorReport& output);

// The validator finds no error in `output` whose code `input` did not have;
// a run of the validator that gives no report fails the test.
void expect_no_new_errors(const std::string& input, const std::string& output);

// The same, and `input` (one of the tests' own fixtures) has no error at all.
void expect_valid_against(const std::string& input, const std::string& output);

// Loads a .gltf or .glb with tinygltf directly, images kept as bytes.
bool load_gltf(const std::string& path, tinygltf::Model* model, std::string* problem);

// load_gltf on a file that must load: the test fails, naming the path and
// why, when it does not.
tinygltf::Model load_ok(const std::string& path);

// One stored component of `component_type` (5120 to 5126) at `at`, as a
// number; normalized integers are left unscaled.
double component_value(const unsigned char* at, int component_type);

// Every component of one element of an accessor, as stored (byteStride and
// sparse substitutions applied, normalized integers left unscaled).
std::vector<double> element_values(const tinygltf::Model& model, int accessor, size_t element);

// All values of vertex v of a primitive: each attribute in name order, then
// each morph target's, so two vertices compare equal only when every stream does.
std::vector<double> vertex_values(const tinygltf::Model& model, const tinygltf::Primitive& primitive, uint32_t v);

// The primitive's index list (0..count-1 when it has none).
std::vector<uint32_t> primitive_indices(const tinygltf::Model& model, const tinygltf::Primitive& primitive);

// The vertex count a primitive stores (its POSITION accessor's count).
size_t stored_vertices(const tinygltf::Model& model, const tinygltf::Primitive& primitive);

// The triangles of mesh `mesh`, over all its primitives (index count / 3).
size_t mesh_triangles(const tinygltf::Model& model, int mesh);

} // namespace qova::testing
