// The callers' codec: requests are laid out byte for byte as the filter reads
// them, and a response is accepted only when it is whole and possible.
#include "lod_wire.h"
#include "synthetic_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

namespace {

// Encodes a small known mesh and compares the total size, the whole header and the last index with
// hand-written bytes, so a field that changes width, order or byte order shows up here.
TEST(LodWire, RequestLayoutIsExact)
{
    const qova::LodMesh mesh = qova::make_tetrahedron_mesh();
    const std::vector<unsigned char> bytes = qova::encode_request(mesh, qova::LodSettings {6, 0.25f, 0x41});
    // The sum is 36 + 48 + 16 + 4 + 48 = 152 bytes. It is an ASSERT because the comparisons below
    // read at fixed offsets and need a buffer of that size.
    ASSERT_EQ(bytes.size(), 36u + 12 * 4 + 4 * 4 * 1 + 4 * 1 + 4 * 12);
    // Eight magic bytes come first, then little-endian 32-bit fields. The float of the settings
    // goes last, after 6 and 0x41, although it stands between them in LodSettings; 0.25f is
    // 0x3e800000, hence 00 00 80 3e.
    const unsigned char header[36] = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', '1', 1, 0, 0, 0, 4, 0, 0, 0, 12, 0, 0, 0,
        1, 0, 0, 0, 6, 0, 0, 0, 0x41, 0, 0, 0, 0x00, 0x00, 0x80, 0x3e};
    EXPECT_EQ(std::memcmp(bytes.data(), header, sizeof(header)), 0);
    // The last index, 3, little-endian at the very end.
    EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 4, "\x03\0\0\0", 4), 0);
}

// The announced count and the number of indices really present are separate parameters, so a case
// can make the header disagree with the bytes that follow it.
std::vector<unsigned char> response_bytes(uint32_t version, uint32_t count, size_t indices_present,
    float error = 0.5f)
{
    std::vector<uint32_t> indices(indices_present);
    // Indices run upward from 7, so three of them are 7, 8, 9 and the smallest vertex count that
    // admits them is 10.
    for (size_t k = 0; k < indices_present; ++k)
        indices[k] = uint32_t(k + 7);
    return qova::encode_response(version, count, error, indices);
}

// Accepted only when whole and possible: triangles, a finite non-negative
// error, and, when the vertex count is given, every index below it.
TEST(LodWire, ResponseDecodesOnlyWhenWholeAndPossible)
{
    qova::LodResponse response;
    std::string problem;
    const std::vector<unsigned char> good = response_bytes(1, 3, 3);
    ASSERT_TRUE(qova::decode_response(good.data(), good.size(), response, &problem)) << problem;
    EXPECT_EQ(response.indices, (std::vector<uint32_t> {7, 8, 9}));
    EXPECT_EQ(response.result_error, 0.5f);
    // The largest index, 9, is below 10 vertices; an error of -0 is zero.
    ASSERT_TRUE(qova::decode_response(good.data(), good.size(), response, &problem, 10u)) << problem;
    const std::vector<unsigned char> negative_zero = response_bytes(1, 6, 6, -0.0f);
    ASSERT_TRUE(qova::decode_response(negative_zero.data(), negative_zero.size(), response, &problem)) << problem;
    // The response still held three indices from the decode before, so six shows that the old list
    // was replaced, not extended.
    EXPECT_EQ(response.indices.size(), 6u);

    struct Bad {
        const char* name;
        std::vector<unsigned char> bytes;
        // Left empty, no vertex count is given to the decoder, and the indices have no upper bound
        // to meet.
        std::optional<uint32_t> vertex_count;
    };
    std::vector<unsigned char> wrong_magic = good;
    wrong_magic[0] = 'X';
    // Each entry departs from a good response in one respect. 0xFFFFFFFF is divisible by 3, so
    // that count has to be refused for the missing bytes, and multiplied by 4 it would wrap in 32
    // bits. With 4 indices, count and bytes agree, which leaves only the incomplete triangle.
    const std::vector<Bad> bad = {
        {"short header", std::vector<unsigned char>(good.begin(), good.begin() + 19), {}},
        {"wrong magic", wrong_magic, {}},
        {"version 2", response_bytes(2, 3, 3), {}},
        {"an index missing", response_bytes(1, 3, 2), {}},
        {"an index extra", response_bytes(1, 3, 4), {}},
        {"count past the bytes", response_bytes(1, 0xFFFFFFFFu, 3), {}},
        {"no triangles", response_bytes(1, 0, 0), {}},
        {"4 indices", response_bytes(1, 4, 4), {}},
        {"NaN error", response_bytes(1, 3, 3, std::nanf("")), {}},
        {"infinite error", response_bytes(1, 3, 3, INFINITY), {}},
        {"negative error", response_bytes(1, 3, 3, -1e-30f), {}},
        {"index equal to the vertex count", response_bytes(1, 3, 3), 9u},
    };
    for (const Bad& b : bad) {
        // Cleared for each case, or a message from the case before would satisfy the check that a
        // refusal gives its reason.
        problem.clear();
        qova::LodResponse untouched;
        // Marker values that no response here contains, so a decoder that writes before it has
        // finished checking is caught.
        untouched.indices = {1, 2, 3};
        EXPECT_FALSE(qova::decode_response(b.bytes.data(), b.bytes.size(), untouched, &problem, b.vertex_count))
            << b.name;
        EXPECT_FALSE(problem.empty()) << b.name;
        EXPECT_EQ(untouched.indices, (std::vector<uint32_t> {1, 2, 3})) << b.name << ": a refused response was kept";
    }
}

