/*
 * Turns meshes and settings into request bytes, and checks response bytes before turning them into
 * a LodResponse. Requests are a fixed header followed by a body that is sized once and filled
 * through a moving pointer; responses are built by appending. Both decoders check the header and
 * the exact length before they allocate or read the arrays, and fill the caller's response only
 * after the last check. The encoders do not check that the counts they are given agree with the
 * arrays.
 */
#include "lod_wire.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace qova {

namespace {

// Built byte by byte, so neither the host's byte order nor the alignment of the pointer matters:
// 01 02 00 00 gives 1 + 2 * 256 = 513.
uint32_t load_u32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Any bit pattern comes through, NaN and infinity included, which is why the decoders test each
// float they load.
float load_f32(const unsigned char* bytes)
{
    const uint32_t bits = load_u32(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Little-endian words written in place: a body of millions of words is sized
// once rather than grown a byte at a time.
unsigned char* store_u32(unsigned char* at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
    return at + 4;
}

// Returns the position just past the last float, so that calls chain; the caller must have sized
// the buffer for 4 bytes per value.
unsigned char* store_floats(unsigned char* at, const std::vector<float>& values)
{
    for (float value : values) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        at = store_u32(at, bits);
    }
    return at;
}

void append_floats(std::vector<unsigned char>& out, const std::vector<float>& values)
{
    for (float value : values)
        append_f32(out, value);
}

} // namespace

void append_u32(std::vector<unsigned char>& out, uint32_t value)
{
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value >> 16));
    out.push_back(static_cast<unsigned char>(value >> 24));
}

void append_f32(std::vector<unsigned char>& out, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    append_u32(out, bits);
}

// Masks out the bits the plain filter takes and looks for a remainder: 0x41 leaves 0 and stays
// plain, 0x10 leaves 0x10 and is extended.
bool is_extended_request(const LodMesh& mesh, uint32_t options)
{
    return !mesh.vertex_lock.empty() || (options & ~kPlainRequestOptions) != 0;
}

RequestHeader request_header_for(const LodMesh& mesh, const LodSettings& settings)
{
    RequestHeader header;
    header.extended = is_extended_request(mesh, settings.options);
    header.vertex_count = mesh.vertex_count();
    header.index_count = mesh.index_count();
    header.attribute_count = mesh.attribute_count;
    header.target_index_count = settings.target_index_count;
    header.options = settings.options;
    header.target_error = settings.target_error;
    return header;
}

// The 8 magic bytes and seven 4-byte fields make up the 36 of kRequestHeaderBytes; the order of
// the appends is the wire order.
std::vector<unsigned char> encode_request_header(const RequestHeader& header)
{
    const char* magic = header.extended ? kLodExtMagic : kLodMagic;
    // Both magics are 8 bytes long, so one sizeof serves either. It has to name the array, as
    // magic itself is only a pointer.
    std::vector<unsigned char> out(magic, magic + sizeof(kLodMagic));
    out.reserve(kRequestHeaderBytes);
    append_u32(out, header.version);
    append_u32(out, header.vertex_count);
    append_u32(out, header.index_count);
    append_u32(out, header.attribute_count);
    append_u32(out, header.target_index_count);
    append_u32(out, header.options);
    append_f32(out, header.target_error);
    return out;
}

void append_request_body(std::vector<unsigned char>& out, const LodMesh& mesh, bool extended)
{
    const bool lock_section = extended || !mesh.vertex_lock.empty();
    // Lock bytes present are written as they are, whatever their number; an extended request
    // without any gets one per vertex, a plain one none.
    const size_t lock_bytes = !mesh.vertex_lock.empty() ? mesh.vertex_lock.size() : lock_section ? mesh.vertex_count() : 0;
    const size_t words = mesh.positions.size() + mesh.attributes.size() + mesh.attribute_weights.size() +
        mesh.indices.size();
    const size_t begin = out.size();
    // Four vertices with 2 attributes each, 2 weights and 6 indices are 12 + 8 + 2 + 6 = 28 words,
    // so 112 bytes, plus 4 lock bytes if extended.
    out.resize(begin + 4 * words + lock_bytes);
    // Taken after the resize, which may move the buffer and would leave an earlier pointer
    // dangling.
    unsigned char* at = out.data() + begin;
    at = store_floats(at, mesh.positions);
    at = store_floats(at, mesh.attributes);
    at = store_floats(at, mesh.attribute_weights);
    for (uint32_t index : mesh.indices)
        at = store_u32(at, index);
    if (!mesh.vertex_lock.empty())
        std::memcpy(at, mesh.vertex_lock.data(), mesh.vertex_lock.size());
    // otherwise the lock section, if any, stays the zeros resize wrote
}

