// The LOD request and response as callers build and read them: the one
// encoder and decoder of the wire format, used by the tools, the tests and the
// benchmark. Everything is little-endian with no padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qova {

inline constexpr char kLodMagic[8] = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', '1'};
inline constexpr uint32_t kLodFormatVersion = 1;
inline constexpr size_t kRequestHeaderBytes = 36;
inline constexpr size_t kResponseHeaderBytes = 20;

inline constexpr uint32_t kOptionLockBorder = 0x01;
inline constexpr uint32_t kOptionRegularizeLight = 0x40;

// A mesh as the filter sees it: attribute_count values per vertex.
struct LodMesh {
    std::vector<float> positions;  // x, y, z per vertex
    std::vector<float> attributes; // attribute_count values per vertex
    std::vector<float> attribute_weights;
    std::vector<uint32_t> indices;
    uint32_t attribute_count = 0;

    uint32_t vertex_count() const { return static_cast<uint32_t>(positions.size() / 3); }
    uint32_t index_count() const { return static_cast<uint32_t>(indices.size()); }
};

struct LodSettings {
    uint32_t target_index_count = 0;
    float target_error = 0.0f;
    uint32_t options = 0;
};

// The header fields exactly as they go on the wire, so that tests can write
// values that disagree with the arrays that follow.
struct RequestHeader {
    uint32_t version = kLodFormatVersion;
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
    uint32_t attribute_count = 0;
    uint32_t target_index_count = 0;
    uint32_t options = 0;
    float target_error = 0.0f;
};

RequestHeader request_header_for(const LodMesh& mesh, const LodSettings& settings);

// The magic, the header as given, then the mesh's four arrays as they are.
std::vector<unsigned char> encode_request(const RequestHeader& header, const LodMesh& mesh);
// The same in two pieces, for requests that differ only in their header
// (the levels of one mesh): the first kRequestHeaderBytes, and the arrays
// appended to `out`.
std::vector<unsigned char> encode_request_header(const RequestHeader& header);
void append_request_body(std::vector<unsigned char>& out, const LodMesh& mesh);
std::vector<unsigned char> encode_request(const LodMesh& mesh, const LodSettings& settings);

struct LodResponse {
    float result_error = 0.0f;
    std::vector<uint32_t> indices;
};

// A response as the filter writes it, its header's fields as given, so that
// stand-in filters can answer a count that disagrees with the indices after it.
std::vector<unsigned char> encode_response(uint32_t version, uint32_t index_count, float result_error,
    const std::vector<uint32_t>& indices);

// Checks the magic, the version, the exact length, a count of whole triangles
// (at least one) and an error that is finite and not negative; given the
// request's vertex count, also that every index is below it. On failure
// returns false and says why in *problem.
bool decode_response(const unsigned char* bytes, size_t size, LodResponse& response, std::string* problem,
    std::optional<uint32_t> vertex_count = std::nullopt);

void append_u32(std::vector<unsigned char>& out, uint32_t value);
void append_f32(std::vector<unsigned char>& out, float value);

} // namespace qova
