/*
 * Builds small glTF assets in memory and writes them as .gltf or .glb. GltfBuilder gathers one
 * binary buffer and one JSON document: add_view appends bytes, add_accessor describes them, and
 * the returned numbers are placed in the meshes, skins and animations that each fixture adds
 * through doc(). Those numbers are array positions, so views and accessors may be appended but not
 * removed or reordered. The buffers entry is added at write time, to a copy, once the buffer's
 * length is final. The fixtures take their geometry from make_grid or from rings of vertices
 * joined into tubes.
 */
#include "gltf_fixtures.h"
#include "gltf_checks.h"
#include "js_peer.h"

#include <cmath>
#include <functional>
#include <cstring>
#include <limits>

namespace qova::testing {

using nlohmann::json;

namespace {

// The default covers the four-byte types used here, 5125 for wide indices and 5126 for floats; an
// unknown code also counts as four bytes.
size_t component_bytes(int component_type)
{
    switch (component_type) {
    case 5120:
    case 5121: return 1;
    case 5122:
    case 5123: return 2;
    default: return 4;
    }
}

// Whatever is not matched counts as 16 components, which is how "MAT4" is handled; a misspelt type
// would get 16 too.
size_t components_of(const std::string& type)
{
    if (type == "SCALAR")
        return 1;
    if (type == "VEC2")
        return 2;
    if (type == "VEC3")
        return 3;
    if (type == "VEC4" || type == "MAT2")
        return 4;
    if (type == "MAT3")
        return 9;
    return 16;
}

template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values)
{
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

} // namespace

// The two arrays exist from the start, so the first view and the first accessor get number 0.
// "buffers" is absent until a write function adds it.
GltfBuilder::GltfBuilder()
{
    json_ = {{"asset", {{"version", "2.0"}, {"generator", "qova tests"}}}, {"bufferViews", json::array()},
        {"accessors", json::array()}};
}

// Padding goes in before the new view, so each view starts on a multiple of 4, enough for the
// component sizes used here. A buffer of 10 bytes grows to 12 first, and the earlier view's
// byteLength still excludes the padding.
int GltfBuilder::add_view(const void* bytes, size_t size, int target, size_t stride)
{
    while (buffer_.size() % 4 != 0)
        buffer_.push_back(0);
    // The offset must be taken after the padding and before the insert below, or it would not
    // point at the first byte of this view.
    json view = {{"buffer", 0}, {"byteOffset", buffer_.size()}, {"byteLength", size}};
    // Zero means "leave the key out", for target and stride alike; matrices and animation data use
    // this, being neither vertex attributes nor indices.
    if (target != 0)
        view["target"] = target;
    if (stride != 0)
        view["byteStride"] = stride;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    buffer_.insert(buffer_.end(), p, p + size);
    json_["bufferViews"].push_back(view);
    return int(json_["bufferViews"].size() - 1);
}

int GltfBuilder::add_accessor(int view, size_t byte_offset, int component_type, const char* type, size_t count,
    bool normalized, bool with_min_max)
{
    json accessor = {{"bufferView", view}, {"componentType", component_type}, {"type", type}, {"count", count}};
    if (byte_offset != 0)
        accessor["byteOffset"] = byte_offset;
    if (normalized)
        accessor["normalized"] = true;
    // Bounds are computed from the bytes already in buffer_, not from the caller's array, so the
    // view must be filled first and the result matches what a reader of the file decodes.
    if (with_min_max) {
        const json& v = json_["bufferViews"][size_t(view)];
        const size_t components = components_of(type);
        const size_t element = components * component_bytes(component_type);
        // In an interleaved view the step is the view's stride, not the element size: float VEC3
        // normals take 12 bytes but lie 24 apart in skinned_fixture.
        const size_t stride = v.contains("byteStride") ? v["byteStride"].get<size_t>() : element;
        const size_t base = v["byteOffset"].get<size_t>() + byte_offset;
        // Starting from the infinities lets the first element set both bounds; this needs a count
        // of at least 1, as JSON has no infinity.
        std::vector<double> low(components, std::numeric_limits<double>::infinity());
        std::vector<double> high(components, -std::numeric_limits<double>::infinity());
        for (size_t i = 0; i < count; ++i)
            for (size_t c = 0; c < components; ++c) {
                const double x = component_value(&buffer_[base + i * stride + c * component_bytes(component_type)],
                    component_type);
                low[c] = std::min(low[c], x);
                high[c] = std::max(high[c], x);
            }
        accessor["min"] = low;
        accessor["max"] = high;
    }
    json_["accessors"].push_back(accessor);
    return int(json_["accessors"].size() - 1);
}

int GltfBuilder::add_floats(const std::vector<float>& values, const char* type, int target, bool with_min_max)
{
    const int view = add_view(values.data(), values.size() * 4, target);
    // The element count follows from the type: 363 floats as VEC3 make 121 elements. The length
    // must be a multiple of the component count, since the division drops a remainder.
    return add_accessor(view, 0, 5126, type, values.size() / components_of(type), false, with_min_max);
}

int GltfBuilder::add_u16_indices(const std::vector<uint16_t>& indices)
{
    const int view = add_view(indices.data(), indices.size() * 2, 34963);
    return add_accessor(view, 0, 5123, "SCALAR", indices.size());
}

std::string GltfBuilder::write_gltf(const std::string& dir, const std::string& name, const std::string& buffer_uri) const
{
    // Working on a copy keeps the builder unchanged, so one fixture can be written several times
    // under different names or buffer URIs.
    json doc = json_;
    doc["buffers"] = json::array({{{"byteLength", buffer_.size()}, {"uri", buffer_uri}, {"name", "geometry"}}});
    // A data: URI carries the bytes itself, so no separate file is written. Any other URI is used
    // unchanged as a file name under dir.
    if (buffer_uri.rfind("data:", 0) != 0)
        write_file(dir + "/" + buffer_uri, buffer_.data(), buffer_.size());
    const std::string text = doc.dump(1);
    const std::string path = dir + "/" + name;
    write_file(path, text.data(), text.size());
    return path;
}

std::string GltfBuilder::write_glb(const std::string& dir, const std::string& name) const
{
    json doc = json_;
    // The buffer has no uri, which in a .glb means the binary chunk. Its byteLength stays the
    // unpadded size, while the chunk length written below includes the padding.
    doc["buffers"] = json::array({{{"byteLength", buffer_.size()}}});
    std::string text = doc.dump();
    // Chunks must end on a four-byte boundary. JSON is padded with spaces, which a parser skips,
    // where zero bytes would be a syntax error; the binary chunk takes zeros.
    while (text.size() % 4 != 0)
        text.push_back(' ');
    std::vector<unsigned char> bin = buffer_;
    while (bin.size() % 4 != 0)
        bin.push_back(0);
    std::vector<unsigned char> out;
    // Writes the low byte first whatever the host's byte order: 2 becomes 02 00 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    out.insert(out.end(), {'g', 'l', 'T', 'F'});
    u32(2);
    // The total is the 12-byte header plus an 8-byte header and the padded body for each chunk:
    // 100 bytes of text and 12 of data give 140. It is therefore computed after both padding
    // loops.
    u32(uint32_t(12 + 8 + text.size() + 8 + bin.size()));
    u32(uint32_t(text.size()));
    u32(0x4E4F534A);
    out.insert(out.end(), text.begin(), text.end());
    u32(uint32_t(bin.size()));
    u32(0x004E4942);
    out.insert(out.end(), bin.begin(), bin.end());
    const std::string path = dir + "/" + name;
    write_file(path, out.data(), out.size());
    return path;
}

// Makes (columns + 1) * (rows + 1) vertices, row by row, and two triangles per cell: 10 by 10
// gives 121 vertices and 600 indices. Both arguments must be nonzero, as they are divisors, and
// the vertex numbers must fit in 16 bits.
Grid make_grid(uint32_t columns, uint32_t rows)
{
    Grid grid;
    grid.columns = columns;
    grid.rows = rows;
    for (uint32_t r = 0; r <= rows; ++r)
        for (uint32_t c = 0; c <= columns; ++c) {
            const float x = float(c) / float(columns);
            const float y = float(r) / float(rows);
            const float z = 0.08f * std::sin(6.0f * x) * std::cos(5.0f * y);
            // dx and dy are the partial derivatives of z, so (-dx, -dy, 1) scaled to unit length
            // is the exact surface normal. At x = y = 0, dx is 0.48 and dy is 0, giving about
            // (-0.433, 0, 0.902). A change to the height formula has to be repeated here.
            const float dx = 0.08f * 6.0f * std::cos(6.0f * x) * std::cos(5.0f * y);
            const float dy = -0.08f * 5.0f * std::sin(6.0f * x) * std::sin(5.0f * y);
            const float length = std::sqrt(dx * dx + dy * dy + 1.0f);
            grid.positions.insert(grid.positions.end(), {x, y, z});
            grid.normals.insert(grid.normals.end(), {-dx / length, -dy / length, 1.0f / length});
            // v runs against y because glTF puts the texture origin at the top: y = 0 gets v = 1.
            grid.uvs.insert(grid.uvs.end(), {x, 1.0f - y});
        }
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c) {
            // With 10 columns the first cell has corners 0, 1, 11 and 12 and yields triangles (0,
            // 1, 12) and (0, 12, 11), counterclockwise seen from +z, in agreement with the
            // normals.
            const uint16_t a = uint16_t(r * (columns + 1) + c);
            const uint16_t b = uint16_t(a + 1);
            const uint16_t d = uint16_t(a + columns + 1);
            const uint16_t e = uint16_t(d + 1);
            grid.indices.insert(grid.indices.end(), {a, b, e, a, e, d});
        }
    return grid;
}

