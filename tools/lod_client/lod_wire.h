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
// The extended request, read by qova-character-lod-ext: the plain request's
// header and arrays, then one lock byte per vertex. Its response is the plain one.
inline constexpr char kLodExtMagic[8] = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', 'X'};
// The extended program's answer to a request with kOptionMoveVertices: the
// plain response's fields and indices, then the vertices they use as moved.
inline constexpr char kLodMovedMagic[8] = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', 'V'};
inline constexpr uint32_t kLodFormatVersion = 1;
inline constexpr size_t kRequestHeaderBytes = 36;
inline constexpr size_t kResponseHeaderBytes = 20;
inline constexpr size_t kMovedResponseHeaderBytes = 28;

inline constexpr uint32_t kOptionLockBorder = 0x01;
inline constexpr uint32_t kOptionRegularizeLight = 0x40;
// Only the extended program takes these.
inline constexpr uint32_t kOptionPrune = 0x08;
inline constexpr uint32_t kOptionRegularize = 0x10;
inline constexpr uint32_t kOptionPermissive = 0x20;
// The extended program's own: the kept vertices are moved where they serve
// the result best, and the response carries them (kLodMovedMagic).
inline constexpr uint32_t kOptionMoveVertices = 0x100;
inline constexpr uint32_t kPlainRequestOptions = kOptionLockBorder | kOptionRegularizeLight;
inline constexpr uint32_t kExtendedRequestOptions =
    kPlainRequestOptions | kOptionPrune | kOptionRegularize | kOptionPermissive | kOptionMoveVertices;

// A vertex's lock byte in the extended request.
inline constexpr unsigned char kVertexLock = 0x01;    // stays where it is, never collapsed
inline constexpr unsigned char kVertexProtect = 0x02; // with Permissive: its seam is kept

// A mesh as the filter sees it: attribute_count values per vertex.
struct LodMesh {
    std::vector<float> positions;  // x, y, z per vertex
    std::vector<float> attributes; // attribute_count values per vertex
    std::vector<float> attribute_weights;
    std::vector<uint32_t> indices;
    // One lock byte per vertex (kVertexLock, kVertexProtect); empty: none, and
    // the request is a plain one unless its options need the extended program.
    std::vector<unsigned char> vertex_lock;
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
    bool extended = false; // QOVALODX instead of QOVALOD1
    uint32_t version = kLodFormatVersion;
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
    uint32_t attribute_count = 0;
    uint32_t target_index_count = 0;
    uint32_t options = 0;
    float target_error = 0.0f;
};

// True when the request must go to qova-character-lod-ext: the mesh has lock
// bytes, or the options hold a bit the plain filter refuses.
bool is_extended_request(const LodMesh& mesh, uint32_t options);

// The header for the mesh and settings; extended exactly when is_extended_request.
RequestHeader request_header_for(const LodMesh& mesh, const LodSettings& settings);

// The magic, the header as given, then the mesh's four arrays as they are,
// then the lock section if header.extended or the mesh has lock bytes.
std::vector<unsigned char> encode_request(const RequestHeader& header, const LodMesh& mesh);
// The same in two pieces, for requests that differ only in their header
// (the levels of one mesh): the first kRequestHeaderBytes, and the arrays
// appended to `out`. The lock section follows the indices when `extended`
// or when the mesh has lock bytes: vertex_lock as it is, or vertex_count()
// zero bytes when it is empty. A body for a request that is extended only by
// its options needs `extended` set: pass is_extended_request(mesh, options).
std::vector<unsigned char> encode_request_header(const RequestHeader& header);
void append_request_body(std::vector<unsigned char>& out, const LodMesh& mesh, bool extended = false);
std::vector<unsigned char> encode_request(const LodMesh& mesh, const LodSettings& settings);

struct LodResponse {
    float result_error = 0.0f;
    std::vector<uint32_t> indices;
    // A moved response's vertices: their numbers in the request (ascending,
    // exactly those the indices use), and for each its moved position (x, y,
    // z) and attribute_count attributes. Empty for a plain response.
    std::vector<uint32_t> moved_vertices;
    std::vector<float> moved_positions;
    std::vector<float> moved_attributes;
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

// A moved response as the extended program writes it, its header's counts
// taken from the arrays given (tests bend the bytes afterwards).
std::vector<unsigned char> encode_moved_response(float result_error, const std::vector<uint32_t>& indices,
    const std::vector<uint32_t>& moved_vertices, const std::vector<float>& moved_positions,
    const std::vector<float>& moved_attributes, uint32_t attribute_count);

// The same checks for a moved response, and: the request's attribute count,
// the exact length for the counts in its header, every index below
// vertex_count, the vertex numbers strictly ascending and exactly those the
// indices use, and every position and attribute finite.
bool decode_moved_response(const unsigned char* bytes, size_t size, LodResponse& response, std::string* problem,
    uint32_t vertex_count, uint32_t attribute_count);

void append_u32(std::vector<unsigned char>& out, uint32_t value);
void append_f32(std::vector<unsigned char>& out, float value);

} // namespace qova
