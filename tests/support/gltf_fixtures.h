// Small glTF files the tests write themselves: JSON built with nlohmann, one
// binary buffer, and the few shapes the glTF path must carry through (skins,
// morph targets, animations, textures beside the file, shared accessors,
// primitives that are not triangle lists).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qova::testing {

// Builds one glTF document and its binary buffer.
class GltfBuilder {
public:
    GltfBuilder();

    // Appends `bytes` as a buffer view (4-byte aligned); returns its index.
    int add_view(const void* bytes, size_t size, int target = 0, size_t stride = 0);
    // An accessor over a view; min and max are taken from the data when asked.
    int add_accessor(int view, size_t byte_offset, int component_type, const char* type, size_t count,
        bool normalized = false, bool with_min_max = false);
    // A tightly packed view plus its accessor.
    int add_floats(const std::vector<float>& values, const char* type, int target = 34962, bool with_min_max = false);
    int add_u16_indices(const std::vector<uint16_t>& indices);

    nlohmann::json& doc() { return json_; }
    const nlohmann::json& doc() const { return json_; }
    std::vector<unsigned char>& buffer() { return buffer_; }

    // Writes `dir/name` (.gltf with `buffer_uri` beside it unless it is a data
    // URI, or .glb with the buffer inside). Returns the model's path.
    std::string write_gltf(const std::string& dir, const std::string& name, const std::string& buffer_uri) const;
    std::string write_glb(const std::string& dir, const std::string& name) const;

private:
    nlohmann::json json_;
    std::vector<unsigned char> buffer_;
};

// A grid of (columns+1) x (rows+1) vertices over [0,1]x[0,1] with a gentle
// bump, two triangles per cell.
struct Grid {
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<float> uvs;
    std::vector<uint16_t> indices;
    uint32_t columns = 0;
    uint32_t rows = 0;
};
Grid make_grid(uint32_t columns, uint32_t rows);

// A 2x2 RGBA PNG.
std::vector<unsigned char> tiny_png();

// Skinned grid with two joints (the second moves only the top rows), a sparse
// morph target, an animation of the second joint, a material with an
// extension and extras, a camera with an infinite projection, and names on
// everything.
// Streams: POSITION and NORMAL interleaved (byteStride 24), TEXCOORD_0 as
// normalized unsigned shorts, TEXCOORD_1 as normalized unsigned bytes (2-byte
// elements, so the view has a stride of 4), JOINTS_0 as bytes, WEIGHTS_0 floats.
GltfBuilder skinned_fixture();

// A textured grid: baseColorTexture from "textures/skin%20tone.png" (a
// subfolder and an escaped space), buffer in "mesh.bin".
GltfBuilder textured_fixture();

// One mesh with three primitives over the same POSITION and NORMAL
// accessors: the grid's left half and right half as triangles, and all its
// vertices as points.
GltfBuilder shared_fixture();

// A skinned tube along +y, posed by a chain of three joints: "Root" at
// y = 0, "Bend" at y = 1 and "Tip" at y = 2, under an "Armature" node at
// x = 0.5, where the mesh's node is too (so the bind matrices are
// translations by -y of each joint and a bind pose gives back the positions).
// Rings of `sides` vertices at y = 0, 0.5, ... of radius 0.2: those below
// y = 0.75 follow Root, the ring at y = 1 Root and Bend half each, those
// above Bend.
struct SkinnedTube {
    uint32_t rings = 5;
    uint32_t sides = 6;
    bool shared_corners = true; // false: three vertices of its own per triangle
    float weight_scale = 1.0f;  // the stored weights times this
    bool second_set = false;    // JOINTS_1/WEIGHTS_1: Tip at 0.05 on every vertex
    int bad_joint = -1;         // when set: vertex 0's first joint index as stored
    bool nan_weight = false;    // vertex 0's first weight not a number
    bool tip_vertex = false;    // one vertex halfway up follows Tip alone (a joint with one vertex)
    // Bend's rotation (x, y, z, w) at t = 0, 1, ... in animation "Bend" (the
    // second animation; the first, "Wave", moves a node outside the skin).
    // CUBICSPLINE keys get zero tangents. Empty: the file has no animations.
    std::vector<std::vector<float>> bend;
    std::string interpolation = "LINEAR";
};
GltfBuilder skinned_tube_fixture(const SkinnedTube& tube);

// A hand: a palm tube up +y from 0 to 2 and three finger tubes from 2 to 3
// (at x = -0.2, 0 and 0.2), skinned to "Root" (y = 0), "Hand" (y = 1) and its
// children "IndexFinger", "MiddleFinger" and "Thumb" (y = 2), in that order
// in the skin; no animation. The palm's top rings weigh on Hand and all
// three fingers (four influences), each finger's rings on its finger, Hand
// and its neighbour (three).
GltfBuilder skinned_hand_fixture();

} // namespace qova::testing
