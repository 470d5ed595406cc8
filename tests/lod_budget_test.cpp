// --lods entries that are bounds (triangles, vertices, deviation, or several
// joined by +) and thresholds from measured deviation (--pixel-error with
// --screen-height): how entries are read, which bound each level meets and
// how its line and the report say so, the chains refused once the model's
// counts are known, and MSFT_screencoverage against the report's deviations.
#include "child_process.h"
#include "js_peer.h"
#include "obj_text.h"
#include "run/chain_options.h"
#include "tool_runs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using json = nlohmann::json;
using qova::testing::ScratchDir;
using qova::testing::run_tool;
using qova::testing::stdout_of;

// Two capsules (Head, Body) as one OBJ, 576 triangles and 312 vertices each.
std::string write_two_part_obj(const std::string& dir)
{
    const std::string path = dir + "/figure.obj";
    const std::string text = qova::testing::two_capsules_obj();
    EXPECT_TRUE(qova::testing::write_file(path, text.data(), text.size()));
    return path;
}

constexpr double kModelTriangles = 2 * 576, kModelVertices = 2 * 312;

json read_json(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    return json::parse(in, nullptr, false);
}

TEST(LodBudget, EntriesReadIntoTheirBounds)
{
    struct Case {
        const char* text;
        std::vector<std::vector<double>> bounds; // per entry: ratio, triangles, vertices, deviation (-1: none)
        std::string problem;                     // "" when the list is good
    };
    const std::vector<Case> cases = {
        {"0.5,0.25", {{0.5, -1, -1, -1}, {0.25, -1, -1, -1}}, ""},
        {"2000t,800v,0.01d", {{-1, 2000, -1, -1}, {-1, -1, 800, -1}, {-1, -1, -1, 0.01}}, ""},
        {"0.25+5000t+0.02d", {{0.25, 5000, -1, 0.02}}, ""},
        {"0d", {{-1, -1, -1, 0}}, ""},
        {"0.5+0.25", {}, "'0.5+0.25' gives the same kind of bound twice"},
        {"2000t+1000t", {}, "gives the same kind of bound twice"},
        {"0t", {}, "'0t' must be a whole number from 1 (triangles"},
        {"12.5v", {}, "'12.5v' must be a whole number from 1 (vertices"},
        {"1.5d", {}, "the deviation '1.5d' must be from 0 to 1"},
        {"1%", {}, "('1%' is not a number; a deviation is written 0.01d)"},
        {"2000x", {}, "('2000x' is not a number)"},
        {"0.5+", {}, "('' is not a number)"},
        {"t", {}, "('t' is not a number)"},
        {"1+200t", {}, "each value must be above 0 and below 1, not 1"},
        {"nant", {}, "('nant' is not a number)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<double> ratios;
        std::vector<qova::LevelBudget> budgets;
        std::string problem;
        const bool parsed = qova::parse_lod_list(c.text, ratios, budgets, &problem);
        ASSERT_EQ(parsed, c.problem.empty()) << problem;
        if (!parsed) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            continue;
        }
        ASSERT_EQ(budgets.size(), c.bounds.size());
        ASSERT_EQ(ratios.size(), c.bounds.size());
        for (size_t i = 0; i < budgets.size(); ++i) {
            EXPECT_DOUBLE_EQ(budgets[i].ratio, c.bounds[i][0]);
            EXPECT_DOUBLE_EQ(budgets[i].triangles, c.bounds[i][1]);
            EXPECT_DOUBLE_EQ(budgets[i].vertices, c.bounds[i][2]);
            EXPECT_DOUBLE_EQ(budgets[i].deviation, c.bounds[i][3]);
            EXPECT_DOUBLE_EQ(ratios[i], std::max(0.0, c.bounds[i][0]));
        }
    }
    std::vector<double> ratios;
    std::vector<qova::LevelBudget> budgets;
    std::string problem;
    // Each entry's text is kept as given, for the report.
    ASSERT_TRUE(qova::parse_lod_list("0.25+5000t,800v", ratios, budgets, &problem));
    EXPECT_EQ(budgets[0].text, "0.25+5000t");
    EXPECT_EQ(budgets[1].text, "800v");
    ASSERT_TRUE(qova::parse_lod_list("0.50,.25", ratios, budgets, &problem));
    EXPECT_EQ(budgets[0].text, "0.50");
    EXPECT_EQ(budgets[1].text, ".25");
}

