// The glTF path on files the tests write: a LOD applied to a skinned, morphed,
// animated model, a textured one and one with shared streams, written as
// .gltf and .glb, read back, compared value by value with the input and run
// through the Khronos validator; and URIs that try to leave the model's folder.
#include "gltf/gltf_model.h"

#include "child_process.h"
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "lod_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;
using qova::testing::ScratchDir;
using qova::testing::expect_valid_against;
using qova::testing::load_ok;

qova::GltfModelPtr read_ok(const std::string& path)
{
    std::string problem;
    qova::GltfModelPtr model = qova::read_gltf(path, &problem);
    EXPECT_TRUE(model) << path << ": " << problem;
    return model;
}

// The part's triangles whose three corners pass `keep`, as a LOD.
template <typename Keep>
qova::PartLod triangles_where(const qova::MeshPart& part, Keep keep)
{
    qova::PartLod lod;
    for (size_t t = 0; t + 2 < part.indices.size(); t += 3) {
        bool all = true;
        for (int c = 0; c < 3; ++c)
            all = all && keep(&part.positions[3 * size_t(part.indices[t + size_t(c)])]);
        if (all)
            lod.indices.insert(lod.indices.end(), &part.indices[t], &part.indices[t + 3]);
    }
    return lod;
}

// A LOD from the real filter, as the tool would ask for it.
qova::PartLod filter_lod(const qova::MeshPart& part, float ratio)
{
    qova::LodMesh mesh;
    mesh.positions = part.positions;
    mesh.indices = part.indices;
    const size_t n = part.positions.size() / 3;
    mesh.attribute_count = 5;
    for (size_t v = 0; v < n; ++v) {
        for (int c = 0; c < 3; ++c)
            mesh.attributes.push_back(part.normals.empty() ? 0.0f : part.normals[3 * v + size_t(c)]);
        for (int c = 0; c < 2; ++c)
            mesh.attributes.push_back(part.uvs.empty() ? 0.0f : part.uvs[2 * v + size_t(c)]);
    }
    mesh.attribute_weights = {0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
    qova::LodSettings settings;
    settings.target_index_count = std::max<uint32_t>(3, uint32_t(float(part.indices.size() / 3) * ratio) * 3);
    settings.target_error = 1.0f;
    const qova::ChildResult run = qova::run_child(QOVA_FILTER_PATH, qova::encode_request(mesh, settings));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    qova::LodResponse response;
    std::string problem;
    EXPECT_TRUE(qova::decode_response(run.out.data(), run.out.size(), response, &problem)) << problem;
    qova::PartLod lod;
    lod.indices = response.indices;
    lod.error = response.result_error;
    return lod;
}

// Every triangle of `out` is, vertex value by vertex value, the input
// triangle `kept[k]` of the same primitive; and the primitive stores exactly
// the vertices its triangles use.
void expect_remapped(const tinygltf::Model& in, const tinygltf::Primitive& in_primitive, const tinygltf::Model& out,
    const tinygltf::Primitive& out_primitive, const std::vector<size_t>& kept)
{
    const std::vector<uint32_t> in_indices = qova::testing::primitive_indices(in, in_primitive);
    const std::vector<uint32_t> out_indices = qova::testing::primitive_indices(out, out_primitive);
    ASSERT_EQ(out_indices.size(), kept.size() * 3);
    for (size_t k = 0; k < kept.size(); ++k)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(qova::testing::vertex_values(out, out_primitive, out_indices[3 * k + size_t(c)]),
                qova::testing::vertex_values(in, in_primitive, in_indices[3 * kept[k] + size_t(c)]))
                << "triangle " << k << " corner " << c;
    const std::set<uint32_t> used(out_indices.begin(), out_indices.end());
    EXPECT_EQ(qova::testing::stored_vertices(out, out_primitive), used.size());
    EXPECT_EQ(*used.rbegin() + 1, used.size()) << "vertices stored that no triangle uses";
}

// Which input triangles a LOD made of whole input triangles kept, in order.
std::vector<size_t> kept_triangles(const qova::MeshPart& part, const qova::PartLod& lod)
{
    std::vector<size_t> kept;
    size_t t = 0;
    for (size_t k = 0; k + 2 < lod.indices.size(); k += 3) {
        while (!std::equal(&lod.indices[k], &lod.indices[k + 3], &part.indices[3 * t]))
            ++t;
        kept.push_back(t++);
    }
    return kept;
}

// All values of an accessor, element by element.
std::vector<std::vector<double>> accessor_values(const tinygltf::Model& model, int accessor)
{
    std::vector<std::vector<double>> out;
    for (size_t i = 0; i < model.accessors.at(size_t(accessor)).count; ++i)
        out.push_back(qova::testing::element_values(model, accessor, i));
    return out;
}

struct Containers {
    bool glb_in;
    bool glb_out;
};

class SkinnedModel : public ::testing::TestWithParam<Containers> {};

// The rows above y = 0.75 go, and with them every vertex the second joint
// moves: the skin, its joints, the morph target, the animation, the material
// and every name and extra must come through, the streams remapped together.
TEST_P(SkinnedModel, LodKeepsEveryStreamAndEverythingElse)
{
    ScratchDir scratch;
    const std::string in_dir = scratch.path() + "/in";
    const std::string out_dir = scratch.path() + "/out";
    fs::create_directories(in_dir);
    fs::create_directories(out_dir);
    const qova::testing::GltfBuilder fixture = qova::testing::skinned_fixture();
    const std::string input =
        GetParam().glb_in ? fixture.write_glb(in_dir, "body.glb") : fixture.write_gltf(in_dir, "body.gltf", "body.bin");
    const std::string output = out_dir + (GetParam().glb_out ? "/lod.glb" : "/lod.gltf");

    qova::GltfModelPtr model = read_ok(input);
    ASSERT_TRUE(model);
    std::vector<std::string> notes;
    const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, &notes);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(parts[0].name, "Body");
    EXPECT_EQ(parts[0].positions.size(), 121u * 3);
    EXPECT_EQ(parts[0].normals.size(), 121u * 3);
    EXPECT_EQ(parts[0].uvs.size(), 121u * 2);
    // UVs are normalized shorts in the file: the part sees them scaled.
    EXPECT_NEAR(*std::max_element(parts[0].uvs.begin(), parts[0].uvs.end()), 1.0f, 1e-6f);

    const qova::PartLod lod = triangles_where(parts[0], [](const float* p) { return p[1] < 0.75f; });
    ASSERT_GT(lod.indices.size(), 0u);
    std::string problem;
    ASSERT_TRUE(qova::apply_gltf_lods(*model, {lod}, &problem)) << problem;
    ASSERT_TRUE(qova::write_gltf(*model, output, GetParam().glb_out, &problem)) << problem;
    expect_valid_against(input, output);

    const tinygltf::Model in = load_ok(input);
    const tinygltf::Model out = load_ok(output);
    ASSERT_EQ(out.meshes.size(), 1u);
    ASSERT_EQ(out.meshes[0].primitives.size(), 1u);
    const tinygltf::Primitive& out_primitive = out.meshes[0].primitives[0];
    expect_remapped(in, in.meshes[0].primitives[0], out, out_primitive, kept_triangles(parts[0], lod));
    EXPECT_EQ(qova::testing::stored_vertices(out, out_primitive), 88u); // rows 0..7 of 11 vertices

    // No stored vertex is moved by the second joint any more.
    const int weights = out_primitive.attributes.at("WEIGHTS_0");
    for (const std::vector<double>& w : accessor_values(out, weights))
        EXPECT_EQ(w[1], 0.0);

    // What the LOD does not touch is as it was.
    EXPECT_EQ(out.skins, in.skins);
    EXPECT_EQ(out.animations, in.animations);
    EXPECT_EQ(out.materials, in.materials);
    EXPECT_EQ(out.nodes, in.nodes);
    EXPECT_EQ(out.scenes, in.scenes);
    EXPECT_EQ(out.extensionsUsed, in.extensionsUsed);
    EXPECT_EQ(out.meshes[0].name, in.meshes[0].name);
    EXPECT_EQ(out.meshes[0].weights, in.meshes[0].weights);
    EXPECT_EQ(out.meshes[0].extras, in.meshes[0].extras);
    EXPECT_EQ(out_primitive.extras, in.meshes[0].primitives[0].extras);
    EXPECT_EQ(out_primitive.material, in.meshes[0].primitives[0].material);
    EXPECT_EQ(out_primitive.targets.size(), 1u);
    for (int accessor : {in.skins[0].inverseBindMatrices, in.animations[0].samplers[0].input,
             in.animations[0].samplers[0].output})
        EXPECT_EQ(accessor_values(out, accessor), accessor_values(in, accessor)) << "accessor " << accessor;
    // The morph target's lift survives on the vertices that were kept.
    double lifted = 0.0;
    for (const std::vector<double>& d : accessor_values(out, out_primitive.targets[0].at("POSITION")))
        lifted += d[2];
    EXPECT_NEAR(lifted, 0.05 * (1 + 2 + 3 + 4 + 5 + 6), 1e-6);
    // ... and stays a sparse list of those changes rather than a dense copy.
    const tinygltf::Accessor& morph = out.accessors.at(size_t(out_primitive.targets[0].at("POSITION")));
    EXPECT_TRUE(morph.sparse.isSparse);
    EXPECT_EQ(morph.sparse.count, 6);
    EXPECT_EQ(morph.bufferView, -1);

    // Data nothing uses any more is not written.
    size_t in_bytes = 0;
    size_t out_bytes = 0;
    for (const tinygltf::Buffer& b : in.buffers)
        in_bytes += b.data.size();
    for (const tinygltf::Buffer& b : out.buffers)
        out_bytes += b.data.size();
    EXPECT_LT(out_bytes, in_bytes);
}

