// qova-lod-mesh --lods from the outside: a chain of levels in one glTF
// (MSFT_lod, validator-clean, skins shared), in formats assimp writes
// (NAME_LODn nodes, read back with assimp), one file per level with --split,
// and the command lines it refuses.
#include "child_process.h"
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "obj_text.h"
#include "tool_runs.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qova::testing::ScratchDir;
using qova::testing::expect_no_new_errors;
using qova::testing::load_ok;
using qova::testing::mesh_triangles;
using qova::testing::names_in;
using qova::testing::run_tool;
using qova::testing::snapshot;
using qova::testing::stdout_of;

// Within what rounding and the library's last collapses allow.
void expect_near_ratio(size_t triangles, size_t original, double ratio)
{
    EXPECT_LE(double(triangles), ratio * double(original) + 1.0) << "ratio " << ratio;
    EXPECT_GE(double(triangles), ratio * double(original) * 0.8) << "ratio " << ratio;
}

// Two capsules (Head, Body) as one OBJ, a few hundred triangles each.
std::string write_two_part_obj(const std::string& dir, const std::string& name = "figure.obj")
{
    const std::string path = dir + "/" + name;
    const std::string text = qova::testing::two_capsules_obj();
    EXPECT_TRUE(qova::testing::write_file(path, text.data(), text.size()));
    return path;
}

constexpr size_t kPartTriangles = 24 * 12 * 2;

struct ImportedNode {
    std::string parent;
    std::vector<const aiMesh*> meshes;
};

// Every node of the re-imported file by name, with its parent and meshes.
std::map<std::string, ImportedNode> import_nodes(Assimp::Importer& importer, const std::string& path)
{
    std::map<std::string, ImportedNode> out;
    const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate);
    EXPECT_NE(scene, nullptr) << path << ": " << importer.GetErrorString();
    if (scene == nullptr)
        return out;
    std::vector<const aiNode*> stack {scene->mRootNode};
    while (!stack.empty()) {
        const aiNode* node = stack.back();
        stack.pop_back();
        ImportedNode& entry = out[node->mName.C_Str()];
        entry.parent = node->mParent ? node->mParent->mName.C_Str() : "";
        for (unsigned k = 0; k < node->mNumMeshes; ++k)
            entry.meshes.push_back(scene->mMeshes[node->mMeshes[k]]);
        for (unsigned c = 0; c < node->mNumChildren; ++c)
            stack.push_back(node->mChildren[c]);
    }
    return out;
}

size_t triangles_of(const std::vector<const aiMesh*>& meshes)
{
    size_t n = 0;
    for (const aiMesh* mesh : meshes)
        if (mesh->mPrimitiveTypes & aiPrimitiveType_TRIANGLE)
            n += mesh->mNumFaces;
    return n;
}

