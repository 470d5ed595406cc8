// Chains as engines take them: morph targets a level cannot show left out of
// it (glTF, the validator clean, animations cut to match), and FBX chains
// carrying an FBX LOD group with the thresholds, read back with assimp and
// with a small reader of the text of our own.
#include "assimp/fbx_lod_group.h"
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "tool_runs.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

using nlohmann::json;
using qova::testing::ScratchDir;
using qova::testing::load_ok;
using qova::testing::run_tool;
using qova::testing::stdout_of;

// A bumped grid "Face" with two morph targets: "Blink" moves every vertex by
// a millionth of the model's size, "Smile" by a third of it; the node's
// weights are animated.
std::string write_morph_grid(const std::string& dir)
{
    qova::testing::GltfBuilder b;
    const qova::testing::Grid grid = qova::testing::make_grid(16, 16);
    // Positions are stored flat, three floats to a vertex, so the vertex count is a third of the
    // array's length.
    const size_t n = grid.positions.size() / 3;
    std::vector<float> blink, smile;
    for (size_t v = 0; v < n; ++v) {
        blink.insert(blink.end(), {0.0f, 0.0f, 1e-6f});
        // The lift is 0.3 times the vertex's own x, so it tilts the sheet: a vertex at x = 0 stays
        // put and one at x = 1 rises by 0.3. A shift that differs from vertex to vertex cannot
        // pass for a move of the whole mesh.
        smile.insert(smile.end(), {0.0f, 0.0f, 0.3f * grid.positions[3 * v]});
    }
    const int position = b.add_floats(grid.positions, "VEC3", 34962, true);
    const int normal = b.add_floats(grid.normals, "VEC3");
    const int blink_at = b.add_floats(blink, "VEC3", 34962, true);
    const int smile_at = b.add_floats(smile, "VEC3", 34962, true);
    const int indices = b.add_u16_indices(grid.indices);
    const int times = b.add_floats({0.0f, 1.0f}, "SCALAR", 0, true);
    // Each key holds one weight per target, in target order: (Blink 0, Smile 0) at time 0 and
    // (Blink 1, Smile 0.5) at time 1. The two last weights differ so that the split check below
    // can tell which column was cut.
    const int values = b.add_floats({0.0f, 0.0f, 1.0f, 0.5f}, "SCALAR", 0);
    json& doc = b.doc();
    // Default weights, target names and the targets themselves are parallel lists, Blink first.
    // Reordering one of them means reordering the animation's output values as well.
    doc["meshes"] = json::array({{{"name", "Face"}, {"weights", {0.0, 0.0}},
        {"extras", {{"targetNames", {"Blink", "Smile"}}}},
        {"primitives", json::array({{{"attributes", {{"POSITION", position}, {"NORMAL", normal}}},
                           {"indices", indices},
                           {"targets", json::array({{{"POSITION", blink_at}}, {{"POSITION", smile_at}}})}}})}}});
    doc["nodes"] = json::array({{{"name", "Face"}, {"mesh", 0}, {"weights", {0.0, 0.0}}}});
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    doc["animations"] = json::array({{{"name", "Talk"},
        {"samplers", json::array({{{"input", times}, {"output", values}, {"interpolation", "LINEAR"}}})},
        {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 0}, {"path", "weights"}}}}})}}});
    return b.write_gltf(dir, "face.gltf", "face.bin");
}

std::vector<std::string> target_names(const tinygltf::Mesh& mesh)
{
    // A mesh without names gives an empty list, so lost names show up as a failed comparison in
    // the test and not as a crash here.
    std::vector<std::string> names;
    if (mesh.extras.IsObject() && mesh.extras.Has("targetNames"))
        for (size_t t = 0; t < mesh.extras.Get("targetNames").ArrayLen(); ++t)
            names.push_back(mesh.extras.Get("targetNames").Get(int(t)).Get<std::string>());
    return names;
}

// Every mesh's node in the file, by name: (targets, target names, node weights).
struct LevelMorphs {
    size_t targets = 0;
    std::vector<std::string> names;
    size_t node_weights = 0;
};