// A LOD that drops every vertex the morph target moves leaves a target of
// zeros: an accessor with neither data nor substitutions, still valid.
TEST(GltfModel, MorphTargetWithNothingLeftToMove)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_fixture().write_gltf(scratch.path(), "body.gltf", "body.bin");
    qova::GltfModelPtr model = read_ok(input);
    ASSERT_TRUE(model);
    const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, nullptr);
    std::string problem;
    ASSERT_TRUE(qova::apply_gltf_lods(*model, {triangles_where(parts[0], [](const float* p) { return p[1] > 0.55f; })},
        &problem)) << problem;
    const std::string output = scratch.path() + "/top.glb";
    ASSERT_TRUE(qova::write_gltf(*model, output, true, &problem)) << problem;
    expect_valid_against(input, output);
    const tinygltf::Model out = load_ok(output);
    const tinygltf::Primitive& primitive = out.meshes.at(0).primitives.at(0);
    const tinygltf::Accessor& morph = out.accessors.at(size_t(primitive.targets.at(0).at("POSITION")));
    EXPECT_FALSE(morph.sparse.isSparse);
    EXPECT_EQ(morph.bufferView, -1);
    EXPECT_EQ(morph.count, qova::testing::stored_vertices(out, primitive));
    EXPECT_EQ(morph.maxValues, (std::vector<double>{0.0, 0.0, 0.0}));
}

// The writer borrows the model's bytes: after a write that fails (a full
// device) and one that succeeds, the model writes the same file again.
TEST(GltfModel, WriteLeavesTheModelAsGivenEvenWhenItFails)
{
    ScratchDir scratch;
    const std::string input = qova::testing::textured_fixture().write_gltf(scratch.path(), "face.gltf", "mesh.bin");
    const std::vector<unsigned char> png = qova::testing::tiny_png();
    fs::create_directories(scratch.path() + "/textures");
    ASSERT_TRUE(qova::testing::write_file(scratch.path() + "/textures/skin tone.png", png.data(), png.size()));
    qova::GltfModelPtr model = read_ok(input);
    ASSERT_TRUE(model);
    std::string problem;
    EXPECT_FALSE(qova::write_gltf(*model, "/dev/full", true, &problem));
    EXPECT_EQ(problem, "could not write /dev/full");
    const std::string first = scratch.path() + "/first.glb";
    const std::string second = scratch.path() + "/second.glb";
    ASSERT_TRUE(qova::write_gltf(*model, first, true, &problem)) << problem;
    ASSERT_TRUE(qova::write_gltf(*model, second, true, &problem)) << problem;
    std::vector<unsigned char> first_bytes, second_bytes;
    ASSERT_TRUE(qova::read_whole_file(first, first_bytes, &problem)) << problem;
    ASSERT_TRUE(qova::read_whole_file(second, second_bytes, &problem)) << problem;
    EXPECT_EQ(first_bytes, second_bytes);
    expect_valid_against(input, first);
    const tinygltf::Model out = load_ok(first);
    ASSERT_EQ(out.images.size(), 1u);
    EXPECT_GE(out.images[0].bufferView, 0); // the texture went into the GLB
}