std::vector<unsigned char> tiny_png()
{
    // 2x2 RGBA, made with zlib and checked by the validator's own decoder.
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xB6, 0x0D, 0x24, 0x00, 0x00,
        0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x38, 0x31, 0xAD, 0xE2, 0x3F, 0x08, 0x33, 0xC0, 0x18,
        0x00, 0x64, 0xF8, 0x0B, 0x55, 0xE6, 0xB8, 0x20, 0x62, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE,
        0x42, 0x60, 0x82};
}

// Combines several ways of storing vertex data in one asset: interleaved floats, normalized 16-bit
// and 8-bit texture coordinates, and a sparse morph target, next to a skin, a camera, an
// animation, an extension and extras. Nodes are referred to by their position in the nodes array,
// so inserting one shifts the numbers in the skin, the animation and the scene.
GltfBuilder skinned_fixture()
{
    GltfBuilder b;
    const Grid grid = make_grid(10, 10);
    const size_t n = grid.positions.size() / 3;

    std::vector<float> interleaved;
    for (size_t v = 0; v < n; ++v) {
        interleaved.insert(interleaved.end(), &grid.positions[3 * v], &grid.positions[3 * v + 3]);
        interleaved.insert(interleaved.end(), &grid.normals[3 * v], &grid.normals[3 * v + 3]);
    }
    // One vertex is a position and a normal, six floats, hence stride 24; the two accessors share
    // the view at offsets 0 and 12. Position also gets bounds, which glTF requires for POSITION.
    const int vertex_view = b.add_view(interleaved.data(), interleaved.size() * 4, 34962, 24);
    const int position = b.add_accessor(vertex_view, 0, 5126, "VEC3", n, false, true);
    const int normal = b.add_accessor(vertex_view, 12, 5126, "VEC3", n);

    std::vector<uint16_t> uv16;
    std::vector<uint8_t> uv8; // padded to 4 bytes per element
    for (size_t v = 0; v < n; ++v) {
        // Rounds to the nearest step instead of truncating: 0.5 becomes 32768 here and 128 in the
        // 8-bit set. The accessors are marked normalized so that readers divide the scale out
        // again.
        uv16.push_back(uint16_t(std::lround(grid.uvs[2 * v] * 65535.0f)));
        uv16.push_back(uint16_t(std::lround(grid.uvs[2 * v + 1] * 65535.0f)));
        uv8.insert(uv8.end(), {uint8_t(std::lround(grid.uvs[2 * v] * 255.0f)),
                                  uint8_t(std::lround(grid.uvs[2 * v + 1] * 255.0f)), 0, 0});
    }
    const int uv0 = b.add_accessor(b.add_view(uv16.data(), uv16.size() * 2, 34962), 0, 5123, "VEC2", n, true);
    // The explicit stride of 4 makes readers skip the two padding bytes; tightly packed, a VEC2 of
    // bytes would advance by 2 and read padding as coordinates.
    const int uv1 = b.add_accessor(b.add_view(uv8.data(), uv8.size(), 34962, 4), 0, 5121, "VEC2", n, true);

    // Joint 1 (node 2) moves only the vertices at y >= 0.8, fully.
    std::vector<uint8_t> joints;
    std::vector<float> weights;
    for (size_t v = 0; v < n; ++v) {
        const float y = grid.positions[3 * v + 1];
        // 0.79 lies between row 7 (y = 0.7) and row 8 (y = 0.8), so float rounding of 0.8 cannot
        // drop row 8. Rows 8 to 10 follow joint 1, 33 of the 121 vertices.
        const float w = y >= 0.79f ? 1.0f : 0.0f;
        joints.insert(joints.end(), {0, uint8_t(w > 0.0f ? 1 : 0), 0, 0}); // a zero weight names joint 0
        weights.insert(weights.end(), {1.0f - w, w, 0.0f, 0.0f});
    }
    const int joint_stream = b.add_accessor(b.add_view(joints.data(), joints.size(), 34962), 0, 5121, "VEC4", n);
    const int weight_stream = b.add_floats(weights, "VEC4");

    // Morph target: a sparse lift of six vertices in the middle rows.
    std::vector<uint16_t> moved = {34, 35, 36, 45, 46, 47};
    // With 11 vertices per row, the listed ones are columns 1 to 3 of rows 3 and 4. Their lifts
    // run from 0.05 to 0.3 along z, and the max written by hand below must follow any change.
    std::vector<float> lift;
    for (size_t i = 0; i < moved.size(); ++i)
        lift.insert(lift.end(), {0.0f, 0.0f, 0.05f * float(i + 1)});
    // Neither sparse view gets a target or a stride, as glTF forbids both there.
    const int moved_view = b.add_view(moved.data(), moved.size() * 2);
    const int lift_view = b.add_view(lift.data(), lift.size() * 4);
    // Written by hand because add_accessor puts in a bufferView each time. Without one, the 115
    // vertices not listed have a zero offset.
    json morph = {{"componentType", 5126}, {"type", "VEC3"}, {"count", n},
        {"min", {0.0, 0.0, 0.0}}, {"max", {0.0, 0.0, 0.3}},
        {"sparse", {{"count", moved.size()}, {"indices", {{"bufferView", moved_view}, {"componentType", 5123}}},
                       {"values", {{"bufferView", lift_view}}}}}};
    b.doc()["accessors"].push_back(morph);
    const int morph_position = int(b.doc()["accessors"].size() - 1);

    const int indices = b.add_u16_indices(grid.indices);

    // Inverse bind matrices: joint 0 at the origin, joint 1 at y = 0.8.
    std::vector<float> inverse_bind = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
        1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -0.8f, 0, 1};
    const int ibm = b.add_floats(inverse_bind, "MAT4", 0);
    // Key times carry min and max, which glTF requires of an animation sampler's input.
    const int times = b.add_floats({0.0f, 1.0f}, "SCALAR", 0, true);
    // Quaternions in x, y, z, w order: the identity, then 45 degrees about z, as 0.3827 and 0.9239
    // are the sine and cosine of 22.5 degrees.
    const int rotations = b.add_floats({0, 0, 0, 1, 0, 0, 0.38268343f, 0.92387953f}, "VEC4", 0);

    json& doc = b.doc();
    doc["extensionsUsed"] = {"KHR_materials_emissive_strength"};
    doc["meshes"] = json::array({{{"name", "Body"}, {"weights", {0.0}}, {"extras", {{"targetNames", {"Lift"}}}},
        {"primitives", json::array({{{"attributes", {{"POSITION", position}, {"NORMAL", normal}, {"TEXCOORD_0", uv0},
                                         {"TEXCOORD_1", uv1}, {"JOINTS_0", joint_stream}, {"WEIGHTS_0", weight_stream}}},
            {"indices", indices}, {"material", 0}, {"targets", json::array({{{"POSITION", morph_position}}})},
            {"extras", {{"lodTag", "body"}}}}})}}});
    doc["materials"] = json::array({{{"name", "Skin"},
        {"pbrMetallicRoughness", {{"baseColorFactor", {0.8, 0.6, 0.5, 1.0}}, {"metallicFactor", 0.0}}},
        {"emissiveFactor", {0.1, 0.0, 0.0}},
        {"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 2.0}}}}},
        {"extras", {{"shader", "skin_v2"}}}}});
    doc["nodes"] = json::array({
        {{"name", "BodyMesh"}, {"mesh", 0}, {"skin", 0}},
        {{"name", "Root"}, {"children", {2}}},
        {{"name", "Tip"}, {"translation", {0.0, 0.8, 0.0}}, {"extras", {{"bone", true}}}},
        {{"name", "Eye"}, {"camera", 0}, {"translation", {0.0, 0.5, 3.0}}},
    });
    // No zfar: an infinite projection, which must stay one.
    doc["cameras"] = json::array({{{"type", "perspective"}, {"perspective", {{"yfov", 0.7}, {"znear", 0.05}}}}});
    // A value in JOINTS_0 is a position in this joints list, not a node number: 1 means node 2.
    // The inverse bind matrices follow the same order.
    doc["skins"] = json::array({{{"name", "Rig"}, {"inverseBindMatrices", ibm}, {"joints", {1, 2}}, {"skeleton", 1}}});
    doc["animations"] = json::array({{{"name", "Bend"},
        {"samplers", json::array({{{"input", times}, {"output", rotations}, {"interpolation", "LINEAR"}}})},
        {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 2}, {"path", "rotation"}}}}})}}});
    doc["scenes"] = json::array({{{"name", "Scene"}, {"nodes", {0, 1, 3}}}});
    doc["scene"] = 0;
    return b;
}