// header.extended decides both the magic and the lock section, so the two agree even when the
// header's other fields are deliberately wrong.
std::vector<unsigned char> encode_request(const RequestHeader& header, const LodMesh& mesh)
{
    std::vector<unsigned char> out = encode_request_header(header);
    append_request_body(out, mesh, header.extended);
    return out;
}

std::vector<unsigned char> encode_request(const LodMesh& mesh, const LodSettings& settings)
{
    return encode_request(request_header_for(mesh, settings), mesh);
}

std::vector<unsigned char> encode_response(uint32_t version, uint32_t index_count, float result_error,
    const std::vector<uint32_t>& indices)
{
    // index_count goes out as given, while the bytes that follow come from indices.
    std::vector<unsigned char> out(kLodMagic, kLodMagic + sizeof(kLodMagic));
    out.reserve(kResponseHeaderBytes + 4 * indices.size());
    append_u32(out, version);
    append_u32(out, index_count);
    append_f32(out, result_error);
    for (uint32_t index : indices)
        append_u32(out, index);
    return out;
}

bool decode_response(const unsigned char* bytes, size_t size, LodResponse& response, std::string* problem,
    std::optional<uint32_t> vertex_count)
{
    // A null problem is allowed: the reason is dropped and the result is still false.
    auto fail = [problem](const char* why) {
        if (problem != nullptr)
            *problem = why;
        return false;
    };
    // Must come first, since the checks below read at fixed offsets up to byte 20.
    if (size < kResponseHeaderBytes)
        return fail("response is shorter than its 20-byte header");
    if (std::memcmp(bytes, kLodMagic, sizeof(kLodMagic)) != 0)
        return fail("response does not start with QOVALOD1");
    if (load_u32(bytes + 8) != kLodFormatVersion)
        return fail("response version is not 1");
    const uint32_t count = load_u32(bytes + 12);
    // Widened to 64 bits because a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
    // match a bare header. Passing this also bounds the allocation below by the bytes received. A
    // count of 6 needs 44 bytes.
    if (size != kResponseHeaderBytes + uint64_t(count) * 4)
        return fail("response length does not match its index count");
    if (count < 3 || count % 3 != 0)
        return fail("response index count is not a whole number of triangles, at least one");
    const float error = load_f32(bytes + 16);
    // The isfinite test is needed for NaN, which is not less than zero and would pass the second
    // test alone.
    if (!std::isfinite(error) || error < 0.0f)
        return fail("response error is not finite and non-negative");

    // Collected in a local vector, so a bad index halfway through leaves the caller's response as
    // it was.
    std::vector<uint32_t> indices(count);
    for (uint32_t i = 0; i < count; ++i) {
        indices[i] = load_u32(bytes + kResponseHeaderBytes + 4 * size_t(i));
        if (vertex_count && indices[i] >= *vertex_count)
            return fail("response has an index not below the vertex count");
    }
    response.result_error = error;
    response.indices = std::move(indices);
    return true;
}

// Writes the header, the indices, the vertex numbers, then all positions followed by all
// attributes, grouped by kind and not by vertex. decode_moved_response walks the same order.
std::vector<unsigned char> encode_moved_response(float result_error, const std::vector<uint32_t>& indices,
    const std::vector<uint32_t>& moved_vertices, const std::vector<float>& moved_positions,
    const std::vector<float>& moved_attributes, uint32_t attribute_count)
{
    std::vector<unsigned char> out(kLodMovedMagic, kLodMovedMagic + sizeof(kLodMovedMagic));
    append_u32(out, kLodFormatVersion);
    append_u32(out, uint32_t(indices.size()));
    append_f32(out, result_error);
    append_u32(out, uint32_t(moved_vertices.size()));
    append_u32(out, attribute_count);
    for (uint32_t index : indices)
        append_u32(out, index);
    for (uint32_t vertex : moved_vertices)
        append_u32(out, vertex);
    append_floats(out, moved_positions);
    append_floats(out, moved_attributes);
    return out;
}