INSTANTIATE_TEST_SUITE_P(Containers, SkinnedModel,
    ::testing::Values(Containers{false, false}, Containers{false, true}, Containers{true, true}, Containers{true, false}),
    [](const ::testing::TestParamInfo<Containers>& info) {
        return std::string(info.param.glb_in ? "Glb" : "Gltf") + "To" + (info.param.glb_out ? "Glb" : "Gltf");
    });

// The real filter's LODs at three ratios: fewer vertices stored each time,
// each corner still the vertex the filter named, and a valid file.
TEST(GltfModel, FilterLodsAtThreeRatios)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_fixture().write_gltf(scratch.path(), "body.gltf", "body.bin");
    size_t last_vertices = 121;
    for (float ratio : {0.5f, 0.25f, 0.1f}) {
        qova::GltfModelPtr model = read_ok(input);
        ASSERT_TRUE(model);
        const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, nullptr);
        ASSERT_EQ(parts.size(), 1u);
        const qova::PartLod lod = filter_lod(parts[0], ratio);
        std::string problem;
        ASSERT_TRUE(qova::apply_gltf_lods(*model, {lod}, &problem)) << problem;
        const std::string output = scratch.path() + "/lod_" + std::to_string(int(ratio * 100)) + ".gltf";
        ASSERT_TRUE(qova::write_gltf(*model, output, false, &problem)) << problem;
        expect_valid_against(input, output);

        const tinygltf::Model out = load_ok(output);
        const tinygltf::Primitive& primitive = out.meshes.at(0).primitives.at(0);
        const std::vector<uint32_t> indices = qova::testing::primitive_indices(out, primitive);
        ASSERT_EQ(indices.size(), lod.indices.size());
        for (size_t i = 0; i < indices.size(); ++i) {
            const std::vector<double> p = qova::testing::element_values(out, primitive.attributes.at("POSITION"), indices[i]);
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(float(p[size_t(c)]), parts[0].positions[3 * size_t(lod.indices[i]) + size_t(c)]);
        }
        const size_t stored = qova::testing::stored_vertices(out, primitive);
        EXPECT_EQ(stored, std::set<uint32_t>(indices.begin(), indices.end()).size());
        EXPECT_LT(stored, last_vertices) << "ratio " << ratio;
        std::printf("ratio %.2f: triangles 200 -> %zu, vertices 121 -> %zu\n", double(ratio), indices.size() / 3, stored);
        last_vertices = stored;
    }
}

// Two triangle primitives over the same streams, and a points primitive over
// them too: each triangle primitive gets streams of its own, compacted; the
// points keep the original streams untouched.
TEST(GltfModel, SharedStreamsAndPointsPrimitive)
{
    ScratchDir scratch;
    const std::string input = qova::testing::shared_fixture().write_gltf(scratch.path(), "halves.gltf", "halves.bin");
    qova::GltfModelPtr model = read_ok(input);
    ASSERT_TRUE(model);
    std::vector<std::string> notes;
    const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, &notes);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "Halves (primitive 0)");
    EXPECT_EQ(parts[1].name, "Halves (primitive 1)");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("Halves (primitive 2): points"), std::string::npos) << notes[0];

    std::vector<qova::PartLod> lods = {
        triangles_where(parts[0], [](const float* p) { return p[1] < 0.6f; }),
        triangles_where(parts[1], [](const float* p) { return p[1] > 0.4f; }),
    };
    std::string problem;
    ASSERT_TRUE(qova::apply_gltf_lods(*model, lods, &problem)) << problem;
    const std::string output = scratch.path() + "/out/halves_lod.gltf";
    fs::create_directories(scratch.path() + "/out");
    ASSERT_TRUE(qova::write_gltf(*model, output, false, &problem)) << problem;
    expect_valid_against(input, output);

    const tinygltf::Model in = load_ok(input);
    const tinygltf::Model out = load_ok(output);
    for (size_t p = 0; p < 2; ++p)
        expect_remapped(in, in.meshes[0].primitives[p], out, out.meshes[0].primitives[p], kept_triangles(parts[p], lods[p]));
    EXPECT_NE(out.meshes[0].primitives[0].attributes.at("POSITION"), out.meshes[0].primitives[1].attributes.at("POSITION"));
    const tinygltf::Primitive& points = out.meshes[0].primitives[2];
    EXPECT_EQ(points.mode, 0);
    EXPECT_EQ(points.indices, -1);
    EXPECT_EQ(accessor_values(out, points.attributes.at("POSITION")),
        accessor_values(in, in.meshes[0].primitives[2].attributes.at("POSITION")));
}

