/*
 * Judges glTF files in two ways: a validator runs in a node child process and its JSON report
 * becomes error strings, and accessor data of a loaded tinygltf model is read back as doubles. A
 * comparison validates both files, filters the second report through new_errors and turns what
 * remains into gtest failures. Reading rests on component_value: element_values uses it to resolve
 * one accessor element, and vertex_values and primitive_indices loop over element_values. No state
 * is kept between calls.
 */
#include "gltf_checks.h"
#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <set>

namespace qova::testing {

// `ran` becomes true only once the output has parsed and holds an issues key. Each earlier return
// leaves it false with `problem` filled, so test `ran` before reading the error lists, which are
// empty in both a failed run and a flawless one.
ValidatorReport validate_gltf(const std::string& path)
{
    ValidatorReport report;
    ChildOptions options;
    options.arguments = {QOVA_GLTF_VALIDATOR_SCRIPT, QOVA_GLTF_VALIDATOR_MODULES, path};
    const ChildResult run = run_child(QOVA_NODE, {}, options);
    if (!run.started || run.exit_status != 0) {
        report.problem = "validator did not run: " + run.error + run.err;
        return report;
    }
    // The final false turns parse exceptions off: malformed output comes back as a discarded value
    // and is reported through `problem`.
    const nlohmann::json json = nlohmann::json::parse(run.out.begin(), run.out.end(), nullptr, false);
    if (json.is_discarded() || !json.contains("issues")) {
        report.problem = "validator printed no report";
        return report;
    }
    report.ran = true;
    for (const nlohmann::json& message : json["issues"]["messages"]) {
        // A message without a severity becomes -1 and, like severities above 1, is neither counted
        // nor listed.
        const int severity = message.value("severity", -1);
        if (severity == 1)
            ++report.warnings;
        if (severity != 0)
            continue;
        const std::string code = message.value("code", "");
        // Both lists grow together, so entry i of each describes the same message; new_errors
        // indexes them in parallel.
        report.error_codes.push_back(code);
        report.errors.push_back(code + " at " + message.value("pointer", "") + ": " + message.value("message", ""));
    }
    return report;
}

std::vector<std::string> new_errors(const ValidatorReport& input, const ValidatorReport& output)
{
    // Codes are compared as a set, so counts and positions do not matter. If the input has A once
    // and the output has A five times and B once, just the B message is returned.
    const std::set<std::string> had(input.error_codes.begin(), input.error_codes.end());
    std::vector<std::string> out;
    for (size_t i = 0; i < output.errors.size(); ++i)
        if (!had.count(output.error_codes[i]))
            out.push_back(output.errors[i]);
    return out;
}

namespace {

void compare_validator_reports(const std::string& input, const std::string& output, bool input_must_be_clean)
{
    const ValidatorReport before = validate_gltf(input);
    const ValidatorReport after = validate_gltf(output);
    // ASSERT_TRUE leaves this function on failure. Going on without the first report would make
    // each error of the output look new.
    ASSERT_TRUE(before.ran) << before.problem;
    ASSERT_TRUE(after.ran) << after.problem;
    if (input_must_be_clean)
        EXPECT_TRUE(before.errors.empty()) << "fixture " << input << ": " << before.errors.front();
    for (const std::string& error : new_errors(before, after))
        ADD_FAILURE() << output << ": " << error;
}

// Stands in for tinygltf's image decoder: the encoded bytes are copied unchanged, and as_is marks
// them as not being pixels.
bool keep_bytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int, const unsigned char* bytes,
    int size, void*)
{
    image->image.assign(bytes, bytes + size);
    image->as_is = true;
    return true;
}

} // namespace

void expect_no_new_errors(const std::string& input, const std::string& output)
{
    compare_validator_reports(input, output, false);
}

void expect_valid_against(const std::string& input, const std::string& output)
{
    compare_validator_reports(input, output, true);
}

bool load_gltf(const std::string& path, tinygltf::Model* model, std::string* problem)
{
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(keep_bytes, nullptr);
    std::string warn;
    // The length test keeps size() - 4 from wrapping on short paths. The suffix match is
    // case-sensitive, so "a.GLB" is loaded as text.
    const bool binary = path.size() > 4 && path.compare(path.size() - 4, 4, ".glb") == 0;
    return binary ? loader.LoadBinaryFromFile(model, problem, &warn, path)
                  : loader.LoadASCIIFromFile(model, problem, &warn, path);
}

tinygltf::Model load_ok(const std::string& path)
{
    tinygltf::Model model;
    std::string problem;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // after a failed load the caller still gets a model and the test runs on.
    EXPECT_TRUE(load_gltf(path, &model, &problem)) << path << ": " << problem;
    return model;
}