std::map<std::string, LevelMorphs> morphs_by_node(const tinygltf::Model& model)
{
    std::map<std::string, LevelMorphs> out;
    for (const tinygltf::Node& node : model.nodes) {
        // tinygltf marks a node that draws nothing with mesh -1, which must not be used as an
        // index.
        if (node.mesh < 0)
            continue;
        const tinygltf::Mesh& mesh = model.meshes[size_t(node.mesh)];
        // Targets are counted on the first primitive alone, which is enough for a fixture whose
        // mesh has just one. Two nodes of the same name would leave only the later one in the map.
        out[node.name] = {mesh.primitives[0].targets.size(), target_names(mesh), node.weights.size()};
        // glTF wants one default weight per target, so a level that drops a target must shorten
        // this list too. A mismatch is reported without ending the walk.
        EXPECT_EQ(mesh.weights.size(), mesh.primitives[0].targets.size()) << node.name;
    }
    return out;
}

TEST(LodChainMorphs, ALevelLosesTheTargetsItsDeviationHides)
{
    ScratchDir scratch;
    const std::string input = write_morph_grid(scratch.path());
    const std::string chained = scratch.path() + "/chain.gltf";
    // Three ratios make LOD1 to LOD3 beside the untouched LOD0; the coarsest, 0.1, is the level
    // expected to lose Blink.
    const qova::ChildResult run = run_tool({"--lods", "0.5,0.25,0.1", input, chained});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string out = stdout_of(run);
    // The expected text stops just before the measured distance, so the test does not depend on
    // its exact value.
    EXPECT_NE(out.find("note: Face LOD3: morph target \"Blink\" dropped: its largest move, "), std::string::npos) << out;
    EXPECT_EQ(out.find("\"Smile\" dropped"), std::string::npos) << out;
    qova::testing::expect_valid_against(input, chained);

    const std::map<std::string, LevelMorphs> chain = morphs_by_node(load_ok(chained));
    // These counts are asserted first because at() throws on a missing name, which would hide
    // which node was absent.
    ASSERT_EQ(chain.count("Face"), 1u);
    ASSERT_EQ(chain.count("Face_LOD3"), 1u);
    EXPECT_EQ(chain.at("Face").targets, 2u);
    EXPECT_EQ(chain.at("Face").names, (std::vector<std::string> {"Blink", "Smile"}));
    // Target count, names and node weights have to shrink together; a level with one target but
    // two node weights would be invalid glTF.
    EXPECT_EQ(chain.at("Face_LOD3").targets, 1u);
    EXPECT_EQ(chain.at("Face_LOD3").names, std::vector<std::string> {"Smile"});
    EXPECT_EQ(chain.at("Face_LOD3").node_weights, 1u);

    // One file per level: the level's own node is animated, so its weights
    // channel loses the dropped target's column too.
    const std::string split = scratch.path() + "/split.gltf";
    // With two ratios the 0.1 level is number 2, hence the _LOD2 file read below.
    const qova::ChildResult split_run = run_tool({"--lods", "0.5,0.1", "--split", input, split});
    ASSERT_EQ(split_run.exit_status, 0) << split_run.err;
    const std::string far_level = scratch.path() + "/split_LOD2.gltf";
    qova::testing::expect_valid_against(input, far_level);
    const tinygltf::Model far = load_ok(far_level);
    EXPECT_EQ(far.meshes[0].primitives[0].targets.size(), 1u);
    const tinygltf::Animation& talk = far.animations.at(0);
    const int output = talk.samplers.at(size_t(talk.channels.at(0).sampler)).output;
    // Element 1 is the second scalar of the output. With Blink's column cut the values are 0 and
    // 0.5, so it reads 0.5; left uncut they would be 0, 0, 1, 0.5 and it would read 0.
    EXPECT_EQ(qova::testing::element_values(far, output, 1), std::vector<double> {0.5});

    // --keep-morphs: every level keeps both.
    const std::string kept = scratch.path() + "/kept.gltf";
    const qova::ChildResult keep_run = run_tool({"--lods", "0.5,0.25,0.1", "--keep-morphs", input, kept});
    ASSERT_EQ(keep_run.exit_status, 0) << keep_run.err;
    EXPECT_EQ(stdout_of(keep_run).find("dropped"), std::string::npos) << stdout_of(keep_run);
    // The loaded model is a temporary that is gone before the loop body runs, which is fine
    // because the map holds copies of names and counts, not references into the model.
    for (const auto& [name, morphs] : morphs_by_node(load_ok(kept)))
        EXPECT_EQ(morphs.targets, 2u) << name;
}