// A texture in a subfolder of the input (with an escaped space in its URI):
// a .gltf written elsewhere carries the file beside it at the same relative
// path; a .glb carries the same bytes inside.
TEST(GltfModel, TextureBesideTheOutputOrInsideTheGlb)
{
    ScratchDir scratch;
    const std::string in_dir = scratch.path() + "/assets/face";
    fs::create_directories(in_dir + "/textures");
    const std::string input = qova::testing::textured_fixture().write_gltf(in_dir, "face.gltf", "mesh.bin");
    {
        // Without its texture the model still reads, and a note says so.
        qova::GltfModelPtr model = read_ok(input);
        ASSERT_TRUE(model);
        std::vector<std::string> notes;
        qova::gltf_parts(*model, &notes);
        EXPECT_EQ(notes, std::vector<std::string>{"image 0 (\"textures/skin%20tone.png\") is not in the model's "
                                                  "folder; the output refers to it as the input did"});
    }
    const std::vector<unsigned char> png = qova::testing::tiny_png();
    ASSERT_TRUE(qova::testing::write_file(in_dir + "/textures/skin tone.png", png.data(), png.size()));

    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "glb" : "gltf");
        qova::GltfModelPtr model = read_ok(input);
        ASSERT_TRUE(model);
        const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, nullptr);
        ASSERT_EQ(parts.size(), 1u);
        std::string problem;
        ASSERT_TRUE(qova::apply_gltf_lods(*model, {triangles_where(parts[0], [](const float* p) { return p[0] < 0.5f; })},
            &problem)) << problem;
        const std::string out_dir = scratch.path() + (binary ? "/glb" : "/gltf");
        fs::create_directories(out_dir);
        const std::string output = out_dir + (binary ? "/face_lod.glb" : "/face_lod.gltf");
        ASSERT_TRUE(qova::write_gltf(*model, output, binary, &problem)) << problem;
        expect_valid_against(input, output);

        const tinygltf::Model out = load_ok(output);
        ASSERT_EQ(out.images.size(), 1u);
        EXPECT_EQ(out.images[0].image, png);
        EXPECT_EQ(out.images[0].name, "skin tone");
        std::vector<unsigned char> beside;
        if (binary) {
            EXPECT_TRUE(out.images[0].uri.empty());
            EXPECT_GE(out.images[0].bufferView, 0);
            EXPECT_EQ(out.images[0].mimeType, "image/png");
            EXPECT_FALSE(fs::exists(out_dir + "/textures"));
            EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(out_dir), fs::directory_iterator()),
                std::vector<fs::path>{fs::path(output)});
            // Back out as .gltf, the embedded image stays in the buffer.
            qova::GltfModelPtr again = read_ok(output);
            ASSERT_TRUE(again);
            const std::string unpacked = scratch.path() + "/unpacked/face.gltf";
            fs::create_directories(scratch.path() + "/unpacked");
            ASSERT_TRUE(qova::write_gltf(*again, unpacked, false, &problem)) << problem;
            expect_valid_against(input, unpacked);
            const tinygltf::Model loose = load_ok(unpacked);
            ASSERT_EQ(loose.images.size(), 1u);
            EXPECT_GE(loose.images[0].bufferView, 0);
            EXPECT_EQ(loose.images[0].image, png);
        } else {
            EXPECT_EQ(out.images[0].uri, "textures/skin%20tone.png");
            ASSERT_TRUE(qova::testing::read_file(out_dir + "/textures/skin tone.png", beside));
            EXPECT_EQ(beside, png);
        }
    }
}

// URIs that lead out of the model's folder are refused before anything is
// read, however they are spelled; each case would otherwise find a readable
// file of the right size.
TEST(GltfModel, UrisOutsideTheFolderAreRefused)
{
    ScratchDir scratch;
    const std::string dir = scratch.path() + "/model";
    fs::create_directories(dir + "/sub");
    qova::testing::GltfBuilder fixture = qova::testing::textured_fixture();
    fixture.doc().erase("images");
    fixture.doc().erase("textures");
    fixture.doc()["materials"][0].erase("pbrMetallicRoughness");
    const std::vector<unsigned char>& bin = fixture.buffer();
    ASSERT_TRUE(qova::testing::write_file(scratch.path() + "/outside.bin", bin.data(), bin.size()));
    ASSERT_TRUE(qova::testing::write_file(dir + "/inside.bin", bin.data(), bin.size()));
    fs::create_symlink(scratch.path() + "/outside.bin", dir + "/link.bin");
    const std::string outside = scratch.path() + "/outside.bin";

    struct Case {
        std::string uri;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"../outside.bin", "leaves the model's folder"},
        {"../../../../etc/passwd", "leaves the model's folder"},
        {"sub/../../outside.bin", "leaves the model's folder"},
        {"..\\outside.bin", "leaves the model's folder"},
        {"%2e%2e/outside.bin", "leaves the model's folder"},
        {"sub%2F%2E%2E%2F%2E%2E%2Foutside.bin", "leaves the model's folder"},
        {outside, "is an absolute path"},
        {"%2F" + outside.substr(1), "is an absolute path"},
        {"file://" + outside, "is not a relative path"},
        {"FILE:" + outside, "is not a relative path"},
        {"D:\\assets\\outside.bin", "is not a relative path"}, // as exporters on another machine leave them
        {"link.bin", "leads outside the model's folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const std::string path = fixture.write_gltf(dir, "model.gltf", "inside.bin");
        // Point the buffer at the case's URI without writing anything there.
        nlohmann::json doc = fixture.doc();
        doc["buffers"] = nlohmann::json::array({{{"byteLength", bin.size()}, {"uri", c.uri}}});
        const std::string text = doc.dump();
        ASSERT_TRUE(qova::testing::write_file(path, text.data(), text.size()));
        std::string problem;
        EXPECT_FALSE(qova::read_gltf(path, &problem));
        EXPECT_NE(problem.find("buffer 0's URI"), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
    }

    // An image is held to the same rule.
    {
        nlohmann::json doc = qova::testing::textured_fixture().doc();
        doc["buffers"] = nlohmann::json::array({{{"byteLength", bin.size()}, {"uri", "inside.bin"}}});
        doc["images"][0]["uri"] = "../outside.png";
        const std::string text = doc.dump();
        const std::string path = dir + "/image.gltf";
        ASSERT_TRUE(qova::testing::write_file(path, text.data(), text.size()));
        std::string problem;
        EXPECT_FALSE(qova::read_gltf(path, &problem));
        EXPECT_NE(problem.find("image 0's URI \"../outside.png\" leaves the model's folder"), std::string::npos) << problem;
    }
    // The same document with its buffer inside reads.
    const std::string good = fixture.write_gltf(dir, "good.gltf", "inside.bin");
    EXPECT_TRUE(read_ok(good));
}

// The preview's bind pose: skinned vertices placed by their joints at the
// node transforms in the file (the mesh node's own transform ignored), so a
// joint moved away from its bind pose carries its vertices with it.
TEST(GltfModel, PreviewSkinsInTheBindPose)
{
    ScratchDir scratch;
    qova::testing::GltfBuilder fixture = qova::testing::skinned_fixture();
    nlohmann::json& nodes = fixture.doc()["nodes"];
    nodes[0]["translation"] = {5.0, 0.0, 0.0}; // the mesh node: skinning does not use it
    nodes[1]["translation"] = {0.0, 0.0, 2.0}; // the root joint moves everything
    nodes[2]["translation"] = {0.0, 1.8, 0.0}; // the tip joint, 1 above where it was bound
    const std::string input = fixture.write_gltf(scratch.path(), "posed.gltf", "posed.bin");
    qova::GltfModelPtr model = read_ok(input);
    ASSERT_TRUE(model);
    const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, nullptr);
    const qova::PreviewScene scene = qova::gltf_preview_scene(*model);
    ASSERT_EQ(scene.meshes.size(), 1u);
    ASSERT_EQ(scene.instances.size(), 1u);
    const qova::PreviewScene::Instance identity;
    EXPECT_TRUE(std::equal(scene.instances[0].transform, scene.instances[0].transform + 16, identity.transform));
    const std::vector<float>& drawn = scene.meshes[0].positions;
    ASSERT_EQ(drawn.size(), parts[0].positions.size());
    for (size_t v = 0; v < drawn.size() / 3; ++v) {
        const float* p = &parts[0].positions[3 * v];
        const float lift = p[1] >= 0.79f ? 1.0f : 0.0f;
        EXPECT_NEAR(drawn[3 * v + 0], p[0], 1e-5f) << v;
        EXPECT_NEAR(drawn[3 * v + 1], p[1] + lift, 1e-5f) << v;
        EXPECT_NEAR(drawn[3 * v + 2], p[2] + 2.0f, 1e-5f) << v;
    }
    EXPECT_EQ(scene.meshes[0].indices, parts[0].indices);

    // Weights that are not four values each are not skinning data: the
    // vertices are drawn where the file put them.
    fixture.doc()["accessors"][fixture.doc()["meshes"][0]["primitives"][0]["attributes"]["WEIGHTS_0"].get<size_t>()]["type"] =
        "VEC2";
    qova::GltfModelPtr odd = read_ok(fixture.write_gltf(scratch.path(), "odd.gltf", "odd.bin"));
    ASSERT_TRUE(odd);
    const qova::PreviewScene unskinned = qova::gltf_preview_scene(*odd);
    ASSERT_EQ(unskinned.meshes.size(), 1u);
    EXPECT_EQ(unskinned.meshes[0].positions, parts[0].positions);
}