// A grid of 81 vertices and 128 triangles without a skin, each attribute in its own tightly packed
// view, with one material that uses one texture.
GltfBuilder textured_fixture()
{
    GltfBuilder b;
    const Grid grid = make_grid(8, 8);
    const int position = b.add_floats(grid.positions, "VEC3", 34962, true);
    const int normal = b.add_floats(grid.normals, "VEC3");
    const int uv = b.add_floats(grid.uvs, "VEC2");
    const int indices = b.add_u16_indices(grid.indices);
    json& doc = b.doc();
    doc["meshes"] = json::array({{{"name", "Face"}, {"primitives", json::array({{{"attributes",
        {{"POSITION", position}, {"NORMAL", normal}, {"TEXCOORD_0", uv}}}, {"indices", indices}, {"material", 0}}})}}});
    doc["materials"] = json::array({{{"name", "FaceSkin"},
        {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}});
    doc["textures"] = json::array({{{"source", 0}, {"sampler", 0}}});
    doc["samplers"] = json::array({{{"magFilter", 9729}, {"minFilter", 9987}}});
    // The URI is percent-encoded, so the file it names has a space: "skin tone.png". The builder's
    // write functions do not create the image; a test that needs it must put it there.
    doc["images"] = json::array({{{"uri", "textures/skin%20tone.png"}, {"name", "skin tone"}}});
    doc["nodes"] = json::array({{{"name", "Face"}, {"mesh", 0}, {"scale", {2.0, 2.0, 2.0}}}});
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    return b;
}

// Two primitives index different halves of the same vertex accessors, and a third uses the
// positions alone without indices, so a change to the shared streams affects all three.
GltfBuilder shared_fixture()
{
    GltfBuilder b;
    const Grid grid = make_grid(8, 4);
    const int position = b.add_floats(grid.positions, "VEC3", 34962, true);
    const int normal = b.add_floats(grid.normals, "VEC3");
    std::vector<uint16_t> left;
    std::vector<uint16_t> right;
    for (size_t t = 0; t < grid.indices.size(); t += 3) {
        const float x = grid.positions[3 * grid.indices[t]];
        // A triangle is sorted by its first corner, which make_grid sets to the lower left corner
        // of the cell, so a cell is not split. Columns start at multiples of 0.125: those up to
        // 0.375 go left and those from 0.5 go right, 32 triangles each. Vertices at x = 0.5 are
        // used by both halves.
        std::vector<uint16_t>& side = x < 0.49f ? left : right;
        side.insert(side.end(), &grid.indices[t], &grid.indices[t + 3]);
    }
    const int left_indices = b.add_u16_indices(left);
    const int right_indices = b.add_u16_indices(right);
    json& doc = b.doc();
    json attributes = {{"POSITION", position}, {"NORMAL", normal}};
    doc["meshes"] = json::array({{{"name", "Halves"}, {"primitives", json::array({
        {{"attributes", attributes}, {"indices", left_indices}},
        {{"attributes", attributes}, {"indices", right_indices}},
        {{"attributes", {{"POSITION", position}}}, {"mode", 0}},
    })}}});
    doc["nodes"] = json::array({{{"name", "Halves"}, {"mesh", 0}}});
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    return b;
}

// Builds a tube along +y, with rings 0.5 apart, on a chain of three joints at y = 0, 1 and 2. The
// ring arrays are made first, then optionally expanded per corner, then altered by bad_joint and
// nan_weight, and stored last; the alterations must precede add_view, which copies the bytes.
GltfBuilder skinned_tube_fixture(const SkinnedTube& tube)
{
    GltfBuilder b;
    const float radius = 0.2f;
    std::vector<float> ring_positions;
    std::vector<uint8_t> ring_joints;
    std::vector<float> ring_weights;
    for (uint32_t r = 0; r < tube.rings; ++r) {
        const float y = 0.5f * float(r);
        // Rings lie at multiples of 0.5 and the thresholds halfway between, so no ring sits on
        // one. y = 0 and 0.5 follow joint 0, y = 1 is shared equally, and y = 1.5 and above follow
        // joint 1.
        const float bend = y < 0.75f ? 0.0f : (y < 1.25f ? 0.5f : 1.0f);
        for (uint32_t s = 0; s < tube.sides; ++s) {
            const float angle = 6.2831853f * float(s) / float(tube.sides);
            ring_positions.insert(ring_positions.end(), {radius * std::cos(angle), y, radius * std::sin(angle)});
            // Binds one vertex of the middle ring wholly to joint 2, which the other vertices of
            // this set do not name. With 5 rings it is on ring 2, at y = 1.
            if (tube.tip_vertex && r == tube.rings / 2 && s == 0) {
                ring_joints.insert(ring_joints.end(), {2, 0, 0, 0});
                ring_weights.insert(ring_weights.end(), {tube.weight_scale, 0.0f, 0.0f, 0.0f});
                continue;
            }
            // The two weights add up to weight_scale, so a scale other than 1 gives weights that
            // are not normalized.
            ring_joints.insert(ring_joints.end(), {0, 1, 0, 0});
            ring_weights.insert(ring_weights.end(),
                {(1.0f - bend) * tube.weight_scale, bend * tube.weight_scale, 0.0f, 0.0f});
        }
    }
    std::vector<uint32_t> corners;
    // Writing r + 1 < rings instead of r < rings - 1 keeps the unsigned subtraction from wrapping
    // when rings is 0.
    for (uint32_t r = 0; r + 1 < tube.rings; ++r)
        for (uint32_t s = 0; s < tube.sides; ++s) {
            const uint32_t a = r * tube.sides + s;
            // The modulo closes the tube without a duplicated seam: with 6 sides, side 5 of ring 0
            // connects back to vertex 0. The corner order makes the triangles face outward.
            const uint32_t next = r * tube.sides + (s + 1) % tube.sides;
            corners.insert(corners.end(), {a, a + tube.sides, next + tube.sides, a, next + tube.sides, next});
        }
    // Unshared: each corner its own copy of the ring vertex, in corner order.
    std::vector<float> positions;
    std::vector<uint8_t> joints;
    std::vector<float> weights;
    if (tube.shared_corners) {
        positions = ring_positions;
        joints = ring_joints;
        weights = ring_weights;
    } else {
        // Vertex k is then simply corner k, which is why no indices are written in this case. 5
        // rings of 6 sides give 30 shared vertices or 144 unshared ones.
        for (uint32_t corner : corners) {
            positions.insert(positions.end(), &ring_positions[3 * corner], &ring_positions[3 * corner + 3]);
            joints.insert(joints.end(), &ring_joints[4 * corner], &ring_joints[4 * corner + 4]);
            weights.insert(weights.end(), &ring_weights[4 * corner], &ring_weights[4 * corner + 4]);
        }
    }
    // Done after the expansion, so a single stored vertex is affected in either layout. A negative
    // bad_joint means no change.
    if (tube.bad_joint >= 0)
        joints[0] = uint8_t(tube.bad_joint);
    if (tube.nan_weight)
        weights[0] = std::numeric_limits<float>::quiet_NaN();
    const size_t n = positions.size() / 3;
    json attributes = {{"POSITION", b.add_floats(positions, "VEC3", 34962, true)},
        {"JOINTS_0", b.add_accessor(b.add_view(joints.data(), joints.size(), 34962), 0, 5121, "VEC4", n)},
        {"WEIGHTS_0", b.add_floats(weights, "VEC4")}};
    // Adds 0.05 of joint 2 to each vertex through a second set, so the total over both sets is
    // weight_scale + 0.05; a scale of 0.95 brings it to 1.
    if (tube.second_set) {
        std::vector<uint8_t> tip_joints;
        std::vector<float> tip_weights;
        for (size_t v = 0; v < n; ++v) {
            tip_joints.insert(tip_joints.end(), {2, 0, 0, 0});
            tip_weights.insert(tip_weights.end(), {0.05f, 0.0f, 0.0f, 0.0f});
        }
        attributes["JOINTS_1"] = b.add_accessor(b.add_view(tip_joints.data(), tip_joints.size(), 34962), 0, 5121, "VEC4", n);
        attributes["WEIGHTS_1"] = b.add_floats(tip_weights, "VEC4");
    }
    json primitive = {{"attributes", attributes}};
    if (tube.shared_corners && n <= 65536) {
        primitive["indices"] = b.add_u16_indices(std::vector<uint16_t>(corners.begin(), corners.end()));
    } else if (tube.shared_corners) { // a tube too big for 16-bit indices, for measuring
        const int view = b.add_view(corners.data(), corners.size() * 4, 34963);
        primitive["indices"] = b.add_accessor(view, 0, 5125, "SCALAR", corners.size());
    }
    // Undoes the joint heights 0, 1 and 2 but not the Armature's 0.5 along x. In the rest pose the
    // skin therefore places the tube at x = 0.5, where the mesh node's own translation also
    // points.
    const int inverse_binds = b.add_floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
        1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1,
        1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2, 0, 1}, "MAT4", 0);

    json& doc = b.doc();
    doc["meshes"] = json::array({{{"name", "Tube"}, {"primitives", json::array({primitive})}}});
    doc["nodes"] = json::array({
        {{"name", "TubeMesh"}, {"mesh", 0}, {"skin", 0}, {"translation", {0.5, 0.0, 0.0}}},
        {{"name", "Armature"}, {"children", {2}}, {"translation", {0.5, 0.0, 0.0}}},
        {{"name", "Root"}, {"children", {3}}},
        {{"name", "Bend"}, {"children", {4}}, {"translation", {0.0, 1.0, 0.0}}},
        {{"name", "Tip"}, {"translation", {0.0, 1.0, 0.0}}},
        {{"name", "Prop"}, {"translation", {2.0, 0.0, 0.0}}},
    });
    // Skin joints 0, 1 and 2 are nodes 2, 3 and 4. Node 5 hangs outside the skeleton and is listed
    // in the scene on its own.
    doc["skins"] = json::array({{{"inverseBindMatrices", inverse_binds}, {"joints", {2, 3, 4}}, {"skeleton", 1}}});
    doc["scenes"] = json::array({{{"nodes", {0, 1, 5}}}});
    doc["scene"] = 0;
    // With no bend keys the document gets no animations at all, so "Wave" is absent too.
    if (!tube.bend.empty()) {
        std::vector<float> times;
        std::vector<float> rotations;
        const bool cubic = tube.interpolation == "CUBICSPLINE";
        for (size_t k = 0; k < tube.bend.size(); ++k) {
            times.push_back(float(k));
            // A CUBICSPLINE key is an in-tangent, the value and an out-tangent, here with both
            // tangents zero. Three keys thus store 36 floats instead of 12, while the times stay
            // one per key, a second apart.
            if (cubic)
                rotations.insert(rotations.end(), {0, 0, 0, 0});
            rotations.insert(rotations.end(), tube.bend[k].begin(), tube.bend[k].end());
            if (cubic)
                rotations.insert(rotations.end(), {0, 0, 0, 0});
        }
        const int input = b.add_floats(times, "SCALAR", 0, true);
        const int output = b.add_floats(rotations, "VEC4", 0);
        // Moves the node outside the skeleton from its rest place (2, 0, 0) to (2, 1, 0) in 4
        // seconds. It is listed first, so "Bend" is animation 1, not 0.
        const int wave_input = b.add_floats({0.0f, 4.0f}, "SCALAR", 0, true);
        const int wave_output = b.add_floats({2, 0, 0, 2, 1, 0}, "VEC3", 0);
        doc["animations"] = json::array({
            {{"name", "Wave"}, {"samplers", json::array({{{"input", wave_input}, {"output", wave_output}}})},
                {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 5}, {"path", "translation"}}}}})}},
            {{"name", "Bend"},
                {"samplers", json::array({{{"input", input}, {"output", output}, {"interpolation", tube.interpolation}}})},
                {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 3}, {"path", "rotation"}}}}})}},
        });
    }
    return b;
}