// Our own look at FBX text: each model's type and parent, each LodGroup
// attribute's model and thresholds.
struct FbxOutline {
    std::map<std::string, std::string> model_type; // by name
    std::map<std::string, std::string> parent;     // model name -> parent model name
    std::map<std::string, std::vector<double>> group_thresholds; // group model -> thresholds
};

FbxOutline outline_fbx(const std::string& path)
{
    // A file that cannot be opened reads as empty text and gives an empty outline, which the
    // callers' count checks then report.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string fbx = text.str();
    FbxOutline outline;
    // FBX connections refer to objects by id, so ids are gathered here first and turned into names
    // when the connections are read.
    std::map<std::string, std::string> model_of_id;
    std::map<std::string, std::vector<double>> attribute_thresholds;
    // The raw strings need the "re" delimiter because the patterns contain a closing parenthesis
    // followed by a quote, which would end a plain raw string. A record such as Model: 12,
    // "Model::Hat", "LodGroup" yields id 12, name Hat and type LodGroup.
    const std::regex model(R"re(Model: (\d+), "Model::([^"]*)", "([^"]*)")re");
    for (std::sregex_iterator it(fbx.begin(), fbx.end(), model), end; it != end; ++it) {
        model_of_id[(*it)[1]] = (*it)[2];
        outline.model_type[(*it)[2]] = (*it)[3];
    }
    // The body runs to the first closing brace, passing over any opening brace inside it, so
    // thresholds are found only if they come before that point.
    const std::regex attribute(R"re(NodeAttribute: (\d+), "[^"]*", "LodGroup" \{([^}]*)\})re");
    const std::regex threshold(R"re("Thresholds\|Level\d+", "Distance", "", "", ([0-9.e+-]+))re");
    for (std::sregex_iterator it(fbx.begin(), fbx.end(), attribute), end; it != end; ++it) {
        // The inner iterator points into this string, so it has to be a named copy that lives as
        // long as the loop.
        const std::string body = (*it)[2];
        // Taking the reference creates the entry even when no threshold matches, so a group
        // without thresholds is still seen, with an empty list.
        std::vector<double>& values = attribute_thresholds[(*it)[1]];
        for (std::sregex_iterator t(body.begin(), body.end(), threshold); t != end; ++t)
            values.push_back(std::stod((*t)[1]));
    }
    // The child's id comes first and the parent's second. A link to an id that belongs to no
    // model, such as the scene's own 0, is recorded nowhere.
    const std::regex connection(R"re(C: "OO", (\d+), (\d+))re");
    for (std::sregex_iterator it(fbx.begin(), fbx.end(), connection), end; it != end; ++it) {
        const std::string child = (*it)[1], parent = (*it)[2];
        if (model_of_id.count(child) && model_of_id.count(parent))
            outline.parent[model_of_id[child]] = model_of_id[parent];
        // Thresholds sit on the attribute, not on the model, so the link between the two is what
        // gives them a model's name.
        if (attribute_thresholds.count(child) && model_of_id.count(parent))
            outline.group_thresholds[model_of_id[parent]] = attribute_thresholds[child];
    }
    return outline;
}

std::map<std::string, std::string> assimp_parents(const std::string& path)
{
    // The importer owns the scene and frees it on return, so the map keeps copies of the names and
    // no node pointers.
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, 0);
    // gtest's ASSERT macros work only in functions returning void, so the failure is recorded here
    // and the null scene handled separately below.
    EXPECT_NE(scene, nullptr) << importer.GetErrorString();
    std::map<std::string, std::string> parents;
    if (scene == nullptr)
        return parents;
    std::vector<const aiNode*> stack {scene->mRootNode};
    while (!stack.empty()) {
        const aiNode* node = stack.back();
        stack.pop_back();
        // The root has no parent and is entered with an empty string.
        parents[node->mName.C_Str()] = node->mParent ? node->mParent->mName.C_Str() : "";
        for (unsigned c = 0; c < node->mNumChildren; ++c)
            stack.push_back(node->mChildren[c]);
    }
    return parents;
}