// A mesh used by several nodes is stored once and placed by each node's world
// transform; each part's model extent is the whole model's diagonal in the
// part's own units.
TEST(GltfModel, PreviewSharesInstancedMeshesAndPartsKnowTheModelSize)
{
    ScratchDir scratch;
    fs::create_directories(scratch.path() + "/textures");
    const std::vector<unsigned char> png = qova::testing::tiny_png();
    ASSERT_TRUE(qova::testing::write_file(scratch.path() + "/textures/skin tone.png", png.data(), png.size()));
    qova::testing::GltfBuilder fixture = qova::testing::textured_fixture();
    nlohmann::json& doc = fixture.doc();
    doc["nodes"] = nlohmann::json::array({
        {{"name", "Crowd"}, {"scale", {2.0, 2.0, 2.0}}, {"children", {1, 2, 3}}},
        {{"name", "A"}, {"mesh", 0}},
        {{"name", "B"}, {"mesh", 0}, {"translation", {5.0, 0.0, 0.0}}},
        {{"name", "C"}, {"mesh", 0}, {"translation", {0.0, 0.0, -3.0}}},
    });
    doc["scenes"][0]["nodes"] = {0};
    const std::string input = fixture.write_gltf(scratch.path(), "crowd.gltf", "crowd.bin");
    qova::GltfModelPtr model = read_ok(input);
    ASSERT_TRUE(model);
    const qova::PreviewScene scene = qova::gltf_preview_scene(*model);
    ASSERT_EQ(scene.meshes.size(), 1u);
    ASSERT_EQ(scene.instances.size(), 3u);
    const float expected_x[3] = {0.0f, 10.0f, 0.0f};
    const float expected_z[3] = {0.0f, 0.0f, -6.0f};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(scene.instances[i].mesh, 0u);
        EXPECT_FLOAT_EQ(scene.instances[i].transform[0], 2.0f);
        EXPECT_FLOAT_EQ(scene.instances[i].transform[12], expected_x[i]);
        EXPECT_FLOAT_EQ(scene.instances[i].transform[14], expected_z[i]);
    }

    const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, nullptr);
    ASSERT_EQ(parts.size(), 1u);
    float low[3] = {INFINITY, INFINITY, INFINITY};
    float high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (size_t i = 0; i < 3; ++i)
        for (size_t v = 0; v < parts[0].positions.size(); v += 3)
            for (int c = 0; c < 3; ++c) {
                const float offset = c == 0 ? expected_x[i] : c == 2 ? expected_z[i] : 0.0f;
                const float w = 2.0f * parts[0].positions[v + size_t(c)] + offset;
                low[c] = std::min(low[c], w);
                high[c] = std::max(high[c], w);
            }
    const float world_diagonal = std::sqrt((high[0] - low[0]) * (high[0] - low[0]) +
        (high[1] - low[1]) * (high[1] - low[1]) + (high[2] - low[2]) * (high[2] - low[2]));
    EXPECT_NEAR(parts[0].model_extent, world_diagonal / 2.0f, 1e-4f);
    EXPECT_GT(parts[0].model_extent, 6.0f); // far more than the part's own 1.4
}