namespace {

// One tube of a skinned fixture: rings of six vertices up +y at (x, y, 0),
// each ring's influences given by `ring_influences` (four joints, four weights).
struct TubeMesh {
    // Parallel arrays: three floats here, four joints and four weights per vertex. add_tube
    // extends them together, so the vertex count is positions.size() / 3.
    std::vector<float> positions;
    std::vector<uint8_t> joints;
    std::vector<float> weights;
    std::vector<uint16_t> indices;

    // Appends one open-ended tube and may be called repeatedly; tubes share no vertices. It needs
    // at least 2 rings, because rings - 1 is a divisor, and the running vertex count must fit the
    // 16-bit indices.
    void add_tube(float x, float bottom, float top, uint32_t rings, float radius,
        const std::function<void(float y, uint8_t* joints, float* weights)>& ring_influences)
    {
        const uint32_t sides = 6;
        // Taken before anything is appended, so this tube's indices start after the vertices of
        // the earlier ones.
        const uint32_t first = uint32_t(positions.size() / 3);
        for (uint32_t r = 0; r < rings; ++r) {
            const float y = bottom + (top - bottom) * float(r) / float(rings - 1);
            uint8_t ring_joints[4] = {0, 0, 0, 0};
            float ring_weights[4] = {0, 0, 0, 0};
            // Both arrays are zeroed for each ring, so the callback fills just the slots it uses.
            // Its result is copied to all six vertices of the ring.
            ring_influences(y, ring_joints, ring_weights);
            for (uint32_t s = 0; s < sides; ++s) {
                const float angle = 6.2831853f * float(s) / float(sides);
                positions.insert(positions.end(), {x + radius * std::cos(angle), y, radius * std::sin(angle)});
                joints.insert(joints.end(), ring_joints, ring_joints + 4);
                weights.insert(weights.end(), ring_weights, ring_weights + 4);
            }
        }
        for (uint32_t r = 0; r + 1 < rings; ++r)
            for (uint32_t s = 0; s < sides; ++s) {
                const uint32_t a = first + r * sides + s, next = first + r * sides + (s + 1) % sides;
                indices.insert(indices.end(), {uint16_t(a), uint16_t(a + sides), uint16_t(next + sides), uint16_t(a),
                    uint16_t(next + sides), uint16_t(next)});
            }
    }
};

} // namespace