bool decode_moved_response(const unsigned char* bytes, size_t size, LodResponse& response, std::string* problem,
    uint32_t vertex_count, uint32_t attribute_count)
{
    auto fail = [problem](const char* why) {
        if (problem != nullptr)
            *problem = why;
        return false;
    };
    if (size < kMovedResponseHeaderBytes)
        return fail("moved response is shorter than its 28-byte header");
    if (std::memcmp(bytes, kLodMovedMagic, sizeof(kLodMovedMagic)) != 0)
        return fail("moved response does not start with QOVALODV");
    if (load_u32(bytes + 8) != kLodFormatVersion)
        return fail("moved response version is not 1");
    const uint32_t count = load_u32(bytes + 12);
    const float error = load_f32(bytes + 16);
    const uint32_t moved = load_u32(bytes + 20);
    // Checked before the length, which is computed from attribute_count.
    if (load_u32(bytes + 24) != attribute_count)
        return fail("moved response's attribute count is not the request's");
    // Each moved vertex takes 4 bytes for its number, 12 for its position and 4 per attribute.
    // With 3 indices, 3 moved vertices and 2 attributes that is 28 + 12 + 3 * 24 = 112.
    const uint64_t expected =
        kMovedResponseHeaderBytes + 4 * uint64_t(count) + uint64_t(moved) * (4 + 12 + 4 * uint64_t(attribute_count));
    if (size != expected)
        return fail("moved response length does not match its counts");
    if (count < 3 || count % 3 != 0)
        return fail("response index count is not a whole number of triangles, at least one");
    if (!std::isfinite(error) || error < 0.0f)
        return fail("response error is not finite and non-negative");
    // Distinct numbers below vertex_count cannot outnumber it, so this refuses an impossible count
    // before the arrays are allocated.
    if (moved > vertex_count)
        return fail("moved response has more vertices than the request");

    // Moves through the arrays in wire order and is not reset, so the loops below must keep their
    // order.
    const unsigned char* at = bytes + kMovedResponseHeaderBytes;
    std::vector<uint32_t> indices(count);
    for (uint32_t i = 0; i < count; ++i, at += 4) {
        indices[i] = load_u32(at);
        // Also what keeps listed[index] within bounds further down.
        if (indices[i] >= vertex_count)
            return fail("response has an index not below the vertex count");
    }
    // One state per request vertex: 0 not listed, 1 listed, 2 listed and already met among the
    // indices.
    std::vector<unsigned char> listed(vertex_count, 0);
    std::vector<uint32_t> vertices(moved);
    for (uint32_t k = 0; k < moved; ++k, at += 4) {
        vertices[k] = load_u32(at);
        // Strictly ascending also rules out repeats: 2, 5, 5 fails at the third. Without that,
        // moved would not equal the number of distinct vertices, and the comparison with
        // used_listed would be wrong.
        if (vertices[k] >= vertex_count || (k > 0 && vertices[k] <= vertices[k - 1]))
            return fail("moved response's vertex numbers are not ascending and below the vertex count");
        listed[vertices[k]] = 1;
    }
    // Every listed vertex is used, and every used one listed.
    size_t used_listed = 0;
    for (uint32_t index : indices) {
        if (listed[index] == 0)
            return fail("moved response leaves out a vertex its indices use");
        // Counts a vertex the first time only, as triangles share vertices.
        if (listed[index] == 1) {
            listed[index] = 2;
            ++used_listed;
        }
    }
    // With vertices 0, 2, 5 listed and indices 0, 2, 0, used_listed ends at 2 against 3 moved, so
    // vertex 5 is reported as unused.
    if (used_listed != moved)
        return fail("moved response lists a vertex its indices do not use");
    std::vector<float> positions(3 * size_t(moved)), attributes(size_t(moved) * attribute_count);
    for (float& value : positions) {
        value = load_f32(at);
        at += 4;
        if (!std::isfinite(value))
            return fail("moved response has a position that is not finite");
    }
    for (float& value : attributes) {
        value = load_f32(at);
        at += 4;
        if (!std::isfinite(value))
            return fail("moved response has an attribute that is not finite");
    }
    // Nothing can fail from here on, so the caller sees either the whole new response or none of
    // it.
    response.result_error = error;
    response.indices = std::move(indices);
    response.moved_vertices = std::move(vertices);
    response.moved_positions = std::move(positions);
    response.moved_attributes = std::move(attributes);
    return true;
}

} // namespace qova