// Documents the tool cannot carry through are refused with one line naming
// what is wrong, before any LOD is made.
TEST(GltfModel, DamagedOrCompressedDocumentsAreOneLine)
{
    ScratchDir scratch;
    using Edit = std::function<void(nlohmann::json&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"draco", [](nlohmann::json& d) { d["extensionsUsed"] = {"KHR_draco_mesh_compression"}; },
            "uses KHR_draco_mesh_compression, compressed geometry this tool cannot rewrite"},
        {"view_past_buffer", [](nlohmann::json& d) { d["bufferViews"][0]["byteLength"] = 100000; },
            "buffer view 0 reaches past the end of its buffer"},
        {"accessor_past_view", [](nlohmann::json& d) { d["accessors"][1]["count"] = 1000; },
            "Halves (primitive 0): accessor 1 reaches past the end of its buffer view"},
        {"index_past_vertices", [](nlohmann::json& d) { d["accessors"][0]["count"] = 10; d["accessors"][1]["count"] = 10;
                                     d["accessors"][0].erase("min"); d["accessors"][0].erase("max"); },
            "Halves (primitive 0): index 2 (10) is past its 10 vertices"},
        {"streams_of_different_lengths", [](nlohmann::json& d) { d["accessors"][1]["count"] = 20; },
            "Halves (primitive 0): its vertex streams have different lengths"},
        {"positions_not_vec3", [](nlohmann::json& d) { d["accessors"][0]["type"] = "VEC2"; d["accessors"][0].erase("min");
                                    d["accessors"][0].erase("max"); },
            "Halves (primitive 0): its positions are not three values each"},
        {"missing_accessor", [](nlohmann::json& d) { d["meshes"][0]["primitives"][1]["indices"] = 99; },
            "primitive indices accessor out of bounds"}, // tinygltf's own check
    };
    qova::testing::GltfBuilder fixture = qova::testing::shared_fixture();
    const nlohmann::json original = fixture.doc();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.doc() = original;
        c.edit(fixture.doc());
        const std::string path = fixture.write_gltf(scratch.path(), std::string(c.name) + ".gltf", "halves.bin");
        std::string problem;
        EXPECT_FALSE(qova::read_gltf(path, &problem));
        EXPECT_EQ(problem, c.line);
    }
    // A non-finite position, and a GLB cut short.
    qova::testing::GltfBuilder bad = qova::testing::shared_fixture();
    const float infinity = INFINITY;
    std::memcpy(&bad.buffer()[4], &infinity, 4);
    std::string problem;
    EXPECT_FALSE(qova::read_gltf(bad.write_gltf(scratch.path(), "infinite.gltf", "infinite.bin"), &problem));
    EXPECT_EQ(problem, "Halves (primitive 0): a position is not finite");
    const std::string glb = qova::testing::shared_fixture().write_glb(scratch.path(), "whole.glb");
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(qova::testing::read_file(glb, bytes));
    bytes.resize(40);
    ASSERT_TRUE(qova::testing::write_file(scratch.path() + "/cut.glb", bytes.data(), bytes.size()));
    EXPECT_FALSE(qova::read_gltf(scratch.path() + "/cut.glb", &problem));
    EXPECT_EQ(problem, "is not a valid GLB file (its JSON chunk is missing or cut short)");
}

// Parts found side by side on several threads are the parts, notes and
// damage found on one, in the document's order: the first damaged primitive
// names the damage however the work was shared.
TEST(GltfModel, PartsFoundOnManyThreadsAsOnOne)
{
    ScratchDir scratch;
    qova::testing::GltfBuilder b;
    const qova::testing::Grid grid = qova::testing::make_grid(8, 4);
    const int position = b.add_floats(grid.positions, "VEC3", 34962, true);
    std::vector<float> unbounded = grid.positions;
    unbounded[7] = INFINITY;
    const int not_finite = b.add_floats(unbounded, "VEC3");
    using nlohmann::json;
    json primitives = json::array();
    for (size_t k = 0; k < 12; ++k) {
        // A few of the grid's triangles each; one a corner short of whole triangles, one points.
        std::vector<uint16_t> band;
        for (size_t t = 3 * k; t + 2 < grid.indices.size() && band.size() < 3 * 12; t += 3 * 12)
            band.insert(band.end(), &grid.indices[t], &grid.indices[t + 3]);
        if (k == 5)
            band.pop_back();
        json primitive = {{"attributes", {{"POSITION", position}}}, {"indices", b.add_u16_indices(band)}};
        if (k == 9)
            primitive = {{"attributes", {{"POSITION", position}}}, {"mode", 0}};
        primitives.push_back(primitive);
    }
    b.doc()["meshes"] = json::array({{{"name", "Bands"}, {"primitives", primitives}}});
    b.doc()["nodes"] = json::array({{{"name", "Bands"}, {"mesh", 0}}});
    b.doc()["scenes"] = json::array({{{"nodes", {0}}}});
    b.doc()["scene"] = 0;

    auto read_on = [&](const std::string& path, unsigned threads, std::string* problem) {
        qova::InputFile input;
        EXPECT_TRUE(qova::read_input_file(path, input, problem)) << *problem;
        input.threads = threads;
        qova::GltfModelPtr model;
        qova::read_gltf(input, model, problem);
        return model;
    };
    std::string problem;
    const std::string whole = b.write_glb(scratch.path(), "bands.glb");
    qova::GltfModelPtr one = read_on(whole, 1, &problem);
    qova::GltfModelPtr many = read_on(whole, 8, &problem);
    ASSERT_TRUE(one && many) << problem;
    std::vector<std::string> one_notes, many_notes;
    const std::vector<qova::MeshPart> one_parts = qova::gltf_parts(*one, &one_notes);
    const std::vector<qova::MeshPart> many_parts = qova::gltf_parts(*many, &many_notes);
    ASSERT_EQ(one_parts.size(), 10u);
    ASSERT_EQ(many_parts.size(), one_parts.size());
    for (size_t k = 0; k < one_parts.size(); ++k) {
        EXPECT_EQ(many_parts[k].name, one_parts[k].name);
        EXPECT_EQ(many_parts[k].indices, one_parts[k].indices);
        EXPECT_EQ(many_parts[k].positions, one_parts[k].positions);
    }
    EXPECT_EQ(many_notes, one_notes);
    ASSERT_EQ(one_notes.size(), 2u);
    EXPECT_EQ(one_notes[0], "Bands (primitive 5): 14 indices, not a whole number of triangles; kept as it was");

    // Damage in primitives 4 and 7: the first is named.
    b.doc()["meshes"][0]["primitives"][7]["attributes"]["POSITION"] = not_finite;
    b.doc()["meshes"][0]["primitives"][4]["indices"] = b.add_u16_indices({0, 1, 9999});
    const std::string damaged = b.write_glb(scratch.path(), "damaged.glb");
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        problem.clear();
        EXPECT_FALSE(read_on(damaged, threads, &problem));
        EXPECT_EQ(problem, "Bands (primitive 4): index 2 (9999) is past its 45 vertices");
    }
}

