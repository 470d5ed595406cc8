// qova-lod-mesh on glTF and GLB from the outside: the tests' own fixtures in,
// files the Khronos validator accepts out, with skins, animations, morph
// targets and textures carried through.
#include "child_process.h"
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "tool_runs.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using qova::testing::ScratchDir;
using qova::testing::expect_valid_against;
using qova::testing::load_ok;
using qova::testing::names_in;
using qova::testing::run_tool;
using qova::testing::snapshot;

// Adds up the triangles of the meshes stored in the file, not of what the scene draws: a mesh is
// counted once however many nodes use it. In a file holding a chain of levels the sum would cover
// the meshes of all levels, so the tests here call it on single-level outputs.
size_t triangles_of(const tinygltf::Model& model)
{
    size_t n = 0;
    for (size_t mesh = 0; mesh < model.meshes.size(); ++mesh)
        n += qova::testing::mesh_triangles(model, int(mesh));
    return n;
}

// The skinned, morphed, animated fixture at three ratios: each LOD reaches its
// share, stores only the vertices it uses, and keeps the skin, the animation
// and the morph target.
TEST(GltfTool, SkinnedMorphedAnimatedModelAtThreeRatios)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_fixture().write_gltf(scratch.path(), "body.gltf", "body.bin");
    const tinygltf::Model in = load_ok(input);
    const size_t in_vertices = qova::testing::stored_vertices(in, in.meshes[0].primitives[0]);
    // Starts at the input's count, so the first level must already store fewer vertices than the
    // model, and each later one fewer than the level before. This relies on the ratios below
    // running from large to small.
    size_t last = in_vertices;
    // The ratios stay strings because the same text serves as the tool's argument, as part of the
    // output's name and, through std::stod, as the number the bounds are worked from.
    for (const char* ratio : {"0.5", "0.25", "0.1"}) {
        SCOPED_TRACE(ratio);
        const std::string output = scratch.path() + "/lod_" + ratio + ".gltf";
        const qova::ChildResult run = run_tool({"--ratio", ratio, input, output});
        // An ASSERT inside the loop leaves the whole test, so a failed run at 0.5 also means that
        // 0.25 and 0.1 are not tried.
        ASSERT_EQ(run.exit_status, 0) << run.err;
        expect_valid_against(input, output);

        const tinygltf::Model out = load_ok(output);
        const tinygltf::Primitive& primitive = out.meshes.at(0).primitives.at(0);
        const size_t triangles = triangles_of(out);
        // The fixture has 200 triangles. At 0.25 the share is 50, so 40 to 51 pass; at 0.1 it is
        // 20, so 16 to 21 pass. The one extra allows for a simplifier that ends a triangle above
        // its target.
        EXPECT_LE(double(triangles), std::stod(ratio) * 200.0 + 1.0);
        EXPECT_GE(double(triangles), std::stod(ratio) * 200.0 * 0.8);
        const size_t vertices = qova::testing::stored_vertices(out, primitive);
        EXPECT_LT(vertices, last);
        last = vertices;
        // These comparisons cover the accessor and node numbers inside skins and animations as
        // well as their names. The tool therefore has to keep the input's numbering: an output
        // with the same data under renumbered accessors or nodes would fail here.
        EXPECT_EQ(out.skins, in.skins);
        EXPECT_EQ(out.animations, in.animations);
        EXPECT_EQ(out.materials, in.materials);
        EXPECT_EQ(primitive.targets.size(), 1u);
        EXPECT_EQ(primitive.attributes.size(), in.meshes[0].primitives[0].attributes.size());
        std::printf("skinned fixture at %s: triangles 200 -> %zu, vertices %zu -> %zu\n", ratio, triangles,
            in_vertices, vertices);
    }
}