// Multi-byte values go through memcpy because `at` may be unaligned within a buffer. A type
// without its own case is read as a four-byte float.
double component_value(const unsigned char* at, int component_type)
{
    switch (component_type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: return double(static_cast<int8_t>(at[0]));
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return at[0];
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
        int16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
    default: {
        float v;
        std::memcpy(&v, at, 4);
        return v;
    }
    }
}

// A sparse substitute wins over the base view, and an element found in neither stays all zeros, as
// glTF defines for an accessor without a buffer view.
std::vector<double> element_values(const tinygltf::Model& model, int index, size_t element)
{
    const tinygltf::Accessor& accessor = model.accessors.at(size_t(index));
    const size_t size = size_t(tinygltf::GetComponentSizeInBytes(uint32_t(accessor.componentType)));
    const size_t components = size_t(tinygltf::GetNumComponentsInType(uint32_t(accessor.type)));
    std::vector<double> out(components, 0.0);
    const unsigned char* at = nullptr;
    if (accessor.sparse.isSparse) {
        const tinygltf::BufferView& iv = model.bufferViews.at(size_t(accessor.sparse.indices.bufferView));
        const tinygltf::BufferView& vv = model.bufferViews.at(size_t(accessor.sparse.values.bufferView));
        const size_t isize = size_t(tinygltf::GetComponentSizeInBytes(uint32_t(accessor.sparse.indices.componentType)));
        for (int i = 0; i < accessor.sparse.count; ++i) {
            const unsigned char* ip = &model.buffers.at(size_t(iv.buffer)).data.at(
                iv.byteOffset + size_t(accessor.sparse.indices.byteOffset) + size_t(i) * isize);
            // Entry i of the sparse indices belongs to entry i of the tightly packed values: for
            // float VEC3, i = 2 starts 24 bytes into them.
            if (size_t(component_value(ip, accessor.sparse.indices.componentType)) == element)
                at = &model.buffers.at(size_t(vv.buffer)).data.at(
                    vv.byteOffset + size_t(accessor.sparse.values.byteOffset) + size_t(i) * size * components);
        }
    }
    if (at == nullptr && accessor.bufferView >= 0) {
        const tinygltf::BufferView& view = model.bufferViews.at(size_t(accessor.bufferView));
        // A zero byteStride means tightly packed. With stride 24 and accessor offset 12, element 2
        // starts 60 bytes into the view.
        const size_t stride = view.byteStride != 0 ? view.byteStride : size * components;
        at = &model.buffers.at(size_t(view.buffer)).data.at(view.byteOffset + accessor.byteOffset + element * stride);
    }
    if (at != nullptr)
        for (size_t c = 0; c < components; ++c)
            out[c] = component_value(at + c * size, accessor.componentType);
    return out;
}

std::vector<double> vertex_values(const tinygltf::Model& model, const tinygltf::Primitive& primitive, uint32_t v)
{
    std::vector<double> out;
    for (const auto& [name, accessor] : primitive.attributes) {
        const std::vector<double> values = element_values(model, accessor, v);
        out.insert(out.end(), values.begin(), values.end());
    }
    for (const auto& target : primitive.targets)
        for (const auto& [name, accessor] : target) {
            const std::vector<double> values = element_values(model, accessor, v);
            out.insert(out.end(), values.begin(), values.end());
        }
    return out;
}

std::vector<uint32_t> primitive_indices(const tinygltf::Model& model, const tinygltf::Primitive& primitive)
{
    std::vector<uint32_t> out;
    // Without an index accessor the vertices are used in stored order.
    if (primitive.indices < 0) {
        for (size_t i = 0; i < stored_vertices(model, primitive); ++i)
            out.push_back(uint32_t(i));
        return out;
    }
    const tinygltf::Accessor& accessor = model.accessors.at(size_t(primitive.indices));
    for (size_t i = 0; i < accessor.count; ++i)
        out.push_back(uint32_t(element_values(model, primitive.indices, i)[0]));
    return out;
}

size_t stored_vertices(const tinygltf::Model& model, const tinygltf::Primitive& primitive)
{
    // at() throws std::out_of_range for a primitive without POSITION.
    return model.accessors.at(size_t(primitive.attributes.at("POSITION"))).count;
}

size_t mesh_triangles(const tinygltf::Model& model, int mesh)
{
    size_t n = 0;
    // The primitive's mode is not consulted: an unindexed primitive of 45 vertices adds 15
    // whatever its mode.
    for (const tinygltf::Primitive& primitive : model.meshes.at(size_t(mesh)).primitives)
        n += primitive_indices(model, primitive).size() / 3;
    return n;
}

} // namespace qova::testing