// An input read once is judged from its bytes: an older glTF is declined
// with the model left as it was (and its URIs never looked at), damage is
// named by this reader, and the file itself is not opened again.
TEST(GltfModel, InputReadOnceDeclinesOlderVersionsAndNamesDamage)
{
    ScratchDir scratch;
    const std::string dir = scratch.path();
    auto bytes_of = [](const std::string& path) {
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(qova::testing::read_file(path, bytes)) << path;
        return bytes;
    };
    auto with_asset_version = [](const char* version) {
        qova::testing::GltfBuilder fixture = qova::testing::shared_fixture();
        fixture.doc()["asset"]["version"] = version;
        return fixture;
    };
    std::vector<unsigned char> glb_v1 = bytes_of(qova::testing::shared_fixture().write_glb(dir, "v1_header.glb"));
    glb_v1[4] = 1; // the container's version field
    std::vector<unsigned char> glb_cut = bytes_of(qova::testing::shared_fixture().write_glb(dir, "cut.glb"));
    glb_cut.resize(16);
    qova::testing::GltfBuilder old_escaping = with_asset_version("1.0");
    old_escaping.doc()["buffers"][0]["uri"] = "../outside.bin";
    const std::string not_json = "{\"asset\": {\"version\": \"1.0\"";
    // What `model` holds before each read, to see whether the read touched it.
    const qova::GltfModelPtr sample =
        read_ok(qova::testing::shared_fixture().write_gltf(dir, "sample.gltf", "sample.bin"));
    ASSERT_TRUE(sample);

    struct Case {
        std::string name;
        std::vector<unsigned char> bytes;
        qova::GltfRead expected;
        std::string line; // for kFailed
    };
    const std::vector<Case> cases = {
        {"v2.gltf", bytes_of(with_asset_version("2.0").write_gltf(dir, "v2.gltf", "v2.bin")), qova::GltfRead::kRead, ""},
        {"v21.gltf", bytes_of(with_asset_version("2.1").write_gltf(dir, "v21.gltf", "v21.bin")), qova::GltfRead::kRead, ""},
        {"v2.glb", bytes_of(with_asset_version("2.0").write_glb(dir, "v2.glb")), qova::GltfRead::kRead, ""},
        {"v1.gltf", bytes_of(with_asset_version("1.0").write_gltf(dir, "v1.gltf", "v1.bin")), qova::GltfRead::kNotGltf2, ""},
        {"v1_json.glb", bytes_of(with_asset_version("1.0").write_glb(dir, "v1_json.glb")), qova::GltfRead::kNotGltf2, ""},
        {"v1_header.glb", glb_v1, qova::GltfRead::kNotGltf2, ""},
        {"old_escaping.gltf", bytes_of(old_escaping.write_gltf(dir, "old_escaping.gltf", "old.bin")),
            qova::GltfRead::kNotGltf2, ""},
        {"cut.glb", glb_cut, qova::GltfRead::kFailed, "is not a valid GLB file (its JSON chunk is missing or cut short)"},
        {"not_json.gltf", std::vector<unsigned char>(not_json.begin(), not_json.end()), qova::GltfRead::kFailed,
            "is not valid glTF JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        ASSERT_TRUE(qova::testing::write_file(path, c.bytes.data(), c.bytes.size()));
        qova::InputFile input;
        std::string problem;
        ASSERT_TRUE(qova::read_input_file(path, input, &problem)) << problem;
        // The reader works from the bytes it is given, not from the file.
        const std::string garbage = "not a model";
        ASSERT_TRUE(qova::testing::write_file(path, garbage.data(), garbage.size()));

        qova::GltfModelPtr model = qova::copy_gltf(*sample);
        const qova::GltfModel* before = model.get();
        problem.clear();
        const qova::GltfRead result = qova::read_gltf(input, model, &problem);
        EXPECT_EQ(int(result), int(c.expected)) << problem;
        if (c.expected == qova::GltfRead::kRead) {
            ASSERT_TRUE(model);
            EXPECT_NE(model.get(), before);
            EXPECT_EQ(qova::gltf_parts(*model, nullptr).size(), 2u);
            EXPECT_EQ(qova::gltf_files_read(*model).front(), input.path);
        } else if (c.expected == qova::GltfRead::kNotGltf2) {
            EXPECT_EQ(model.get(), before);
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_EQ(problem, c.line);
        }
    }

    // A folder named like a model is a line, not the end of the process.
    fs::create_directories(dir + "/folder.gltf");
    std::string problem;
    EXPECT_FALSE(qova::read_gltf(dir + "/folder.gltf", &problem));
    EXPECT_EQ(problem, "could not be read");
    EXPECT_FALSE(qova::read_gltf(dir + "/missing.gltf", &problem));
    EXPECT_EQ(problem, "could not be opened: No such file or directory");
}

// LODs that do not fit the parts are refused with a line, the model untouched.
// A grid mesh whose indices are stored as `component_type` (5121, 5123 or 5125).
qova::testing::GltfBuilder grid_with_indices(uint32_t columns, uint32_t rows, int component_type)
{
    const qova::testing::Grid grid = qova::testing::make_grid(columns, rows);
    qova::testing::GltfBuilder builder;
    const int position = builder.add_floats(grid.positions, "VEC3", 34962, true);
    std::vector<unsigned char> bytes;
    const size_t size = component_type == 5121 ? 1 : component_type == 5123 ? 2 : 4;
    for (uint16_t i : grid.indices) {
        const uint32_t wide = i;
        const unsigned char* at = reinterpret_cast<const unsigned char*>(&wide);
        bytes.insert(bytes.end(), at, at + size);
    }
    const int view = builder.add_view(bytes.data(), bytes.size(), 34963);
    const int indices = builder.add_accessor(view, 0, component_type, "SCALAR", grid.indices.size());
    nlohmann::json primitive;
    primitive["attributes"]["POSITION"] = position;
    primitive["indices"] = indices;
    nlohmann::json mesh;
    mesh["name"] = "Grid";
    mesh["primitives"] = nlohmann::json::array({primitive});
    builder.doc()["meshes"] = nlohmann::json::array({mesh});
    builder.doc()["nodes"] = nlohmann::json::array({{{"mesh", 0}}});
    builder.doc()["scenes"] = nlohmann::json::array({{{"nodes", {0}}}});
    builder.doc()["scene"] = 0;
    return builder;
}

// A level's indices are 16-bit when it has fewer than 65,535 vertices, whatever
// the input stored; an input's 8-bit ones stay where they fit; at 65,535
// vertices (65,535 is a restart value to some engines) they stay 32-bit. Each
// output validates and reads back with the LOD's triangles.
TEST(GltfModel, LevelIndicesAsNarrowAsTheirVerticesAllow)
{
    struct Case {
        const char* name;
        uint32_t columns, rows;
        int input_type;
        bool keep_half; // the lower half's triangles, else all of them
        int output_type;
    };
    const std::vector<Case> cases = {
        {"32-bit input, few vertices", 10, 10, 5125, true, 5123},
        {"16-bit input", 10, 10, 5123, true, 5123},
        {"8-bit input that still fits", 4, 4, 5121, true, 5121},
        {"65,535 vertices", 254, 256, 5125, false, 5125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string input = grid_with_indices(c.columns, c.rows, c.input_type).write_glb(scratch.path(), "grid.glb");
        qova::GltfModelPtr model = read_ok(input);
        ASSERT_TRUE(model);
        const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, nullptr);
        ASSERT_EQ(parts.size(), 1u);
        const qova::PartLod lod = c.keep_half ? triangles_where(parts[0], [](const float* p) { return p[1] < 0.5f; })
                                              : triangles_where(parts[0], [](const float*) { return true; });
        std::string problem;
        ASSERT_TRUE(qova::apply_gltf_lods(*model, {lod}, &problem)) << problem;
        const std::string output = scratch.path() + "/lod.glb";
        ASSERT_TRUE(qova::write_gltf(*model, output, true, &problem)) << problem;
        expect_valid_against(input, output);

        const tinygltf::Model out = load_ok(output);
        const tinygltf::Primitive& primitive = out.meshes.at(0).primitives.at(0);
        EXPECT_EQ(out.accessors.at(size_t(primitive.indices)).componentType, c.output_type);
        const std::vector<uint32_t> indices = qova::testing::primitive_indices(out, primitive);
        ASSERT_EQ(indices.size(), lod.indices.size());
        for (size_t i = 0; i < indices.size(); ++i) {
            const std::vector<double> p = qova::testing::element_values(out, primitive.attributes.at("POSITION"), indices[i]);
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(float(p[size_t(k)]), parts[0].positions[3 * size_t(lod.indices[i]) + size_t(k)]) << "index " << i;
        }
        if (!c.keep_half) {
            EXPECT_EQ(qova::testing::stored_vertices(out, primitive), size_t(c.columns + 1) * (c.rows + 1));
        }
    }
}

// Extensions that name buffer views by number (EXT_structural_metadata, and
// any the tool does not know) still name the same bytes once the levels'
// streams are rewritten: under them no view is dropped or renumbered.
TEST(GltfModel, ViewsNamedByExtensionsKeepTheirBytes)
{
    for (const char* extension : {"EXT_structural_metadata", "EXT_vendor_named_views"}) {
        SCOPED_TRACE(extension);
        ScratchDir scratch;
        qova::testing::GltfBuilder builder = grid_with_indices(10, 10, 5125);
        const std::vector<unsigned char> table = {1, 2, 3, 4, 5, 6, 7, 8};
        const int view = builder.add_view(table.data(), table.size());
        builder.doc()["extensionsUsed"] = {extension};
        builder.doc()["extensions"][extension] = {{"propertyTables", {{{"count", 2}, {"values", view}}}}};
        const std::string input = builder.write_glb(scratch.path(), "grid.glb");

        qova::GltfModelPtr model = read_ok(input);
        ASSERT_TRUE(model);
        const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, nullptr);
        ASSERT_EQ(parts.size(), 1u);
        const qova::PartLod lod = triangles_where(parts[0], [](const float* p) { return p[1] < 0.5f; });
        std::string problem;
        ASSERT_TRUE(qova::apply_gltf_lods(*model, {lod}, &problem)) << problem;
        const std::string output = scratch.path() + "/lod.glb";
        ASSERT_TRUE(qova::write_gltf(*model, output, true, &problem)) << problem;

        const tinygltf::Model out = load_ok(output);
        const tinygltf::Value& tables = out.extensions.at(extension).Get("propertyTables");
        ASSERT_TRUE(tables.IsArray());
        const int named = tables.Get(0).Get("values").GetNumberAsInt();
        ASSERT_GE(named, 0);
        ASSERT_LT(size_t(named), out.bufferViews.size());
        const tinygltf::BufferView& kept = out.bufferViews[size_t(named)];
        ASSERT_EQ(kept.byteLength, table.size());
        const std::vector<unsigned char>& data = out.buffers.at(size_t(kept.buffer)).data;
        ASSERT_LE(kept.byteOffset + kept.byteLength, data.size());
        EXPECT_TRUE(std::equal(table.begin(), table.end(), data.begin() + std::ptrdiff_t(kept.byteOffset)));
    }
}