// A textured model written to another folder carries its texture beside the
// output; as GLB, inside it, with nothing else written. The input's folder is
// left exactly as it was.
TEST(GltfTool, TexturedModelToAnotherFolderAsGltfAndGlb)
{
    ScratchDir scratch;
    const std::string in_dir = scratch.path() + "/in";
    fs::create_directories(in_dir + "/textures");
    const std::vector<unsigned char> png = qova::testing::tiny_png();
    // The space in the file name is deliberate input: the copy beside the output is looked for
    // below under the same literal name, so a percent-encoded name on disk would fail.
    ASSERT_TRUE(qova::testing::write_file(in_dir + "/textures/skin tone.png", png.data(), png.size()));
    const std::string input = qova::testing::textured_fixture().write_gltf(in_dir, "face.gltf", "mesh.bin");
    // Taken once the input is complete and before the first run. It is compared after both runs,
    // so a change made by either the glTF or the GLB run shows up.
    const auto before = snapshot(in_dir);

    const std::string gltf_dir = scratch.path() + "/gltf";
    const std::string glb_dir = scratch.path() + "/glb";
    fs::create_directories(gltf_dir);
    fs::create_directories(glb_dir);
    const qova::ChildResult as_gltf = run_tool({"--ratio", "0.25", input, gltf_dir + "/face_lod.gltf"});
    ASSERT_EQ(as_gltf.exit_status, 0) << as_gltf.err;
    const qova::ChildResult as_glb = run_tool({"--ratio", "0.25", input, glb_dir + "/face_lod.glb"});
    ASSERT_EQ(as_glb.exit_status, 0) << as_glb.err;
    EXPECT_EQ(snapshot(in_dir), before);

    expect_valid_against(input, gltf_dir + "/face_lod.gltf");
    // The listing includes folders as well as files, by path relative to the folder, which is why
    // "textures" stands on its own. Comparing the exact set also catches a stray temporary file.
    EXPECT_EQ(names_in(gltf_dir), (std::set<std::string>{"face_lod.gltf", "face_lod.bin", "textures", "textures/skin tone.png"}));
    std::vector<unsigned char> beside;
    ASSERT_TRUE(qova::testing::read_file(gltf_dir + "/textures/skin tone.png", beside));
    // The texture must arrive byte for byte; one decoded and encoded again would fail even if its
    // pixels were equal.
    EXPECT_EQ(beside, png);

    expect_valid_against(input, glb_dir + "/face_lod.glb");
    EXPECT_EQ(names_in(glb_dir), std::set<std::string>{"face_lod.glb"});
    const tinygltf::Model glb = load_ok(glb_dir + "/face_lod.glb");
    ASSERT_EQ(glb.images.size(), 1u);
    // The comparison is with the bytes of the PNG file, not with pixels, so it depends on load_ok
    // leaving embedded images undecoded.
    EXPECT_EQ(glb.images[0].image, png);
    // The lower bound of 25 is about four fifths of the 32 asked for, the same slack as in the
    // skinned test.
    EXPECT_LE(triangles_of(glb), 32u); // a quarter of 128, or a little under
    EXPECT_GE(triangles_of(glb), 25u);
}