TEST(LodBudget, MeasuredThresholdsAreCappedAndDecreasing)
{
    struct Case {
        std::vector<double> deviations;
        std::vector<double> coverage;
    };
    const std::vector<Case> cases = {
        {{0.002, 0.004, 0.01}, {0.5, 0.25, 0.1, 0.0}},
        {{0.0005, 0.004}, {1.0, 0.25, 0.0}},          // a level finer than a pixel at full screen: capped
        {{0.0, 0.004}, {1.0, 0.25, 0.0}},             // no deviation at all
        {{0.004, 0.004}, {0.25, 0.25 * 0.99, 0.0}},   // no worse than the level before: just below it
        {{0.004, 0.002}, {0.25, 0.25 * 0.99, 0.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> coverage = qova::measured_screen_coverage(1.0, 1000, c.deviations);
        ASSERT_EQ(coverage.size(), c.coverage.size());
        for (size_t i = 0; i < coverage.size(); ++i)
            EXPECT_NEAR(coverage[i], c.coverage[i], 1e-12) << "level " << i << " of case " << &c - cases.data();
    }
}

// One chain reaching each kind of bound: a ratio ahead of a triangle count
// in the same entry (the larger target comes first), a triangle count, a
// vertex count, and deviation bounds alone.
TEST(LodBudget, EachLevelMeetsAndNamesItsBound)
{
    ScratchDir scratch;
    const std::string input = write_two_part_obj(scratch.path());
    const std::string output = scratch.path() + "/chain.glb", report = scratch.path() + "/run.json";
    const qova::ChildResult run =
        run_tool({"--lods", "0.5+100t,200t,100v,0.004d,0.02d", "--report", report, input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string out = stdout_of(run);
    for (const char* end : {"LOD1: 576 -> ", "; reached 50%", "; reached its share of 200 triangles",
             "; reached its share of 100 vertices", "; stopped by its 0.004d deviation bound",
             "; stopped by its 0.02d deviation bound"})
        EXPECT_NE(out.find(end), std::string::npos) << end << "\n" << out;
    EXPECT_EQ(out.find("stopped short"), std::string::npos) << "a level held by its own bound met it:\n" << out;
    // The tight deviation bound after a count keeps more triangles than the level before it, and says so.
    EXPECT_NE(out.find("note: LOD4 (0.004d) keeps "), std::string::npos) << out;
    EXPECT_EQ(out.find("note: LOD5"), std::string::npos) << out;

    const json doc = read_json(report);
    const json& meshes = doc.at("files").at(0).at("meshes");
    ASSERT_EQ(meshes.size(), 2u);
    const std::vector<std::string> budgets = {"0.5+100t", "200t", "100v", "0.004d", "0.02d"};
    const std::vector<std::string> met = {"ratio", "triangles", "vertices", "deviation", "deviation"};
    std::vector<double> triangles(budgets.size(), 0.0), vertices(budgets.size(), 0.0);
    for (const json& mesh : meshes) {
        const json& levels = mesh.at("levels");
        ASSERT_EQ(levels.size(), budgets.size());
        for (size_t level = 0; level < budgets.size(); ++level) {
            SCOPED_TRACE(mesh.at("name").get<std::string>() + " LOD" + std::to_string(level + 1));
            EXPECT_EQ(levels[level].at("budget"), budgets[level]);
            EXPECT_EQ(levels[level].at("met"), met[level]);
            triangles[level] += levels[level].at("triangles").get<double>();
            vertices[level] += levels[level].at("vertices").get<double>();
        }
        // A deviation bound is the level's error budget at the model's scale.
        EXPECT_LE(levels[3].at("error").get<double>(), 0.004);
        EXPECT_LE(levels[4].at("error").get<double>(), 0.02);
        EXPECT_FALSE(levels[3].at("reached").get<bool>());
        EXPECT_GT(levels[3].at("error").get<double>(), 0.004 * 0.5) << "stopped near its bound, not far before";
    }
    EXPECT_NEAR(triangles[0], 0.5 * kModelTriangles, 4.0);
    EXPECT_LE(triangles[1], 200.0);
    EXPECT_GE(triangles[1], 180.0);
    // The vertex budget was turned into a triangle target and checked after.
    EXPECT_LE(vertices[2], 100.0 * 1.02);
    EXPECT_LT(triangles[2], triangles[1]);
    EXPECT_GT(triangles[3], triangles[4]) << "the looser deviation bound goes further";
}

// Bounds held to the model's counts and to their order once the model is read,
// and the threshold options held to each other: each refused with one line.
TEST(LodBudget, BadBudgetsAreOneLine)
{
    ScratchDir scratch;
    const std::string input = write_two_part_obj(scratch.path());
    const std::string output = scratch.path() + "/out.glb";
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--lods", "2000t"}, "--lods: LOD1's 2000t is not below the model's 1152 triangles"},
        {{"--lods", "0.5,624v"}, "--lods: LOD2's 624v is not below the model's 624 vertices"},
        {{"--lods", "200t,0.5"}, "LOD2 (0.5: 50% of the triangles) does not ask for less than LOD1 (200t"},
        {{"--lods", "576t,0.5"}, "does not ask for less than LOD1 (576t: 50% of the triangles)"},
        {{"--lods", "0.01d,0.2"}, "LOD2 (0.2: 20% of the triangles) does not ask for less than LOD1 (0.01d: no triangle bound)"},
        {{"--lods", "0.02d,0.01d"}, "LOD2 (0.01d: no triangle bound) does not ask for less than LOD1 (0.02d"},
        {{"--lods", "0.5", "--pixel-error", "1"}, "--pixel-error needs --screen-height"},
        {{"--lods", "0.5", "--screen-height", "1080"}, "--screen-height needs --pixel-error"},
        {{"--lods", "0.5", "--screen-height", "10.5", "--pixel-error", "1"}, "--screen-height takes a whole number"},
        {{"--lods", "0.5", "--pixel-error", "0", "--screen-height", "1080"}, "--pixel-error takes a number of pixels above 0"},
        {{"--pixel-error", "1", "--screen-height", "1080"}, "--pixel-error sets the thresholds of a chain in one file"},
        {{"--lods", "0.5", "--split", "--pixel-error", "1", "--screen-height", "1080"},
            "--pixel-error sets the thresholds of a chain in one file"},
        {{"--lods", "0.5", "--no-quality", "--pixel-error", "1", "--screen-height", "1080"}, "not with --no-quality"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {input, output});
        SCOPED_TRACE(c.line);
        const qova::ChildResult run = run_tool(arguments);
        qova::testing::expect_one_failure_line(run, c.line);
        EXPECT_TRUE(run.out.empty()) << stdout_of(run);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// --pixel-error 1 --screen-height 1080: LOD k takes over where the model
// covers at most 1 / (1080 * its deviation) of the screen, its deviation the
// largest over the meshes as the report gives them; --screen-coverage still wins.
TEST(LodBudget, PixelErrorThresholdsFollowTheReportsDeviations)
{
    ScratchDir scratch;
    const std::string input = write_two_part_obj(scratch.path());
    const std::string output = scratch.path() + "/chain.gltf", report = scratch.path() + "/run.json";
    const qova::ChildResult run = run_tool({"--lods", "0.5,0.25,0.1", "--pixel-error", "1", "--screen-height",
        "1080", "--report", report, input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;

    const json doc = read_json(report);
    std::vector<double> deviation(3, 0.0);
    for (const json& mesh : doc.at("files").at(0).at("meshes"))
        for (size_t level = 0; level < 3; ++level) {
            const json& measured = mesh.at("levels").at(level).at("deviation");
            const json& posed = measured.at("posed_max");
            deviation[level] = std::max(deviation[level], posed.is_null() ? measured.at("max").get<double>()
                                                                          : posed.get<double>());
        }
    std::vector<double> expected;
    for (double d : deviation)
        expected.push_back(std::min(1.0, 1.0 / (1080.0 * d)));
    expected.push_back(0.0);
    ASSERT_TRUE(expected[0] > expected[1] && expected[1] > expected[2] && expected[2] > 0.0)
        << "the fixture's levels measure apart";

    const json gltf = read_json(output);
    int checked = 0;
    for (const json& node : gltf.at("nodes")) {
        if (!node.contains("extras") || !node.at("extras").contains("MSFT_screencoverage"))
            continue;
        const json& coverage = node.at("extras").at("MSFT_screencoverage");
        ASSERT_EQ(coverage.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(coverage[i].get<double>(), expected[i], 1e-9 * std::max(1.0, expected[i])) << i;
        ++checked;
    }
    EXPECT_EQ(checked, 2) << "each mesh node carries the thresholds";
    for (const json& mesh : doc.at("files").at(0).at("meshes"))
        for (size_t level = 0; level < 3; ++level)
            EXPECT_NEAR(mesh.at("levels").at(level).at("screen_coverage").get<double>(), expected[level], 1e-9);

    const qova::ChildResult given = run_tool({"--lods", "0.5,0.25,0.1", "--pixel-error", "1", "--screen-height",
        "1080", "--screen-coverage", "0.6,0.3,0.1,0", input, output});
    ASSERT_EQ(given.exit_status, 0) << given.err;
    const json chosen = read_json(output);
    size_t chained = 0;
    for (const json& node : chosen.at("nodes")) {
        if (node.contains("extras") && node.at("extras").contains("MSFT_screencoverage")) {
            EXPECT_EQ(node.at("extras").at("MSFT_screencoverage"), json::parse("[0.6,0.3,0.1,0]"));
            ++chained;
        }
    }
    EXPECT_GT(chained, 0u) << "no node carries the chain's thresholds";
}

} // namespace
