// Writes the tests' fixture models into a folder, for runs of qova-lod-mesh
// outside the tests (scripts/compare_runs.sh compares two builds on them):
//   qova-lod-fixtures DIR
// The same build always writes the same bytes. DIR gets one subfolder per
// model (a model with the side files it reads) and tree/, a small asset
// folder for folder runs.
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "obj_text.h"
#include "synthetic_mesh.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qova::testing::GltfBuilder;

// The texture URI the glTF fixtures use: a subfolder and an escaped space.
constexpr const char* kTextureUri = "textures/skin%20tone.png";
constexpr const char* kTextureFile = "textures/skin tone.png";

bool make_folder(const fs::path& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        std::fprintf(stderr, "qova-lod-fixtures: cannot make %s: %s\n", path.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

bool write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    if (!make_folder(path.parent_path()))
        return false;
    if (!qova::testing::write_file(path.string(), bytes.data(), bytes.size())) {
        std::fprintf(stderr, "qova-lod-fixtures: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool write_text(const fs::path& path, const std::string& text)
{
    return write_bytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// The builders write through the same helper but do not say which file
// failed; checking the result here gives the one line.
bool wrote(const std::string& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        std::fprintf(stderr, "qova-lod-fixtures: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// A capsule as OBJ text, `copies` of it side by side as objects part0, part1, ...
std::string capsule_obj(uint32_t segments, uint32_t rings, const std::string& header, int copies)
{
    const qova::LodMesh mesh = qova::make_capsule_mesh(segments, rings, 5);
    std::ostringstream obj;
    obj << header;
    for (int copy = 0; copy < copies; ++copy) {
        const std::string name = "part" + std::to_string(copy);
        qova::testing::append_obj(obj, mesh, copies > 1 ? name.c_str() : nullptr, 3.0f * float(copy),
            1 + uint32_t(copy) * mesh.vertex_count());
    }
    return obj.str();
}

// Every triangle of a capsule three times, rotated: the tool drops the repeats.
std::string tripled_obj()
{
    const qova::LodMesh tripled = qova::with_triangles_tripled(qova::make_capsule_mesh(12, 10, 5));
    std::ostringstream obj;
    qova::testing::append_obj(obj, tripled, "tripled", 0.0f, 1);
    return obj.str();
}

// The skinned fixture with its material's base colour read from a texture in
// a subfolder, so that one model carries a skin, a morph target, an animation
// and a side file.
GltfBuilder textured_skinned_fixture()
{
    GltfBuilder fixture = qova::testing::skinned_fixture();
    nlohmann::json& doc = fixture.doc();
    doc["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"] = {{"index", 0}};
    doc["textures"] = nlohmann::json::array({{{"source", 0}}});
    doc["images"] = nlohmann::json::array({{{"uri", kTextureUri}}});
    return fixture;
}

bool write_gltf_models(const fs::path& dir)
{
    const std::vector<unsigned char> png = qova::testing::tiny_png();
    const fs::path skinned = dir / "skinned", textured = dir / "textured", glb = dir / "glb", shared = dir / "shared";
    for (const fs::path& folder : {skinned, textured, glb, shared})
        if (!make_folder(folder))
            return false;
    return write_bytes(skinned / kTextureFile, png) &&
        wrote(textured_skinned_fixture().write_gltf(skinned.string(), "skinned.gltf", "skinned.bin")) &&
        write_bytes(textured / kTextureFile, png) &&
        wrote(qova::testing::textured_fixture().write_gltf(textured.string(), "face.gltf", "mesh.bin")) &&
        wrote(qova::testing::skinned_fixture().write_glb(glb.string(), "skinned.glb")) &&
        wrote(qova::testing::shared_fixture().write_gltf(shared.string(), "halves.gltf", "halves.bin"));
}

bool write_obj_models(const fs::path& dir)
{
    return write_text(dir / "obj/model.mtl", "newmtl skin\nKd 1 1 1\nmap_Kd skin.png\n") &&
        write_bytes(dir / "obj/skin.png", qova::testing::tiny_png()) &&
        write_text(dir / "obj/model.obj", capsule_obj(16, 8, "mtllib model.mtl\nusemtl skin\n", 1)) &&
        write_text(dir / "duplicates/tripled.obj", tripled_obj()) &&
        write_text(dir / "multi/parts.obj", capsule_obj(12, 6, "", 3));
}

// Inputs the tool refuses with one line: a glTF 1.0 document, a GLB cut
// short, a PLY whose vertices are shorter than its header says.
bool write_broken_models(const fs::path& dir)
{
    GltfBuilder old = qova::testing::shared_fixture();
    old.doc()["asset"]["version"] = "1.0";
    std::vector<unsigned char> cut;
    const fs::path whole = dir / "broken/whole.glb";
    if (!make_folder(dir / "broken") || !wrote(old.write_gltf((dir / "broken").string(), "old.gltf", "old.bin")) ||
        !wrote(qova::testing::shared_fixture().write_glb((dir / "broken").string(), "whole.glb")) ||
        !qova::testing::read_file(whole.string(), cut)) {
        std::fprintf(stderr, "qova-lod-fixtures: cannot write the broken models\n");
        return false;
    }
    cut.resize(40);
    std::error_code error;
    fs::remove(whole, error);
    return !error && write_bytes(dir / "broken/cut.glb", cut) &&
        write_text(dir / "broken/short.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nend_header\n1 2\n");
}

// A folder for folder runs: models at two depths (OBJ with its material and
// texture, glTF with its buffer and texture, GLB), files that are no model,
// and one broken model that fails alone.
bool write_tree(const fs::path& dir)
{
    const fs::path tree = dir / "tree";
    const std::vector<unsigned char> png = qova::testing::tiny_png();
    const fs::path face = tree / "characters/face";
    if (!write_text(tree / "hero.obj", capsule_obj(24, 12, "", 2)) ||
        !write_text(tree / "props/crate.obj", capsule_obj(16, 8, "mtllib crate.mtl\nusemtl wood\n", 1)) ||
        !write_text(tree / "props/crate.mtl", "newmtl wood\nKd 1 1 1\nmap_Kd textures/wood.png\n") ||
        !write_bytes(tree / "props/textures/wood.png", png) || !write_text(tree / "notes.txt", "not a model\n") ||
        !write_text(tree / "broken.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nend_header\n1 2\n") ||
        !write_bytes(face / kTextureFile, png))
        return false;
    return wrote(qova::testing::textured_fixture().write_gltf(face.string(), "face.gltf", "mesh.bin")) &&
        wrote(qova::testing::skinned_fixture().write_glb((tree / "characters").string(), "skinned.glb"));
}

} // namespace

int main(int argc, char** argv)
{
    // An option is not a folder: "--help" once made one named so.
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: qova-lod-fixtures DIR\n");
        return argc == 2 && std::string(argv[1]) == "--help" ? 0 : 1;
    }
    const fs::path dir = argv[1];
    if (!make_folder(dir))
        return 1;
    if (!write_gltf_models(dir) || !write_obj_models(dir) || !write_broken_models(dir) || !write_tree(dir))
        return 1;
    return 0;
}