// GLB in, GLB out, for the skinned fixture.
TEST(GltfTool, SkinnedGlbToGlb)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_fixture().write_glb(scratch.path(), "body.glb");
    const std::string output = scratch.path() + "/out/body_lod.glb";
    // The output gets a folder of its own, made before the run, so that the listing at the end
    // holds what the tool wrote and not the input.
    fs::create_directories(scratch.path() + "/out");
    const qova::ChildResult run = run_tool({"--ratio", "0.25", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    expect_valid_against(input, output);
    const tinygltf::Model in = load_ok(input);
    const tinygltf::Model out = load_ok(output);
    // A quarter of 200 is 50, here with no extra triangle allowed above it; 40 is four fifths of
    // that.
    EXPECT_LE(triangles_of(out), 50u);
    EXPECT_GE(triangles_of(out), 40u);
    EXPECT_EQ(out.skins, in.skins);
    EXPECT_EQ(out.animations, in.animations);
    EXPECT_EQ(names_in(scratch.path() + "/out"), std::set<std::string>{"body_lod.glb"});
}

// A buffer that leaves the model's folder: one line, nothing written.
TEST(GltfTool, BufferOutsideTheFolderIsOneLineAndNothingWritten)
{
    ScratchDir scratch;
    fs::create_directories(scratch.path() + "/model");
    qova::testing::GltfBuilder fixture = qova::testing::shared_fixture();
    const std::vector<unsigned char>& bin = fixture.buffer();
    // The file outside the folder really exists and its size agrees with the byteLength given
    // below. The run can therefore fail only over where the URI points, not over a missing or
    // short buffer.
    ASSERT_TRUE(qova::testing::write_file(scratch.path() + "/secret.bin", bin.data(), bin.size()));
    // This is a copy of the fixture's document, so replacing its buffers leaves the builder
    // untouched. The text is written by hand below instead of through write_gltf, which takes a
    // buffer name and would set its own URI.
    nlohmann::json doc = fixture.doc();
    doc["buffers"] = nlohmann::json::array({{{"byteLength", bin.size()}, {"uri", "../secret.bin"}}});
    const std::string text = doc.dump();
    const std::string input = scratch.path() + "/model/halves.gltf";
    ASSERT_TRUE(qova::testing::write_file(input, text.data(), text.size()));
    // Covers the whole scratch folder, the model's folder and the one above it, so an output or
    // leftover in either place is noticed.
    const auto before = snapshot(scratch.path());

    const qova::ChildResult run = run_tool({input, scratch.path() + "/model/halves_lod.gltf"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("buffer 0's URI \"../secret.bin\" leaves the model's folder"), std::string::npos) << run.err;
    // Exactly one newline means one complete line: a second message fails, and so does a line
    // without its end.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(snapshot(scratch.path()), before);
}

// glTF 1.0, which the glTF reader does not take, reaches a GLB through assimp:
// an 8 x 8 grid of quads as a 1.0 document, halved, and the GLB valid.
TEST(GltfTool, Gltf1InputIsWrittenAsGltf2)
{
    // Counts vertices along a side, not quads: 9 x 9 = 81 vertices make 8 x 8 = 64 quads, hence
    // 128 triangles and 384 indices.
    constexpr uint16_t kSide = 9;
    std::vector<unsigned char> bin;
    for (uint16_t y = 0; y < kSide; ++y)
        for (uint16_t x = 0; x < kSide; ++x) {
            const float p[3] = {float(x), float(y), 0.0f};
            bin.insert(bin.end(), reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(p) + 12);
        }
    // The indices follow the positions in the same buffer, so this is also their byte offset: 81
    // vertices of 12 bytes give 972, a multiple of 2 as 16-bit indices need.
    const size_t positions_bytes = bin.size();
    size_t index_count = 0;
    for (uint16_t y = 0; y + 1 < kSide; ++y)
        for (uint16_t x = 0; x + 1 < kSide; ++x) {
            // The corners are a, its right neighbour b, c one row up and d diagonally across. The
            // first quad has 0, 1, 9 and 10 and gives triangles 0 1 10 and 0 10 9, both
            // counterclockwise seen from +z. The casts are needed because uint16_t arithmetic
            // yields int.
            const uint16_t a = uint16_t(y * kSide + x), b = uint16_t(a + 1), c = uint16_t(a + kSide), d = uint16_t(c + 1);
            for (uint16_t i : {a, b, d, a, d, c}) {
                // Low byte first, since glTF buffers are little-endian; index 80 is stored as 80,
                // 0.
                bin.push_back(uint8_t(i & 0xff));
                bin.push_back(uint8_t(i >> 8));
                ++index_count;
            }
        }
    // In glTF 1.0 the collections are objects keyed by name and refer to each other by those
    // names, where 2.0 uses arrays and numbers. In these nested braces, a list made only of pairs
    // that begin with a string becomes a JSON object and other lists become arrays, so one brace
    // more or less changes the document.
    const nlohmann::json doc = {
        {"asset", {{"version", "1.0"}}},
        {"buffers", {{"grid", {{"uri", "grid.bin"}, {"byteLength", bin.size()}}}}},
        {"bufferViews",
            {{"positions", {{"buffer", "grid"}, {"byteOffset", 0}, {"byteLength", positions_bytes}, {"target", 34962}}},
                {"indices", {{"buffer", "grid"}, {"byteOffset", positions_bytes},
                                {"byteLength", bin.size() - positions_bytes}, {"target", 34963}}}}},
        {"accessors",
            {{"position", {{"bufferView", "positions"}, {"byteOffset", 0}, {"componentType", 5126},
                              {"count", kSide * kSide}, {"type", "VEC3"}, {"min", {0, 0, 0}},
                              {"max", {kSide - 1, kSide - 1, 0}}}},
                {"index", {{"bufferView", "indices"}, {"byteOffset", 0}, {"componentType", 5123},
                              {"count", index_count}, {"type", "SCALAR"}}}}},
        {"materials", {{"grey", {{"values", nlohmann::json::object()}}}}},
        {"meshes", {{"grid", {{"primitives", {{{"attributes", {{"POSITION", "position"}}}, {"indices", "index"},
                                                  {"material", "grey"}, {"mode", 4}}}}}}}},
        {"nodes", {{"root", {{"meshes", {"grid"}}}}}},
        {"scenes", {{"main", {{"nodes", {"root"}}}}}},
        {"scene", "main"},
    };
    ScratchDir scratch;
    const std::string text = doc.dump();
    ASSERT_TRUE(qova::testing::write_file(scratch.path() + "/grid.bin", bin.data(), bin.size()));
    ASSERT_TRUE(qova::testing::write_file(scratch.path() + "/grid.gltf", text.data(), text.size()));

    const std::string output = scratch.path() + "/grid_lod.glb";
    const qova::ChildResult run = run_tool({"--ratio", "0.5", scratch.path() + "/grid.gltf", output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const tinygltf::Model lod = load_ok(output);
    // 384 indices are 128 triangles, and half is 64. The grid is flat, so nothing about its shape
    // should hold the simplifier back and the count is expected exactly.
    EXPECT_EQ(triangles_of(lod), index_count / 3 / 2);
    const qova::testing::ValidatorReport report = qova::testing::validate_gltf(output);
    // An empty error list says something only once the validator has run, so that is required
    // first. The message on the next check calls front() only when the check fails, which is when
    // the list has an entry.
    ASSERT_TRUE(report.ran) << report.problem;
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
}

// glTF lets a skin leave out inverseBindMatrices (each joint's is then the
// identity); assimp's glTF reader needs them. Sent to another format, such a
// model is written with its skin, not a crash.
TEST(GltfTool, SkinWithoutInverseBindMatricesGoesToEveryOtherFormat)
{
    ScratchDir scratch;
    qova::testing::GltfBuilder fixture = qova::testing::skinned_fixture();
    // Only the skin's reference goes; the accessor it named stays in the document. Editing the
    // builder itself makes both the .gltf and the .glb written from it lack the property.
    fixture.doc()["skins"][0].erase("inverseBindMatrices");
    for (const bool glb : {false, true}) {
        const std::string input = glb ? fixture.write_glb(scratch.path(), "rig.glb")
                                      : fixture.write_gltf(scratch.path(), "rig.gltf", "rig.bin");
        for (const char* extension : {"obj", "fbx", "dae"}) {
            SCOPED_TRACE(input + " to ." + extension);
            const std::string output = scratch.path() + "/lod." + extension;
            const qova::ChildResult run = run_tool({"--ratio", "0.5", input, output});
            ASSERT_EQ(run.exit_status, 0) << run.err;
            EXPECT_TRUE(fs::is_regular_file(output));
            const std::string printed = qova::testing::stdout_of(run);
            // Half the triangles, give or take the one the library may take beyond the target.
            const size_t at = printed.find("200 -> ");
            // The count after simplification is read from the tool's own summary: the text sought
            // is 7 characters long, and atoi then stops at the first character that is not a
            // digit, so "200 -> 99 triangles" gives 99.
            ASSERT_NE(at, std::string::npos) << printed;
            const int after = std::atoi(printed.c_str() + at + 7);
            EXPECT_TRUE(after >= 98 && after <= 100) << printed;
            // FBX and COLLADA hold bones: the skin reached the writer.
            if (std::string(extension) != "obj") {
                EXPECT_EQ(printed.find("keeps no bones"), std::string::npos) << printed;
            }
            if (std::string(extension) != "dae")
                continue;
            // Each joint's bind matrix is the identity glTF means.
            Assimp::Importer importer;
            // Flags of 0 ask for no post-processing, so the bones are seen as the file gives them.
            // The importer owns the scene, which must not be used after it is gone.
            const aiScene* scene = importer.ReadFile(output, 0);
            ASSERT_NE(scene, nullptr) << importer.GetErrorString();
            // Counted because the loop over bones would pass without checking anything if the file
            // had none.
            size_t bones = 0;
            for (unsigned m = 0; m < scene->mNumMeshes; ++m)
                for (unsigned b = 0; b < scene->mMeshes[m]->mNumBones; ++b, ++bones)
                    EXPECT_TRUE(scene->mMeshes[m]->mBones[b]->mOffsetMatrix.Equal(aiMatrix4x4(), 1e-5f))
                        << scene->mMeshes[m]->mBones[b]->mName.C_Str();
            EXPECT_GT(bones, 0u);
        }
    }
}

// A clip longer than assimp's COLLADA reader reads back quickly: the .dae
// holds every key with its value, and no note says the animation was lost.
TEST(GltfTool, LongClipToColladaKeepsEveryKey)
{
    ScratchDir scratch;
    constexpr unsigned kKeys = 3000;
    qova::testing::GltfBuilder clip;
    const int positions = clip.add_floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 34962, true);
    const int indices = clip.add_u16_indices({0, 1, 2});
    // Each key has a value of its own: x grows steadily while y climbs in steps of 0.01 and drops
    // back every seventh key. Key 1500 is (1.5, 0.02, 0), since 1500 % 7 is 2. The sawtooth means
    // that keys dropped and filled in by interpolation would not give the same y.
    std::vector<float> times, moves;
    for (unsigned k = 0; k < kKeys; ++k) {
        times.push_back(float(k) / 30.0f);
        moves.insert(moves.end(), {0.001f * float(k), 0.01f * float(k % 7), 0.0f});
    }
    const int time_accessor = clip.add_floats(times, "SCALAR", 0, true);
    const int move_accessor = clip.add_floats(moves, "VEC3", 0);
    // The rotation has just two keys, at the clip's first and last times, against 3000 for the
    // translation. Both samplers drive the same node, so the writer has to bring two different
    // sets of times together.
    const int turn_times = clip.add_floats({0.0f, times.back()}, "SCALAR", 0, true);
    // Quaternions in glTF's x, y, z, w order: no turn, then 90 degrees about y.
    const int turns = clip.add_floats({0, 0, 0, 1, 0, 0.7071068f, 0, 0.7071068f}, "VEC4", 0);
    nlohmann::json& doc = clip.doc();
    doc["scene"] = 0;
    doc["scenes"] = {{{"nodes", {0}}}};
    doc["nodes"] = {{{"name", "mover"}, {"mesh", 0}}};
    doc["meshes"] = {{{"name", "tri"}, {"primitives", {{{"attributes", {{"POSITION", positions}}}, {"indices", indices}}}}}};
    doc["animations"] = {{{"name", "walk"},
        {"samplers", {{{"input", time_accessor}, {"output", move_accessor}}, {{"input", turn_times}, {"output", turns}}}},
        {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}},
                         {{"sampler", 1}, {"target", {{"node", 0}, {"path", "rotation"}}}}}}}};
    const std::string input = clip.write_gltf(scratch.path(), "clip.gltf", "clip.bin");
    const std::string output = scratch.path() + "/clip.dae";

    const qova::ChildResult run = run_tool({input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // Searches for the bare word, so nothing the tool prints by name may contain it; the node,
    // mesh, clip and files are named accordingly.
    EXPECT_EQ(qova::testing::stdout_of(run).find("animation"), std::string::npos) << qova::testing::stdout_of(run);

    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(output, 0);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    ASSERT_EQ(scene->mNumAnimations, 1u);
    // Translation and rotation are two channels in glTF but belong to one node, and assimp holds a
    // node's keys together in one channel.
    ASSERT_EQ(scene->mAnimations[0]->mNumChannels, 1u);
    const aiNodeAnim& channel = *scene->mAnimations[0]->mChannels[0];
    ASSERT_EQ(channel.mNumPositionKeys, kKeys);
    for (unsigned k : {0u, 1u, 1500u, kKeys - 1}) {
        EXPECT_NEAR(channel.mPositionKeys[k].mValue.x, 0.001f * float(k), 1e-4f) << k;
        EXPECT_NEAR(channel.mPositionKeys[k].mValue.y, 0.01f * float(k % 7), 1e-4f) << k;
    }
    // Halfway through the quarter turn about y, sampled between its two keys: 45 degrees.
    const aiQuaternion half = channel.mRotationKeys[kKeys / 2].mValue;
    // A quaternion's y for a turn about y is the sine of half the angle, so 45 degrees gives
    // sin(22.5 degrees), about 0.3827. Key 1500 of 0 to 2999 lies a hair past the middle, which
    // the tolerance covers. The absolute value is taken because a quaternion and its negative are
    // the same rotation.
    EXPECT_NEAR(std::fabs(half.y), std::sin(M_PI / 8), 2e-3) << half.w;
}

// A thin pole the simplifier would leave no triangle of at 25%, as a second
// primitive of the body's mesh and as a mesh of its own (the flag).
qova::testing::GltfBuilder body_pole_and_flag()
{
    const qova::testing::Grid grid = qova::testing::make_grid(16, 16);
    qova::testing::GltfBuilder b;
    const int body_positions = b.add_floats(grid.positions, "VEC3", 34962, true);
    const int body_indices = b.add_u16_indices(grid.indices);
    // A three-sided prism without caps, 1 high and about 0.02 across: corners 0 to 2 at the
    // bottom, 3 to 5 above them in the same order.
    std::vector<float> prism;
    for (float y : {0.0f, 1.0f})
        prism.insert(prism.end(), {1.2f, y, 0.0f, 1.22f, y, 0.0f, 1.21f, y, 0.016f});
    std::vector<uint16_t> sides;
    // Each side is two triangles between corner k and the next one round, the top corner being the
    // bottom one plus 3. For k = 2 the next is 0, giving 2 0 3 and 2 3 5; the three sides make the
    // 6 triangles the test counts on.
    for (uint16_t k = 0; k < 3; ++k) {
        const uint16_t a = k, c = uint16_t((k + 1) % 3);
        sides.insert(sides.end(), {a, c, uint16_t(c + 3), a, uint16_t(c + 3), uint16_t(a + 3)});
    }
    const int pole_positions = b.add_floats(prism, "VEC3", 34962, true);
    const int pole_indices = b.add_u16_indices(sides);
    // Moves the same prism by 0.5 along all three axes to make the flag, so it has to come after
    // the pole's positions have been added.
    for (float& v : prism)
        v += 0.5f;
    const int flag_positions = b.add_floats(prism, "VEC3", 34962, true);
    const int flag_indices = b.add_u16_indices(sides);
    auto primitive = [](int positions, int indices) {
        nlohmann::json p;
        p["attributes"]["POSITION"] = positions;
        p["indices"] = indices;
        return p;
    };
    // The order matters to the test below: mesh 0 is the body with the grid as primitive 0 and the
    // pole as primitive 1, mesh 1 is the flag, and nodes 0 and 1 draw the meshes of the same
    // number.
    b.doc()["meshes"] = nlohmann::json::array(
        {{{"name", "body"}, {"primitives", {primitive(body_positions, body_indices), primitive(pole_positions, pole_indices)}}},
            {{"name", "flag"}, {"primitives", {primitive(flag_positions, flag_indices)}}}});
    b.doc()["nodes"] = nlohmann::json::array({{{"mesh", 0}, {"name", "body"}}, {{"mesh", 1}, {"name", "flag"}}});
    b.doc()["scenes"] = nlohmann::json::array({{{"nodes", {0, 1}}}});
    b.doc()["scene"] = 0;
    return b;
}

// --drop-vanishing: a part that would vanish is left out of that level
// instead of keeping the one before: its primitive leaves the mesh, and a
// mesh with no other part is drawn by no node of the level. The files
// validate, in each layout.
TEST(GltfTool, DropVanishingLeavesThePartOutOfItsLevel)
{
    ScratchDir dir;
    const std::string input = body_pole_and_flag().write_glb(dir.path(), "model.glb");
    const std::string d = dir.path();

    // The same ratio without the option is the baseline: both parts stay, and the grid's triangle
    // count is taken from this file later.
    const qova::ChildResult kept = run_tool({"--ratio", "0.25", input, d + "/kept.glb"});
    ASSERT_EQ(kept.exit_status, 0) << kept.err;
    const tinygltf::Model as_before = load_ok(d + "/kept.glb");
    EXPECT_EQ(as_before.meshes[0].primitives.size(), 2u);
    EXPECT_EQ(as_before.nodes[1].mesh, 1);

    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> files;   // written, each checked as the dropping level
        std::vector<std::string> lines;
    };
    // Each case lists only the files of levels where the parts vanish. In the split run that is
    // LOD2 alone, as the flag still has 2 of its 6 triangles at 50%.
    const std::vector<Case> cases = {
        {{"--ratio", "0.25", input, d + "/one.glb"}, {"one.glb"},
            {"body (primitive 1): left out (the simplifier would leave no triangle at 25%)",
                "flag: left out (the simplifier would leave no triangle at 25%)",
                "note: flag would vanish: the simplifier leaves no triangle of it at 25%, so it is left out "
                "(--drop-vanishing)"}},
        {{"--lods", "0.5,0.25", "--split", input, d + "/split.glb"}, {"split_LOD2.glb"},
            {"flag LOD1: 6 -> 2 triangles", "flag LOD2: left out"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--drop-vanishing"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(qova::testing::stdout_of(run).find(line), std::string::npos) << line << "\n"
                                                                                  << qova::testing::stdout_of(run);
        for (const std::string& file : c.files) {
            SCOPED_TRACE(file);
            expect_valid_against(input, d + "/" + file);
            const tinygltf::Model level = load_ok(d + "/" + file);
            ASSERT_EQ(level.meshes[0].primitives.size(), 1u);
            // The grid as the default run made it, without the pole's 6 triangles.
            EXPECT_EQ(qova::testing::mesh_triangles(level, 0) + 6, qova::testing::mesh_triangles(as_before, 0));
            EXPECT_EQ(level.nodes[0].mesh, 0);
            // tinygltf gives -1 for a node without a mesh. The flag's node itself must stay in the
            // file, drawing nothing.
            EXPECT_EQ(level.nodes[1].mesh, -1);
        }
    }

    // In a chain, the flag's last level node draws nothing; the body's draws
    // its grid alone.
    const qova::ChildResult chain = run_tool({"--drop-vanishing", "--lods", "0.5,0.25", input, d + "/chain.glb"});
    ASSERT_EQ(chain.exit_status, 0) << chain.err;
    expect_valid_against(input, d + "/chain.glb");
    const tinygltf::Model model = load_ok(d + "/chain.glb");
    for (int n : {0, 1}) {
        const auto lod = model.nodes[size_t(n)].extensions.find("MSFT_lod");
        ASSERT_NE(lod, model.nodes[size_t(n)].extensions.end()) << n;
        // The node that carries MSFT_lod is the full model, and its ids name the nodes of the
        // coarser levels in order, so entry 0 is LOD1 at 50% and entry 1 is LOD2 at 25%.
        const tinygltf::Value& ids = lod->second.Get("ids");
        ASSERT_EQ(ids.ArrayLen(), 2u);
        const tinygltf::Node& level1 = model.nodes[size_t(ids.Get(0).GetNumberAsInt())];
        const tinygltf::Node& level2 = model.nodes[size_t(ids.Get(1).GetNumberAsInt())];
        // Checked before the mesh number is used as an index, since -1 cast to size_t would reach
        // far outside the array.
        ASSERT_GE(level1.mesh, 0);
        EXPECT_EQ(model.meshes[size_t(level1.mesh)].primitives.size(), n == 0 ? 2u : 1u);
        if (n == 0) {
            ASSERT_GE(level2.mesh, 0);
            EXPECT_EQ(model.meshes[size_t(level2.mesh)].primitives.size(), 1u);
        } else {
            // The flag's LOD2 still has its entry in ids, so both chains keep two levels below the
            // model; only the mesh is absent.
            EXPECT_EQ(level2.mesh, -1);
        }
    }
}

} // namespace