TEST(GltfModel, LodsThatDoNotFitAreRefused)
{
    ScratchDir scratch;
    const std::string input = qova::testing::shared_fixture().write_gltf(scratch.path(), "halves.gltf", "halves.bin");
    qova::GltfModelPtr model = read_ok(input);
    ASSERT_TRUE(model);
    const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, nullptr);
    ASSERT_EQ(parts.size(), 2u);
    const uint32_t n = uint32_t(parts[0].positions.size() / 3);
    qova::PartLod good;
    good.indices = {0, 1, 2};
    struct Case {
        std::vector<qova::PartLod> lods;
        std::string line;
    };
    qova::PartLod past;
    past.indices = {0, 1, n};
    qova::PartLod ragged;
    ragged.indices = {0, 1, 2, 3};
    const std::vector<Case> cases = {
        {{good}, "got 1 LODs for 2 parts"},
        {{good, past}, "Halves (primitive 1): the LOD names a vertex past the part's"},
        {{ragged, good}, "Halves (primitive 0): the LOD is not a whole, non-empty list of triangles"},
        {{qova::PartLod(), good}, "Halves (primitive 0): the LOD is not a whole, non-empty list of triangles"},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_FALSE(qova::apply_gltf_lods(*model, c.lods, &problem));
        EXPECT_NE(problem.find(c.line), std::string::npos) << problem;
    }
    // Still whole: the same parts as before.
    const std::vector<qova::MeshPart> again = qova::gltf_parts(*model, nullptr);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].indices, parts[0].indices);
    EXPECT_EQ(again[1].positions, parts[1].positions);
}

} // namespace