// Joins one wide tube and three thin ones standing on its top ring height into a single primitive:
// 54 + 3 * 30 = 144 vertices. Weights blend across up to four joints, and each ring's weights add
// up to 1.
GltfBuilder skinned_hand_fixture()
{
    // The values are positions in the skin's joints list, as JOINTS_0 needs, not node numbers:
    // kHand is 1 and stands for node 3. Order here, in `at` and in the skin must agree.
    enum Joint : uint8_t { kRoot, kHand, kIndex, kMiddle, kThumb };
    TubeMesh mesh;
    mesh.add_tube(0.0f, 0.0f, 2.0f, 9, 0.35f, [](float y, uint8_t* j, float* w) {
        const uint8_t palm[4] = {kHand, kIndex, kMiddle, kThumb};
        // The nine rings are 0.25 apart, so each branch gets three: 0 to 0.5 follow the root, 0.75
        // to 1.25 are split evenly, and 1.5 to 2 use all four slots.
        if (y < 0.75f) {
            j[0] = kRoot, w[0] = 1.0f;
        } else if (y < 1.4f) {
            j[0] = kRoot, j[1] = kHand, w[0] = 0.5f, w[1] = 0.5f;
        } else {
            std::copy(palm, palm + 4, j);
            w[0] = 0.7f, w[1] = w[2] = w[3] = 0.1f;
        }
    });
    const float finger_x[3] = {-0.2f, 0.0f, 0.2f};
    const uint8_t finger[3] = {kIndex, kMiddle, kThumb};
    for (int f = 0; f < 3; ++f)
        mesh.add_tube(finger_x[f], 2.0f, 3.0f, 5, 0.08f, [&](float y, uint8_t* j, float* w) {
            j[0] = finger[f], j[1] = kHand, j[2] = finger[(f + 1) % 3];
            // Of the finger's rings at 2, 2.25, 2.5, 2.75 and 3, just the first is the base. There
            // kHand outweighs the finger, 0.5 to 0.4; further up the finger leads with 0.8. The
            // third slot names the next finger, wrapping from the last to the first.
            const bool base = y < 2.1f;
            w[0] = base ? 0.4f : 0.8f, w[1] = base ? 0.5f : 0.15f, w[2] = base ? 0.1f : 0.05f;
        });

    GltfBuilder b;
    const size_t n = mesh.positions.size() / 3;
    const json attributes = {{"POSITION", b.add_floats(mesh.positions, "VEC3", 34962, true)},
        {"JOINTS_0", b.add_accessor(b.add_view(mesh.joints.data(), mesh.joints.size(), 34962), 0, 5121, "VEC4", n)},
        {"WEIGHTS_0", b.add_floats(mesh.weights, "VEC4")}};
    const json primitive = {{"attributes", attributes}, {"indices", b.add_u16_indices(mesh.indices)}};
    // Joints at y = 0, 1, 2, 2, 2: each bind matrix a translation by -y (and -x).
    const float at[5][2] = {{0, 0}, {0, 1}, {-0.2f, 2}, {0, 2}, {0.2f, 2}};
    std::vector<float> binds;
    // Matrices are stored column by column, so the translation fills the last four values. It must
    // cancel the summed node translations: a finger at 1 above the hand, itself at 1, needs -2.
    for (const auto& joint : at)
        binds.insert(binds.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -joint[0], -joint[1], 0, 1});
    const int inverse_binds = b.add_floats(binds, "MAT4", 0);

    json& doc = b.doc();
    doc["meshes"] = json::array({{{"name", "Hand"}, {"primitives", json::array({primitive})}}});
    doc["nodes"] = json::array({
        {{"name", "HandMesh"}, {"mesh", 0}, {"skin", 0}},
        {{"name", "Armature"}, {"children", {2}}},
        {{"name", "Root"}, {"children", {3}}},
        {{"name", "Hand"}, {"children", {4, 5, 6}}, {"translation", {0.0, 1.0, 0.0}}},
        {{"name", "IndexFinger"}, {"translation", {-0.2, 1.0, 0.0}}},
        {{"name", "MiddleFinger"}, {"translation", {0.0, 1.0, 0.0}}},
        {{"name", "Thumb"}, {"translation", {0.2, 1.0, 0.0}}},
    });
    doc["skins"] = json::array({{{"inverseBindMatrices", inverse_binds}, {"joints", {2, 3, 4, 5, 6}}, {"skeleton", 1}}});
    doc["scenes"] = json::array({{{"nodes", {0, 1}}}});
    doc["scene"] = 0;
    return b;
}

} // namespace qova::testing