// A grid "Body" with a child node "Hat" drawing the same mesh.
std::string write_body_with_child(const std::string& dir)
{
    qova::testing::GltfBuilder b;
    const qova::testing::Grid grid = qova::testing::make_grid(12, 12);
    const int position = b.add_floats(grid.positions, "VEC3", 34962, true);
    const int indices = b.add_u16_indices(grid.indices);
    json& doc = b.doc();
    doc["meshes"] = json::array({{{"name", "Sheet"},
        {"primitives", json::array({{{"attributes", {{"POSITION", position}}}, {"indices", indices}}})}}});
    // Only Body is listed in the scene, which makes it the file's single root; the grouping
    // checked in the test depends on that.
    doc["nodes"] = json::array({{{"name", "Body"}, {"mesh", 0}, {"children", {1}}},
        {{"name", "Hat"}, {"mesh", 0}, {"translation", {0.0, 2.0, 0.0}}}});
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    return b.write_gltf(dir, "body.gltf", "body.bin");
}

TEST(LodChainFbx, ChainsCarryAnFbxLodGroupWithTheirThresholds)
{
    ScratchDir scratch;
    const std::string input = write_body_with_child(scratch.path());
    const std::string output = scratch.path() + "/chain.fbx";
    const qova::ChildResult run =
        run_tool({"--lods", "0.5,0.25", "--screen-coverage", "0.6,0.3,0", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;

    const FbxOutline outline = outline_fbx(output);
    // Hat's levels are its only children: Hat is the group. assimp writes
    // the file's one root node, Body, as the FBX scene itself, so Body's
    // levels sit beside Hat there and get a group of their own.
    ASSERT_EQ(outline.model_type.count("Hat"), 1u);
    ASSERT_EQ(outline.model_type.count("Body_LODGroup"), 1u);
    EXPECT_EQ(outline.model_type.at("Hat"), "LodGroup");
    EXPECT_EQ(outline.model_type.at("Body_LODGroup"), "LodGroup");
    for (const std::string group : {"Hat", "Body_LODGroup"}) {
        ASSERT_EQ(outline.group_thresholds.count(group), 1u) << group;
        // Coverage fractions come out as percentages, 0.6 as 60 and 0.3 as 30. Three levels have
        // two switches between them, so the closing 0 is not among the thresholds.
        EXPECT_EQ(outline.group_thresholds.at(group), (std::vector<double> {60.0, 30.0})) << group;
    }
    const std::map<std::string, std::string> parents = assimp_parents(output);
    for (int level = 0; level <= 2; ++level) {
        const std::string suffix = "_LOD" + std::to_string(level);
        // Parents are checked twice, from the text and through assimp, so that a file only one of
        // the two readers understands does not pass.
        EXPECT_EQ(outline.parent.at("Body" + suffix), "Body_LODGroup");
        EXPECT_EQ(outline.parent.at("Hat" + suffix), "Hat");
        EXPECT_EQ(parents.at("Body" + suffix), "Body_LODGroup") << suffix;
        EXPECT_EQ(parents.at("Hat" + suffix), "Hat") << suffix;
    }
}

TEST(LodChainFbx, TextItCannotReadIsLeftAsItWas)
{
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"Kaydara FBX Binary  \x00\x1a", "binary FBX"},
        {"Objects:  {\n\tModel: 1, \"Model::A\", \"Null\" {\n", "is not closed"},
        {"Objects:  {\n\tModel: 1, \"Model::A\n}\n", "does not end on its line"},
        {"Objects:  {\n}\n", "no Objects or no Connections"},
        {"Objects:  {\n\tModel: x, \"Model::A\", \"Null\" {\n\t}\n}\nConnections:  {\n}\n", "has no number"},
        {std::string(100, '{'), "a record name"},
        {[] {
             // A hundred named records, each opened inside the last and none closed; unlike the
             // bare braces above, these have names, so the depth is what gets refused.
             std::string deep;
             for (int k = 0; k < 100; ++k)
                 deep += "A: {\n";
             return deep;
         }(),
            "nested deeper"},
    };
    for (const auto& c : cases) {
        // The function edits its text in place, so it gets a copy to be compared with the original
        // afterwards.
        std::string text = c.text;
        // Starting from 7 shows that the function itself sets the count to 0 on failure; starting
        // from 0 would prove nothing.
        size_t groups = 7;
        std::string problem;
        EXPECT_FALSE(qova::add_lod_groups_to_fbx_text(text, 1, {0.5, 0.0}, &groups, &problem)) << c.problem;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(groups, 0u);
    }
}

} // namespace
