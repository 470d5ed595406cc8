// Lighter skins per level: influences capped, joints handed to their nearest
// kept ancestor (by name or because the level cannot show them), the level
// posed again with what it keeps; and the tool writing such levels into
// glTF (a skin of the used joints per level, validator-clean) and into
// formats assimp writes (each level's mesh with the bones it uses).
#include "common/skin_reduction.h"
#include "gltf/gltf_model.h"
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "tool_runs.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

namespace {

using qova::JointWeight;
using qova::testing::ScratchDir;
using qova::testing::run_tool;
using qova::testing::stdout_of;

// The position in this list is the joint number that the removal flags, destinations and
// influences below use, so 1 is Hand and 4 is Thumb. The reader's joint names are compared with
// it, so the order must stay that of the fixture's skin.
const std::vector<std::string> kHandJoints = {"Root", "Hand", "IndexFinger", "MiddleFinger", "Thumb"};
// One entry per joint of kHandJoints, holding its parent's position there, with -1 for the root.
// The fingers and the thumb all hang from Hand, so whatever is removed among them falls to joint 1
// while Hand is kept.
const std::vector<int> kHandParents = {-1, 0, 1, 1, 1};

// A pattern has to cover the name from its first to its last character, case included. A star may
// stand for nothing, a question mark takes exactly one character, and an empty pattern matches
// only an empty name.
TEST(SkinReduction, GlobsMatchWholeNames)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The failing rows matter as much as the matching ones: "*Toe" on "LeftToeEnd" leaves "End"
    // uncovered, and "a*b*c" on "aXXbYYb" runs out of name before it finds a c. "a*b*c" on
    // "aXXbYYbc" needs the second star to run past a later b.
    const Case cases[] = {
        {"*Finger*", "IndexFinger", true}, {"*Finger*", "Finger", true}, {"*Finger*", "Thumb", false},
        {"*Toe", "LeftToe", true}, {"*Toe", "LeftToeEnd", false}, {"Hand", "Hand", true}, {"Hand", "hand", false},
        {"F?nger", "Finger", true}, {"F?nger", "Fnger", false}, {"*", "", true}, {"", "", true}, {"", "a", false},
        {"a*b*c", "aXXbYYbc", true}, {"a*b*c", "aXXbYYb", false}, {"**x", "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qova::glob_matches(c.pattern, c.name), c.matches) << c.pattern << " on " << c.name;
}

TEST(SkinReduction, InfluencesMoveToKeptAncestorsAndAreCapped)
{
    // Joints of the hand; the two removed fingers go to Hand.
    const std::vector<char> removed = {0, 0, 1, 1, 0};
    // Entry j of the result is the joint that takes over the weights of joint j, and a kept joint
    // maps to itself. Here 2 and 3 are removed and their parent 1 is kept, so both become 1.
    const std::vector<int> destination = qova::joint_destinations(kHandParents, removed);
    EXPECT_EQ(destination, (std::vector<int>{0, 1, 1, 1, 4}));
    // A removed root has no ancestor to go to, nor a joint whose ancestors are all removed: they stay.
    EXPECT_EQ(qova::joint_destinations(kHandParents, {1, 1, 0, 0, 0}), (std::vector<int>{0, 1, 2, 3, 4}));
    // Past a removed parent to the nearest kept ancestor.
    EXPECT_EQ(qova::joint_destinations(kHandParents, {0, 1, 1, 1, 0}), (std::vector<int>{0, 0, 0, 0, 4}));

    // A cap of 0 means no cap: the first case keeps both influences that remain after merging.
    struct Case {
        const char* name;
        std::vector<JointWeight> in;
        int cap;
        std::vector<JointWeight> out;
    };
    // Merging adds weights that land on one joint: 0.4 + 0.3 + 0.2 gives Hand 0.9. After the cap
    // the rest is scaled back to a sum of 1: 0.5 and 0.3 stay, their sum is 0.8, so they become
    // 0.625 and 0.375. A lone weight of 2 becomes 1 in the same way, and a vertex without a usable
    // weight ends with an empty list.
    const Case cases[] = {
        {"merged onto Hand, which already weighs", {{1, 0.4f}, {2, 0.3f}, {3, 0.2f}, {4, 0.1f}}, 0, {{1, 0.9f}, {4, 0.1f}}},
        {"capped at one after merging", {{1, 0.4f}, {2, 0.3f}, {3, 0.2f}, {4, 0.1f}}, 1, {{1, 1.0f}}},
        {"capped at two, renormalised", {{0, 0.5f}, {4, 0.3f}, {1, 0.2f}}, 2, {{0, 0.625f}, {4, 0.375f}}},
        {"zero and broken weights dropped", {{0, 0.0f}, {4, std::nanf("")}, {1, 2.0f}}, 4, {{1, 1.0f}}},
        {"ties go to the lower joint", {{4, 0.5f}, {0, 0.5f}}, 1, {{0, 1.0f}}},
        {"nothing left", {{0, 0.0f}}, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reduction edits the list in place, so it works on a copy of the constant case.
        std::vector<JointWeight> influences = c.in;
        qova::reduce_influences(influences, destination, c.cap);
        // Fatal on a mismatch, because the loop below indexes the expected list by the size of the
        // actual one. It compares position by position, so the order of the influences is checked
        // too.
        ASSERT_EQ(influences.size(), c.out.size());
        for (size_t i = 0; i < influences.size(); ++i) {
            EXPECT_EQ(influences[i].joint, c.out[i].joint);
            EXPECT_NEAR(influences[i].weight, c.out[i].weight, 1e-6);
        }
    }
}

// The part goes through a written file and the glTF reader, so its parents, joint matrices and
// poses are the reader's own. A function that returns a value cannot use the fatal assertions, so
// a failure is recorded and an empty part returned; callers assert that the part has poses before
// they rely on it.
qova::MeshPart read_hand_part(const std::string& dir)
{
    std::string problem;
    const std::string path = qova::testing::skinned_hand_fixture().write_glb(dir, "hand.glb");
    qova::GltfModelPtr model = qova::read_gltf(path, &problem);
    EXPECT_TRUE(model) << problem;
    std::vector<std::string> notes;
    std::vector<qova::MeshPart> parts = model ? qova::gltf_parts(*model, &notes) : std::vector<qova::MeshPart>();
    EXPECT_EQ(parts.size(), 1u);
    return parts.empty() ? qova::MeshPart() : parts[0];
}

// The largest difference between matching components, not a distance between points. Lists of
// different lengths give 1e30, so a check against a small upper bound fails rather than passing on
// the part they share.
double largest_difference(const std::vector<float>& a, const std::vector<float>& b)
{
    double largest = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        largest = std::max(largest, std::fabs(double(a[i]) - double(b[i])));
    return a.size() == b.size() ? largest : 1e30;
}

// The reader's joint matrices and parents pose the part as its own poses do,
// and a reduced level is posed with the weights it keeps.
TEST(SkinReduction, LevelIsPosedAgainWithTheWeightsItKeeps)
{
    ScratchDir scratch;
    const qova::MeshPart part = read_hand_part(scratch.path());
    // The destinations and joint counts expected below are written as plain joint numbers, so they
    // mean something only if the joints arrive in this order.
    ASSERT_EQ(part.skin.joint_names, kHandJoints);
    EXPECT_EQ(part.skin.joint_parent, kHandParents);
    ASSERT_FALSE(part.skin.posed.empty());
    // Each pose needs its own set of joint matrices, since a reduced skin is posed from them
    // again.
    ASSERT_EQ(part.skin.joint_matrices.size(), part.skin.posed.size());

    qova::LevelSkinSettings same; // four influences: all the fixture has
    same.max_influences = 4;
    // The level is given all the part's triangles and a threshold of 0, so any difference in the
    // poses comes from the weights and not from simplification.
    const qova::LevelSkin unchanged = qova::reduce_level_skin(part, part.indices, same, 0.0);
    // The skin counts as reduced even here, where a cap of four takes nothing away and all five
    // joints stay in use.
    ASSERT_TRUE(unchanged.reduced);
    EXPECT_EQ(unchanged.influences, 4);
    EXPECT_EQ(unchanged.joints_used, 5);
    ASSERT_EQ(unchanged.posed.size(), part.skin.posed.size());
    // With the weights unchanged, posing from the matrices must land on the reader's own poses;
    // 1e-5 leaves room for float rounding only.
    for (size_t p = 0; p < part.skin.posed.size(); ++p)
        EXPECT_LT(largest_difference(unchanged.posed[p], part.skin.posed[p]), 1e-5) << "pose " << p;

    qova::LevelSkinSettings fingers;
    fingers.max_influences = 1;
    fingers.remove_patterns = {"*Finger*"};
    const qova::LevelSkin reduced = qova::reduce_level_skin(part, part.indices, fingers, 0.0);
    EXPECT_EQ(reduced.influences, 1);
    // The two fingers hand their weights to Hand, which leaves 3 of 5 in use. The joint count
    // below still tells the size of the original skin, as the text "3 of 5 joints" needs both.
    EXPECT_EQ(reduced.joints_used, 3); // Root, Hand, Thumb
    EXPECT_EQ(reduced.joint_count, 5);
    EXPECT_EQ(reduced.destination, (std::vector<int>{0, 1, 1, 1, 4}));
    ASSERT_EQ(reduced.posed.size(), part.skin.posed.size());
    // The largest movement over all poses is taken, because a single pose might hardly bend the
    // fingers. Poses merely copied from the part would give 0 and fail.
    double moved = 0.0;
    for (size_t p = 0; p < part.skin.posed.size(); ++p)
        moved = std::max(moved, largest_difference(reduced.posed[p], part.skin.posed[p]));
    EXPECT_GT(moved, 1e-3) << "the fingers follow Hand now";
    // The text opens with a semicolon because it is appended to a level's line in the tool's
    // output, and it is empty for a level whose skin was not reduced. One influence is written in
    // the singular.
    EXPECT_EQ(qova::level_skin_text(reduced), "; 1 influence, 3 of 5 joints");
    EXPECT_EQ(qova::level_skin_text(qova::LevelSkin()), "");
}

// Automatic removal takes the joints whose move the threshold hides, never a
// root, and none at all under a threshold of 0.
TEST(SkinReduction, AutomaticRemovalFollowsTheThreshold)
{
    ScratchDir scratch;
    const qova::MeshPart part = read_hand_part(scratch.path());
    ASSERT_FALSE(part.skin.posed.empty());
    qova::LevelSkinSettings automatic;
    automatic.auto_remove = true;
    // The two bounds are equal in both rows, so each asks for an exact count.
    struct Case {
        const char* name;
        double threshold;
        int joints_at_most, joints_at_least;
    };
    const Case cases[] = {
        {"nothing hidden at 0", 0.0, 5, 5},
        {"everything but the root under a huge threshold", 1e6, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At a threshold of 1e6 every joint's move is hidden, and the joints collapse up the tree
        // until only the root is used. It has no ancestor to take its weights, so one joint is the
        // least this skin can reach.
        const qova::LevelSkin level = qova::reduce_level_skin(part, part.indices, automatic, c.threshold);
        EXPECT_LE(level.joints_used, c.joints_at_most);
        EXPECT_GE(level.joints_used, c.joints_at_least);
        EXPECT_EQ(level.destination[0], 0) << "the root stays";
    }
    // A threshold between: the fingers' far rings move by a few tenths in the
    // seeded poses, so a small threshold keeps at least them.
    const qova::LevelSkin small = qova::reduce_level_skin(part, part.indices, automatic, 1e-4);
    EXPECT_EQ(small.joints_used, 5);
}

// --- The tool.

std::vector<std::string> tool_arguments(const std::string& input, const std::string& output,
    std::vector<std::string> more)
{
    std::vector<std::string> arguments = {input, output};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The joints' nodes of the level a node draws, and its vertices' influences
// by node: [vertex] -> {node: weight}, zero weights left out.
struct LevelInfluences {
    std::vector<int> joint_nodes;
    std::vector<std::map<int, double>> vertices;
    size_t influence_sets = 0;
};

LevelInfluences level_influences(const tinygltf::Model& doc, int node)
{
    LevelInfluences out;
    const tinygltf::Node& n = doc.nodes[size_t(node)];
    // A node without a skin or a mesh gives an empty result, so a caller that loops over the
    // vertices should first check that there are some.
    if (n.skin < 0 || n.mesh < 0)
        return out;
    out.joint_nodes = doc.skins[size_t(n.skin)].joints;
    for (const tinygltf::Primitive& primitive : doc.meshes[size_t(n.mesh)].primitives) {
        const size_t count = qova::testing::stored_vertices(doc, primitive);
        // Vertices of several primitives are laid end to end; this is where the current
        // primitive's begin.
        const size_t first = out.vertices.size();
        out.vertices.resize(first + count);
        // Two sets of four hold up to eight influences, the highest cap the tool accepts.
        for (int set = 0; set < 2; ++set) {
            const auto joints = primitive.attributes.find("JOINTS_" + std::to_string(set));
            const auto weights = primitive.attributes.find("WEIGHTS_" + std::to_string(set));
            if (joints == primitive.attributes.end() || weights == primitive.attributes.end())
                continue;
            // Records the highest set present, so 1 means that JOINTS_0 and WEIGHTS_0 alone carry
            // the level.
            out.influence_sets = std::max(out.influence_sets, size_t(set + 1));
            for (size_t v = 0; v < count; ++v) {
                const std::vector<double> j = qova::testing::element_values(doc, joints->second, v);
                const std::vector<double> w = qova::testing::element_values(doc, weights->second, v);
                for (size_t c = 0; c < 4; ++c)
                    if (w[c] > 0.0) {
                        // A stored joint number is a position in the skin's joint list. One out of
                        // range is reported as a failure, then skipped so that the lookup stays
                        // inside the list. Weights add up when a joint fills more than one slot of
                        // a vertex.
                        EXPECT_LT(size_t(j[c]), out.joint_nodes.size());
                        if (size_t(j[c]) < out.joint_nodes.size())
                            out.vertices[first + v][out.joint_nodes[size_t(j[c])]] += w[c];
                    }
            }
        }
    }
    return out;
}

// Parsing without exceptions turns an absent or malformed file into a discarded value, which the
// caller's is_object check then reports as a test failure.
nlohmann::json read_json(const std::string& path)
{
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

// Node numbers in the fixture's document, not joint numbers: Root is node 2, written as a plain 2
// in the tests, so joint j of the hand is node j + 2.
constexpr int kHandNode = 3, kIndexNode = 4, kMiddleNode = 5, kThumbNode = 6;

TEST(SkinReductionTool, GltfChainLevelsHaveCappedInfluencesAndTheirOwnSkins)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_hand_fixture().write_glb(scratch.path(), "hand.glb");
    const std::string output = scratch.path() + "/hand_lods.glb", report = scratch.path() + "/report.json";
    // The caps go one to each ratio in order, so LOD1 gets 4, LOD2 gets 2 and LOD3 gets 1. The
    // prefix "3:" limits the finger removal to LOD3.
    const qova::ChildResult run = run_tool(tool_arguments(input, output,
        {"--lods", "0.5,0.25,0.1", "--max-influences", "4,2,1", "--remove-bones", "3:*Finger*", "--report", report}));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string out = stdout_of(run);
    EXPECT_NE(out.find("Hand LOD2: "), std::string::npos) << out;
    EXPECT_NE(out.find("; 2 influences, "), std::string::npos) << out;
    EXPECT_NE(out.find("; 1 influence, "), std::string::npos) << out;

    const tinygltf::Model doc = qova::testing::load_ok(output);
    const tinygltf::Node& lod0 = doc.nodes[0];
    ASSERT_TRUE(lod0.extensions.count("MSFT_lod"));
    // The extension sits on the LOD0 node and lists the nodes of the coarser levels, so entry 0 is
    // LOD1.
    const tinygltf::Value& ids = lod0.extensions.at("MSFT_lod").Get("ids");
    ASSERT_EQ(ids.ArrayLen(), 3u);
    const LevelInfluences original = level_influences(doc, 0);
    EXPECT_EQ(original.joint_nodes.size(), 5u) << "LOD0 keeps its skin";
    const size_t caps[] = {4, 2, 1};
    for (size_t level = 0; level < 3; ++level) {
        SCOPED_TRACE("LOD" + std::to_string(level + 1));
        const LevelInfluences influences = level_influences(doc, ids.Get(int(level)).GetNumberAsInt());
        ASSERT_FALSE(influences.vertices.empty());
        EXPECT_EQ(influences.influence_sets, 1u);
        for (const std::map<int, double>& vertex : influences.vertices) {
            EXPECT_LE(vertex.size(), caps[level]);
            double total = 0.0;
            for (const auto& [node, weight] : vertex)
                total += weight;
            // Dropping influences must not lose weight: what is left of a vertex has to sum to 1
            // again, or it would be posed wrongly.
            EXPECT_NEAR(total, 1.0, 1e-5);
        }
        if (level < 2)
            continue;
        // LOD3: the fingers are gone from its skin, their weights on Hand.
        const std::set<int> joints(influences.joint_nodes.begin(), influences.joint_nodes.end());
        EXPECT_LT(joints.size(), original.joint_nodes.size());
        EXPECT_FALSE(joints.count(kIndexNode));
        EXPECT_FALSE(joints.count(kMiddleNode));
        EXPECT_TRUE(joints.count(kHandNode));
        // With the fingers gone, each vertex must still hang from a joint that is left: Hand,
        // Thumb or Root.
        for (const std::map<int, double>& vertex : influences.vertices)
            EXPECT_TRUE(vertex.count(kHandNode) || vertex.count(kThumbNode) || vertex.count(2));
    }
    qova::testing::expect_valid_against(input, output);

    const nlohmann::json record = read_json(report);
    ASSERT_TRUE(record.is_object());
    // The report lists only the levels made, so entry 0 is LOD1 and lines up with the caps above.
    const nlohmann::json& levels = record["files"][0]["meshes"][0]["levels"];
    ASSERT_EQ(levels.size(), 3u);
    for (size_t level = 0; level < 3; ++level) {
        SCOPED_TRACE("LOD" + std::to_string(level + 1));
        EXPECT_LE(levels[level]["influences"].get<int>(), int(caps[level]));
        // A level with a reduced skin is also measured in its poses, since its rest shape cannot
        // show what the lost influences change.
        EXPECT_TRUE(levels[level]["deviation"]["posed_max"].is_number());
    }
    EXPECT_LT(levels[2]["joints"].get<int>(), 5);
}

// One file per level: each level's own skin written into its file.
TEST(SkinReductionTool, SplitLevelsCarryTheirSkins)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_hand_fixture().write_glb(scratch.path(), "hand.glb");
    const std::string output = scratch.path() + "/split.glb";
    // One level prefix covers a whole comma-separated list, so LOD2 loses both fingers and the
    // thumb.
    const qova::ChildResult run = run_tool(tool_arguments(input, output,
        {"--lods", "0.5,0.25", "--split", "--max-influences", "2,1", "--remove-bones", "2:*Finger*,Thumb"}));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The level's suffix goes before the extension of the output name. In a split file the level
    // itself is drawn by node 0.
    const std::string lod2 = scratch.path() + "/split_LOD2.glb";
    const tinygltf::Model doc = qova::testing::load_ok(lod2);
    const LevelInfluences influences = level_influences(doc, 0);
    // Fingers and thumb all went to Hand, so only Root and Hand are left in the skin.
    EXPECT_EQ(influences.joint_nodes, (std::vector<int>{2, kHandNode}));
    for (const std::map<int, double>& vertex : influences.vertices)
        EXPECT_EQ(vertex.size(), 1u);
    qova::testing::expect_valid_against(input, lod2);
}

// A model replaced by one level (--ratio) whose primitive has a second set
// of influences: capped at two, the second set leaves the file.
TEST(SkinReductionTool, SecondInfluenceSetGoesAtFourOrFewer)
{
    ScratchDir scratch;
    qova::testing::SkinnedTube tube;
    tube.second_set = true;
    const std::string input = qova::testing::skinned_tube_fixture(tube).write_glb(scratch.path(), "tube.glb");
    const std::string output = scratch.path() + "/tube_lod.glb";
    // With --ratio the run makes a single level, which --remove-bones counts as level 1.
    const qova::ChildResult run = run_tool(tool_arguments(input, output,
        {"--ratio", "0.5", "--max-influences", "2", "--remove-bones", "1:Tip"}));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(stdout_of(run).find("; 2 influences, 2 of 3 joints"), std::string::npos) << stdout_of(run);
    const tinygltf::Model doc = qova::testing::load_ok(output);
    // The level takes the place of the original mesh, so the file holds one mesh and not two.
    ASSERT_EQ(doc.meshes.size(), 1u);
    const tinygltf::Primitive& primitive = doc.meshes[0].primitives[0];
    EXPECT_FALSE(primitive.attributes.count("JOINTS_1"));
    EXPECT_FALSE(primitive.attributes.count("WEIGHTS_1"));
    const LevelInfluences influences = level_influences(doc, 0);
    EXPECT_EQ(influences.joint_nodes, (std::vector<int>{2, 3})) << "Root and Bend; Tip handed to Bend";
    for (const std::map<int, double>& vertex : influences.vertices)
        EXPECT_LE(vertex.size(), 2u);
    // The fixture's weights sum to 1.05 over both sets; the level's to 1.
    qova::testing::expect_no_new_errors(input, output);
    // Having no new errors is not enough here, because the input's own weights do not sum to 1;
    // the written level must have no errors at all.
    EXPECT_TRUE(qova::testing::validate_gltf(output).errors.empty());
}

// A format assimp writes: each level's mesh keeps the bones that weigh on it.
TEST(SkinReductionTool, AssimpLevelsKeepOnlyTheBonesTheyUse)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_hand_fixture().write_glb(scratch.path(), "hand.glb");
    const std::string output = scratch.path() + "/hand.dae";
    const qova::ChildResult run = run_tool(tool_arguments(input, output,
        {"--lods", "0.5,0.25", "--max-influences", "2,1", "--remove-bones", "2:*Finger*"}));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    Assimp::Importer importer;
    // Read without post-processing steps, so that assimp does not itself merge vertices or limit
    // weights before they are counted. The importer owns the scene and must outlive its use.
    const aiScene* scene = importer.ReadFile(output, 0);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    std::map<std::string, const aiMesh*> level_meshes; // by the level's node name
    std::vector<const aiNode*> pending = {scene->mRootNode};
    while (!pending.empty()) {
        const aiNode* node = pending.back();
        pending.pop_back();
        const std::string name = node->mName.C_Str();
        for (unsigned m = 0; m < node->mNumMeshes; ++m)
            level_meshes[name] = scene->mMeshes[node->mMeshes[m]];
        for (unsigned c = 0; c < node->mNumChildren; ++c)
            pending.push_back(node->mChildren[c]);
    }
    const std::pair<const char*, size_t> levels[] = {{"_LOD1", 2}, {"_LOD2", 1}};
    for (const auto& [suffix, cap] : levels) {
        SCOPED_TRACE(suffix);
        const aiMesh* mesh = nullptr;
        // The suffixes are five characters long. The size test comes first because the subtraction
        // is unsigned and would wrap on a shorter name, making compare throw.
        for (const auto& [name, found] : level_meshes)
            if (name.size() > 5 && name.compare(name.size() - 5, 5, suffix) == 0)
                mesh = found;
        ASSERT_NE(mesh, nullptr);
        // Assimp stores weights by bone and not by vertex, so the influences of a vertex are found
        // by counting the bones that give it a positive weight.
        std::vector<unsigned> influences(mesh->mNumVertices, 0);
        std::set<std::string> bones;
        for (unsigned b = 0; b < mesh->mNumBones; ++b) {
            bones.insert(mesh->mBones[b]->mName.C_Str());
            for (unsigned w = 0; w < mesh->mBones[b]->mNumWeights; ++w)
                if (mesh->mBones[b]->mWeights[w].mWeight > 0.0f)
                    ++influences[mesh->mBones[b]->mWeights[w].mVertexId];
        }
        EXPECT_LE(*std::max_element(influences.begin(), influences.end()), cap);
        // The cap of 1 marks LOD2, the only level whose fingers are removed; LOD1 may still use
        // them.
        if (cap == 1) {
            EXPECT_FALSE(bones.count("IndexFinger"));
            EXPECT_FALSE(bones.count("MiddleFinger"));
            EXPECT_TRUE(bones.count("Hand"));
        }
    }
}

// Each bad combination must end the run with one line that names the problem, before any output is
// written.
TEST(SkinReductionTool, RefusesSkinOptionsTheRunCannotUse)
{
    ScratchDir scratch;
    const std::string input = qova::testing::skinned_hand_fixture().write_glb(scratch.path(), "hand.glb");
    const std::string output = scratch.path() + "/out.glb";
    struct Case {
        std::vector<std::string> options;
        const char* message;
    };
    // The first three rows give no levels to reduce. The next two have a number of caps that does
    // not match the levels made. Then come caps outside 1 to 8 or left empty by a trailing comma,
    // levels the run does not make, and patterns with no valid level, levels being counted from 1,
    // or with nothing between two commas.
    const Case cases[] = {
        {{"--max-influences", "2"}, "--max-influences reduces the skins of the levels made: give --lods"},
        {{"--remove-bones", "1:*Finger*"}, "--remove-bones reduces the skins of the levels made: give --lods"},
        {{"--auto-remove-bones"}, "--auto-remove-bones reduces the skins of the levels made: give --lods"},
        {{"--lods", "0.5,0.25", "--max-influences", "2"}, "one value per --lods ratio: 2, not 1"},
        {{"--ratio", "0.5", "--max-influences", "2,1"}, "one value with --ratio, not 2"},
        {{"--lods", "0.5", "--max-influences", "9"}, "whole numbers from 1 to 8"},
        {{"--lods", "0.5", "--max-influences", "0"}, "whole numbers from 1 to 8"},
        {{"--lods", "0.5", "--max-influences", "2,"}, "whole numbers from 1 to 8"},
        {{"--lods", "0.5", "--remove-bones", "2:*Finger*"}, "--remove-bones 2: the run makes one level (1)"},
        {{"--lods", "0.5,0.25", "--remove-bones", "3:*"}, "the run makes 2 levels (1 to 2)"},
        {{"--lods", "0.5", "--remove-bones", "0:*Finger*"}, "--remove-bones takes LEVEL:PATTERN"},
        {{"--lods", "0.5", "--remove-bones", "*Finger*"}, "--remove-bones takes LEVEL:PATTERN"},
        {{"--lods", "0.5", "--remove-bones", "1:a,,b"}, "an empty pattern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const qova::ChildResult run = run_tool(tool_arguments(input, output, c.options));
        qova::testing::expect_one_failure_line(run, c.message);
    }
    // All the cases share one output path, so a single look at the end shows whether any refused
    // run left a file.
    EXPECT_FALSE(std::ifstream(output).good());
}

} // namespace