// A moved response: the plain fields, then the vertices the indices use with
// their moved positions and attributes. Accepted only when every count agrees
// with the bytes, the vertex list is exactly the used vertices in order, and
// every moved value is finite.
TEST(LodWire, MovedResponseDecodesOnlyWhenWholeAndFinite)
{
    // Two triangles over vertices 2, 5, 7, 9 of 10, two attributes each.
    const std::vector<uint32_t> indices = {2, 5, 7, 7, 5, 9};
    // The distinct values of the indices in ascending order; positions and attributes follow this
    // same order.
    const std::vector<uint32_t> vertices = {2, 5, 7, 9};
    std::vector<float> positions, attributes;
    for (uint32_t v : vertices) {
        // The first coordinate is the vertex number itself, so values attached to the wrong vertex
        // would not compare equal.
        positions.insert(positions.end(), {float(v), 0.5f, -1.0f});
        attributes.insert(attributes.end(), {0.25f * float(v), 1.0f});
    }
    const std::vector<unsigned char> good =
        qova::encode_moved_response(0.125f, indices, vertices, positions, attributes, 2);
    // 28 header bytes, 24 for six indices, then for each of four vertices 4 for its number, 12 for
    // its position and 8 for two attributes: 148 in all.
    ASSERT_EQ(good.size(), 28u + 4 * 6 + 4 * (4 + 12 + 8));
    EXPECT_EQ(std::memcmp(good.data(), "QOVALODV\1\0\0\0\6\0\0\0", 16), 0);
    qova::LodResponse response;
    std::string problem;
    ASSERT_TRUE(qova::decode_moved_response(good.data(), good.size(), response, &problem, 10, 2)) << problem;
    EXPECT_EQ(response.indices, indices);
    EXPECT_EQ(response.moved_vertices, vertices);
    EXPECT_EQ(response.moved_positions, positions);
    EXPECT_EQ(response.moved_attributes, attributes);
    EXPECT_EQ(response.result_error, 0.125f);
    // A plain response is not a moved one, nor the other way round.
    EXPECT_FALSE(qova::decode_response(good.data(), good.size(), response, &problem));
    const std::vector<unsigned char> plain = qova::encode_response(1, 6, 0.125f, indices);
    EXPECT_FALSE(qova::decode_moved_response(plain.data(), plain.size(), response, &problem, 10, 2));

    // Changes copies of the good arrays and encodes them again, so the result is well formed
    // except for the one change, and later cases still start from intact data.
    auto bent = [&](auto change) {
        std::vector<uint32_t> i = indices, v = vertices;
        std::vector<float> p = positions, a = attributes;
        change(i, v, p, a);
        return qova::encode_moved_response(0.125f, i, v, p, a, 2);
    };
    using U = std::vector<uint32_t>;
    using F = std::vector<float>;
    struct Bad {
        const char* name;
        std::vector<unsigned char> bytes;
        // The defaults match the good response, so only cases about a mismatched count need to set
        // them.
        uint32_t vertex_count = 10;
        uint32_t attribute_count = 2;
    };
    const std::vector<Bad> bad = {
        {"truncated in the header", std::vector<unsigned char>(good.begin(), good.begin() + 27)},
        {"truncated in the attributes", std::vector<unsigned char>(good.begin(), good.end() - 1)},
        {"a byte extra", [&] { std::vector<unsigned char> b = good; b.push_back(0); return b; }()},
        {"another attribute count", good, 10, 3},
        {"an index past the vertices", good, 9, 2},
        {"NaN position", bent([](U&, U&, F& p, F&) { p[4] = std::nanf(""); })},
        {"infinite position", bent([](U&, U&, F& p, F&) { p[11] = -INFINITY; })},
        {"NaN attribute", bent([](U&, U&, F&, F& a) { a[7] = std::nanf(""); })},
        {"a used vertex left out", bent([](U&, U& v, F& p, F& a) {
             // Vertex 9 goes together with its three coordinates and two attributes, so the sizes
             // still agree and only the index that uses it gives the omission away.
             v.pop_back();
             p.resize(9);
             a.resize(6);
         })},
        {"an unused vertex listed", bent([](U&, U& v, F& p, F& a) {
             v.push_back(8);
             p.insert(p.end(), {0, 0, 0});
             a.insert(a.end(), {0, 0});
         })},
        {"vertices out of order", bent([](U&, U& v, F&, F&) { std::swap(v[0], v[1]); })},
        {"a vertex twice", bent([](U& i, U& v, F&, F&) {
             // The list becomes 2, 2, 7, 9. Index 5 is redirected to 2 so that no index names an
             // unlisted vertex, which leaves the repetition as the only error.
             v[1] = 2;
             for (uint32_t& index : i)
                 index = index == 5 ? 2 : index;
         })},
        {"no triangles", bent([](U& i, U& v, F& p, F& a) {
             // All four arrays are emptied together, so the counts agree and only the lack of
             // triangles is left to refuse.
             i.clear();
             v.clear();
             p.clear();
             a.clear();
         })},
    };
    for (const Bad& b : bad) {
        problem.clear();
        qova::LodResponse untouched;
        untouched.indices = {1, 2, 3};
        EXPECT_FALSE(qova::decode_moved_response(b.bytes.data(), b.bytes.size(), untouched, &problem, b.vertex_count,
            b.attribute_count))
            << b.name;
        EXPECT_FALSE(problem.empty()) << b.name;
        EXPECT_EQ(untouched.indices, (std::vector<uint32_t> {1, 2, 3})) << b.name << ": a refused response was kept";
        // This list started empty, so it also shows that the moved part was not filled in before
        // the refusal.
        EXPECT_TRUE(untouched.moved_vertices.empty()) << b.name;
    }
}

} // namespace