// The skinned, morphed, animated fixture as a chain, in .gltf and .glb, with
// the default thresholds and with chosen ones: LOD0 untouched, each level a
// node with the same skin and a mesh of its own near its ratio, listed in
// MSFT_lod with one threshold per level, and nothing the validator objects to.
TEST(LodChain, SkinnedGltfCarriesItsLevelsInMsftLod)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_fixture().write_gltf(scratch.path(), "body.gltf", "body.bin");
    const tinygltf::Model in = load_ok(input);
    const size_t in_triangles = mesh_triangles(in, 0);
    const size_t in_vertices = qova::testing::stored_vertices(in, in.meshes[0].primitives[0]);

    struct Case {
        std::string output;
        std::vector<std::string> extra;
        std::vector<double> coverage;
    };
    const std::vector<Case> cases = {
        {"chain.gltf", {}, {0.5 * std::sqrt(0.5), 0.25, 0.0}},
        {"chain.glb", {"--screen-coverage", "0.6,0.3,0.05"}, {0.6, 0.3, 0.05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string output = scratch.path() + "/" + c.output;
        // At the default normal weight the fixture's LOD2 keeps only vertices its
        // morph target barely moves, so the target is left out of it (with a
        // note); at 0.5 it keeps the lifted ones, and every level carries the
        // target checked below.
        std::vector<std::string> arguments = {"--lods", "0.5,0.25", "--normal-weight", "0.5"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        arguments.insert(arguments.end(), {input, output});
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_NE(stdout_of(run).find(" LOD1: " + std::to_string(in_triangles) + " -> "), std::string::npos) << stdout_of(run);
        EXPECT_NE(stdout_of(run).find("LOD2: " + std::to_string(in_triangles) + " -> "), std::string::npos) << stdout_of(run);
        EXPECT_NE(stdout_of(run).find("; reached 25%"), std::string::npos) << stdout_of(run);
        expect_no_new_errors(input, output);

        const tinygltf::Model out = load_ok(output);
        EXPECT_EQ(out.skins, in.skins);
        EXPECT_EQ(out.animations, in.animations);
        EXPECT_EQ(out.scenes, in.scenes);
        EXPECT_NE(std::find(out.extensionsUsed.begin(), out.extensionsUsed.end(), "MSFT_lod"), out.extensionsUsed.end());

        // LOD0 is the input's own mesh, value for value.
        const tinygltf::Node& body = out.nodes.at(0);
        ASSERT_EQ(body.mesh, 0);
        const tinygltf::Primitive& lod0 = out.meshes[0].primitives.at(0);
        const tinygltf::Primitive& original = in.meshes[0].primitives[0];
        EXPECT_EQ(qova::testing::primitive_indices(out, lod0), qova::testing::primitive_indices(in, original));
        ASSERT_EQ(qova::testing::stored_vertices(out, lod0), in_vertices);
        for (uint32_t v = 0; v < in_vertices; ++v)
            ASSERT_EQ(qova::testing::vertex_values(out, lod0, v), qova::testing::vertex_values(in, original, v));

        ASSERT_TRUE(body.extensions.count("MSFT_lod"));
        const tinygltf::Value& ids = body.extensions.at("MSFT_lod").Get("ids");
        ASSERT_TRUE(ids.IsArray());
        ASSERT_EQ(ids.ArrayLen(), 2u);
        ASSERT_TRUE(body.extras.Has("MSFT_screencoverage"));
        const tinygltf::Value& coverage = body.extras.Get("MSFT_screencoverage");
        ASSERT_EQ(coverage.ArrayLen(), c.coverage.size());
        for (size_t i = 0; i < c.coverage.size(); ++i)
            EXPECT_NEAR(coverage.Get(int(i)).GetNumberAsDouble(), c.coverage[i], 1e-9) << i;

        std::set<int> children;
        for (const tinygltf::Node& node : out.nodes)
            children.insert(node.children.begin(), node.children.end());
        size_t last_vertices = in_vertices;
        const double ratios[] = {0.5, 0.25};
        for (int level = 0; level < 2; ++level) {
            const int id = ids.Get(level).GetNumberAsInt();
            ASSERT_GE(id, 0);
            ASSERT_LT(size_t(id), out.nodes.size());
            const tinygltf::Node& node = out.nodes[size_t(id)];
            EXPECT_EQ(node.name, "BodyMesh_LOD" + std::to_string(level + 1));
            EXPECT_EQ(node.skin, body.skin);
            EXPECT_FALSE(children.count(id)) << "a level node is nobody's child";
            ASSERT_GE(node.mesh, 0);
            EXPECT_NE(node.mesh, body.mesh);
            expect_near_ratio(mesh_triangles(out, node.mesh), in_triangles, ratios[level]);
            const tinygltf::Primitive& primitive = out.meshes[size_t(node.mesh)].primitives.at(0);
            EXPECT_EQ(primitive.targets.size(), original.targets.size());
            EXPECT_EQ(primitive.attributes.size(), original.attributes.size());
            EXPECT_EQ(primitive.material, original.material);
            const size_t vertices = qova::testing::stored_vertices(out, primitive);
            EXPECT_LT(vertices, last_vertices);
            last_vertices = vertices;
        }
    }
}

// Chains through assimp: OBJ (no hierarchy: the groups carry the names),
// COLLADA and FBX (NAME_LODn under a parent that keeps the name), read back with
// assimp; and the skinned glTF fixture into COLLADA, each level keeping its
// bones and fewer vertices than the one before.
TEST(LodChain, AssimpFormatsNameEachLevel)
{
    ScratchDir scratch;
    const std::string obj = write_two_part_obj(scratch.path());
    const double ratios[] = {0.5, 0.25, 0.125};
    for (const char* output_name : {"chain.obj", "chain.dae", "chain.fbx"}) {
        SCOPED_TRACE(output_name);
        const std::string output = scratch.path() + "/" + output_name;
        const qova::ChildResult run = run_tool({"--lods", "0.5,0.25,0.125", obj, output});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_NE(stdout_of(run).find("Head LOD3: " + std::to_string(kPartTriangles) + " -> "), std::string::npos) << stdout_of(run);
        EXPECT_NE(stdout_of(run).find("total: 2 meshes at 3 levels, " + std::to_string(2 * kPartTriangles) + " -> "),
            std::string::npos)
            << stdout_of(run);

        Assimp::Importer importer;
        const std::map<std::string, ImportedNode> nodes = import_nodes(importer, output);
        for (const char* part : {"Head", "Body"}) {
            for (int level = 0; level <= 3; ++level) {
                const std::string name = std::string(part) + "_LOD" + std::to_string(level);
                const auto it = nodes.find(name);
                ASSERT_NE(it, nodes.end()) << name;
                const size_t triangles = triangles_of(it->second.meshes);
                if (level == 0) {
                    EXPECT_EQ(triangles, kPartTriangles) << name;
                } else {
                    expect_near_ratio(triangles, kPartTriangles, ratios[level - 1]);
                }
                if (std::string(output_name) != "chain.obj") {
                    EXPECT_EQ(it->second.parent, part) << name;
                }
            }
        }
    }

    // Without its animation, which assimp's COLLADA exporter writes in a form
    // its importer cannot resolve, with or without a chain.
    qova::testing::GltfBuilder skinned = qova::testing::skinned_fixture();
    skinned.doc().erase("animations");
    const std::string gltf = skinned.write_gltf(scratch.path(), "body.gltf", "body.bin");
    const std::string dae = scratch.path() + "/body_chain.dae";
    // UVs left out: assimp reads this fixture's normalized-integer UVs as values
    // that are not finite, which the filter refuses; the bones are the point here.
    const qova::ChildResult run = run_tool({"--lods", "0.5,0.25", "--uv-weight", "0", gltf, dae});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    Assimp::Importer importer;
    const std::map<std::string, ImportedNode> nodes = import_nodes(importer, dae);
    unsigned last_vertices = ~0u;
    for (int level = 0; level <= 2; ++level) {
        const auto it = nodes.find("BodyMesh_LOD" + std::to_string(level));
        ASSERT_NE(it, nodes.end()) << level;
        ASSERT_EQ(it->second.parent, "BodyMesh");
        ASSERT_EQ(it->second.meshes.size(), 1u);
        EXPECT_LT(it->second.meshes[0]->mNumVertices, last_vertices);
        last_vertices = it->second.meshes[0]->mNumVertices;
        for (const aiMesh* mesh : it->second.meshes) {
            EXPECT_GT(mesh->mNumBones, 0u) << "level " << level;
            for (unsigned b = 0; b < mesh->mNumBones; ++b)
                EXPECT_TRUE(nodes.count(mesh->mBones[b]->mName.C_Str())) << mesh->mBones[b]->mName.C_Str();
        }
    }
}

// A chain from a format only assimp reads into GLB: the levels are listed in
// MSFT_lod of each NAME_LOD0, not left in the hierarchy where a viewer would
// draw them all at once.
TEST(LodChain, AssimpChainIntoGltfListsLevelsInMsftLod)
{
    ScratchDir scratch;
    const std::string input = write_two_part_obj(scratch.path());
    const std::string output = scratch.path() + "/chain.glb";
    const qova::ChildResult run = run_tool({"--lods", "0.5,0.25", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const qova::testing::ValidatorReport report = qova::testing::validate_gltf(output);
    ASSERT_TRUE(report.ran) << report.problem;
    for (const std::string& error : report.errors)
        ADD_FAILURE() << error;

    const tinygltf::Model out = load_ok(output);
    std::map<std::string, int> node_named;
    std::map<int, int> parent_of;
    for (size_t n = 0; n < out.nodes.size(); ++n) {
        node_named[out.nodes[n].name] = int(n);
        for (int child : out.nodes[n].children)
            parent_of[child] = int(n);
    }
    for (const std::string part : {"Head", "Body"}) {
        SCOPED_TRACE(part);
        ASSERT_TRUE(node_named.count(part + "_LOD0"));
        const tinygltf::Node& lod0 = out.nodes[size_t(node_named[part + "_LOD0"])];
        EXPECT_EQ(parent_of.at(node_named[part + "_LOD0"]), node_named.at(part));
        ASSERT_TRUE(lod0.extensions.count("MSFT_lod"));
        const tinygltf::Value& ids = lod0.extensions.at("MSFT_lod").Get("ids");
        ASSERT_EQ(ids.ArrayLen(), 2u);
        EXPECT_EQ(lod0.extras.Get("MSFT_screencoverage").ArrayLen(), 3u);
        const double ratios[] = {0.5, 0.25};
        for (int level = 0; level < 2; ++level) {
            const int id = ids.Get(level).GetNumberAsInt();
            EXPECT_EQ(id, node_named.at(part + "_LOD" + std::to_string(level + 1)));
            EXPECT_FALSE(parent_of.count(id)) << "a level node is nobody's child";
            expect_near_ratio(mesh_triangles(out, out.nodes.at(size_t(id)).mesh), kPartTriangles, ratios[level]);
        }
    }
}

// --split: one file per level beside OUTPUT, each a whole model at its
// ratio; with one ratio, OUTPUT itself. Nothing else appears.
TEST(LodChain, SplitWritesOneFilePerLevel)
{
    struct Case {
        std::string lods;
        std::string output;
        std::set<std::string> files; // what the output folder holds afterwards
        std::vector<std::pair<std::string, double>> levels;
    };
    const std::vector<Case> cases = {
        {"0.5,0.25", "out.obj", {"out_LOD1.obj", "out_LOD1.mtl", "out_LOD2.obj", "out_LOD2.mtl"},
            {{"out_LOD1.obj", 0.5}, {"out_LOD2.obj", 0.25}}},
        {"0.25", "out.obj", {"out.obj", "out.mtl"}, {{"out.obj", 0.25}}},
        {"0.5,0.25", "out.gltf", {"out_LOD1.gltf", "out_LOD1.bin", "out_LOD2.gltf", "out_LOD2.bin"},
            {{"out_LOD1.gltf", 0.5}, {"out_LOD2.gltf", 0.25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lods + " " + c.output);
        ScratchDir in_dir, out_dir;
        const bool gltf = fs::path(c.output).extension() == ".gltf";
        const std::string input = gltf
            ? qova::testing::skinned_fixture().write_gltf(in_dir.path(), "body.gltf", "body.bin")
            : write_two_part_obj(in_dir.path());
        const qova::ChildResult run = run_tool({"--lods", c.lods, "--split", input, out_dir.path() + "/" + c.output});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(names_in(out_dir.path()), c.files);
        for (const auto& [file, ratio] : c.levels) {
            const std::string path = out_dir.path() + "/" + file;
            if (gltf) {
                expect_no_new_errors(input, path);
                const tinygltf::Model model = load_ok(path);
                EXPECT_EQ(model.nodes.at(0).extensions.count("MSFT_lod"), 0u);
                expect_near_ratio(mesh_triangles(model, 0), 200, ratio);
                continue;
            }
            Assimp::Importer importer;
            const std::map<std::string, ImportedNode> nodes = import_nodes(importer, path);
            for (const char* part : {"Head", "Body"}) {
                ASSERT_TRUE(nodes.count(part)) << file << " " << part;
                expect_near_ratio(triangles_of(nodes.at(part).meshes), kPartTriangles, ratio);
            }
        }
    }
}

// A chain that fails after its work began (a filter that fails; a glTF that
// already is a chain, as the tool's own output is) fails with one line and
// leaves the folder as it was, staging included.
TEST(LodChain, FailuresLeaveTheFolderAsItWas)
{
    ScratchDir scratch;
    const std::string obj = write_two_part_obj(scratch.path());
    const std::string gltf = qova::testing::skinned_fixture().write_gltf(scratch.path(), "body.gltf", "body.bin");
    const std::string chained = scratch.path() + "/chained.gltf";
    ASSERT_EQ(run_tool({"--lods", "0.5", gltf, chained}).exit_status, 0);

    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--lods", "0.5,0.25", "--filter", "/bin/false", obj, scratch.path() + "/out.obj"}, " LOD"},
        {{"--lods", "0.5,0.25", "--split", "--filter", "/bin/false", gltf, scratch.path() + "/out.glb"}, " LOD"},
        {{"--lods", "0.25", chained, scratch.path() + "/again.gltf"}, "node 'BodyMesh' already has MSFT_lod levels"},
    };
    const auto before = snapshot(scratch.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const qova::ChildResult run = run_tool(c.arguments);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_EQ(snapshot(scratch.path()), before); // hidden staging folders included
    }
}

// Each refused command line: status 1, one line naming what is wrong, and
// nothing written.
TEST(LodChain, BadChainOptionsAreOneLine)
{
    ScratchDir scratch;
    const std::string input = write_two_part_obj(scratch.path());
    // Named like a split level of out.obj, to be refused as one.
    const std::string level_named = write_two_part_obj(scratch.path(), "out_LOD2.obj");
    const std::string output = scratch.path() + "/out.obj";
    struct Case {
        std::vector<std::string> options;
        std::string input;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--lods", ""}, input, "--lods takes numbers separated by commas"},
        {{"--lods"}, input, "--lods takes numbers separated by commas"},
        {{"--lods", "0.5,,0.25"}, input, "('' is not a number)"},
        {{"--lods", "half"}, input, "('half' is not a number)"},
        {{"--lods", "0.5;0.25"}, input, "('0.5;0.25' is not a number)"},
        {{"--lods", "0.5, 0.25"}, input, "(' 0.25' is not a number)"},
        {{"--lods", "0.25,0.5"}, input, "--lods: values must be strictly decreasing, but 0.5 follows 0.25"},
        {{"--lods", "0.5,0.5"}, input, "--lods: values must be strictly decreasing, but 0.5 follows 0.5"},
        {{"--lods", "1,0.5"}, input, "--lods: each value must be above 0 and below 1, not 1"},
        {{"--lods", "0.5,0"}, input, "--lods: each value must be above 0 and below 1, not 0"},
        {{"--lods", "0.5,-0.1"}, input, "--lods: each value must be above 0 and below 1, not -0.1"},
        {{"--lods", "nan"}, input, "('nan' is not a number)"},
        {{"--lods", "0.5", "--ratio", "0.3"}, input, "--ratio and --lods both given"},
        {{"--screen-coverage", "0.5,0.2"}, input, "--screen-coverage sets the thresholds of a chain: give --lods too"},
        {{"--split"}, input, "--split writes the levels of a chain one per file: give --lods too"},
        {{"--lods", "0.5,0.25", "--screen-coverage", "0.5,0.2"}, input,
            "--screen-coverage takes one value per level, LOD0 first: 3 for 2 ratios, not 2"},
        {{"--lods", "0.5,0.25", "--screen-coverage", "0.2,0.5,0"}, input,
            "--screen-coverage: values must be strictly decreasing, but 0.5 follows 0.2"},
        {{"--lods", "0.5", "--screen-coverage", "1.5,0"}, input,
            "--screen-coverage: each value must be from 0 to 1, not 1.5"},
        {{"--lods", "0.5", "--split", "--screen-coverage", "0.5,0"}, input, "--screen-coverage has no use with --split"},
        {{"--lods", "0.5,0.25", "--split"}, level_named, "is INPUT"},
    };
    const auto before = snapshot(scratch.path());
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {c.input, output});
        std::string joined;
        for (const std::string& a : arguments)
            joined += "'" + a + "' ";
        SCOPED_TRACE(joined);
        const qova::ChildResult run = run_tool(arguments);
        qova::testing::expect_one_failure_line(run, c.line);
        EXPECT_TRUE(run.out.empty()) << stdout_of(run);
        EXPECT_EQ(snapshot(scratch.path()), before);
    }
}

} // namespace
