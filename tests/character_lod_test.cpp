// Characters as artists hand them over, through the whole tool: flat-shaded
// meshes whose corners are not shared still reach their target, and the
// parts of one body that meet stay joined at every level.
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "tool_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qova::testing::ScratchDir;
using qova::testing::run_tool;
using qova::testing::stdout_of;

std::string write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return path;
}

// A UV sphere where every triangle has three vertices of its own, each with
// the face's normal: what a flat-shaded export gives.
std::string flat_shaded_sphere_obj(int rings, int segments)
{
    std::vector<std::array<double, 3>> points;
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double theta = M_PI * r / rings, phi = 2 * M_PI * s / segments;
            points.push_back({std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)});
        }
    std::ostringstream obj;
    obj << "o Ball\n";
    int vertex = 0, normal = 0;
    auto face = [&](int a, int b, int c) {
        const auto &p = points[a], &q = points[b], &t = points[c];
        const double u[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]}, v[3] = {t[0] - p[0], t[1] - p[1], t[2] - p[2]};
        double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (const auto* corner : {&p, &q, &t})
            obj << "v " << (*corner)[0] << ' ' << (*corner)[1] << ' ' << (*corner)[2] << '\n';
        obj << "vn " << n[0] / length << ' ' << n[1] / length << ' ' << n[2] / length << '\n';
        ++normal;
        obj << "f " << vertex + 1 << "//" << normal << ' ' << vertex + 2 << "//" << normal << ' ' << vertex + 3
            << "//" << normal << '\n';
        vertex += 3;
    };
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const int a = r * segments + s, b = r * segments + (s + 1) % segments, c = a + segments, d = b + segments;
            if (r > 0)
                face(a, b, c);
            if (r < rings - 1)
                face(b, d, c);
        }
    return obj.str();
}

// "NAME: BEFORE -> AFTER triangles" of the tool's line for NAME.
std::pair<int, int> triangles_in_line(const std::string& out, const std::string& name)
{
    const size_t at = out.find(name + ": ");
    if (at == std::string::npos)
        return {-1, -1};
    int before = -1, after = -1;
    std::sscanf(out.c_str() + at + name.size() + 2, "%d -> %d", &before, &after);
    return {before, after};
}

TEST(CharacterLod, FlatShadedMeshWithUnsharedCornersReachesItsTarget)
{
    ScratchDir dir;
    const std::string input = write_file(dir.path() + "/ball.obj", flat_shaded_sphere_obj(24, 40));
    const std::string output = dir.path() + "/ball_lod.obj";
    const qova::ChildResult run = run_tool({"--ratio", "0.25", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const auto [before, after] = triangles_in_line(stdout_of(run), "Ball");
    ASSERT_EQ(before, 1840) << stdout_of(run);
    EXPECT_LE(after, int(std::ceil(460 * 1.02))) << stdout_of(run);
    EXPECT_GE(after, int(460 * 0.9)) << stdout_of(run);
}

// Two bumpy sheets that meet along x = 1, as two objects of one file.
std::string two_sheets_obj(int n)
{
    std::ostringstream obj;
    auto height = [](double x, double y) { return 0.15 * std::sin(7.0 * x + 3.0 * y) * std::cos(5.0 * y); };
    for (int sheet = 0; sheet < 2; ++sheet) {
        obj << "o Sheet" << sheet << '\n';
        const int first = sheet * (n + 1) * (n + 1);
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const double px = sheet + double(x) / n, py = double(y) / n;
                obj << "v " << px << ' ' << py << ' ' << height(px, py) << '\n';
            }
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const int a = first + y * (n + 1) + x + 1, b = a + 1, c = a + n + 1, d = c + 1;
                obj << "f " << a << ' ' << b << ' ' << d << "\nf " << a << ' ' << d << ' ' << c << '\n';
            }
    }
    return obj.str();
}

// The positions each object's faces use on the line x = 1, as text.
std::map<std::string, std::set<std::string>> seam_points(const std::string& obj_path)
{
    std::ifstream in(obj_path);
    std::vector<std::array<double, 3>> vertices;
    std::map<std::string, std::set<std::string>> seams;
    std::string line, object = "?";
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "v") {
            std::array<double, 3> v {};
            words >> v[0] >> v[1] >> v[2];
            vertices.push_back(v);
        } else if (kind == "o" || kind == "g") {
            words >> object;
        } else if (kind == "f") {
            std::string corner;
            while (words >> corner) {
                const long index = std::stol(corner.substr(0, corner.find('/')));
                const auto& v = vertices.at(size_t(index > 0 ? index - 1 : long(vertices.size()) + index));
                if (std::fabs(v[0] - 1.0) < 1e-6) {
                    char text[96];
                    std::snprintf(text, sizeof(text), "%.5f %.5f", v[1], v[2]);
                    seams[object].insert(text);
                }
            }
        }
    }
    return seams;
}

TEST(CharacterLod, PartsThatMeetStayJoinedAtEveryLevel)
{
    ScratchDir dir;
    const std::string input = write_file(dir.path() + "/sheets.obj", two_sheets_obj(16));
    for (const bool apart : {false, true})
        for (const char* ratio : {"0.25", "0.05"}) {
            SCOPED_TRACE(std::string(ratio) + (apart ? " --parts-apart" : ""));
            const std::string output = dir.path() + "/sheets_" + ratio + (apart ? "_apart" : "") + ".obj";
            std::vector<std::string> arguments = {"--ratio", ratio, input, output};
            if (apart)
                arguments.insert(arguments.begin(), "--parts-apart");
            const qova::ChildResult run = run_tool(arguments);
            ASSERT_EQ(run.exit_status, 0) << run.err;
            const auto seams = seam_points(output);
            ASSERT_EQ(seams.size(), 2u) << stdout_of(run);
            // Both sides keep the same points of the seam they shared, so no gap opens.
            EXPECT_EQ(seams.begin()->second, seams.rbegin()->second);
            // Simplified as one surface, the seam is simplified too, alike on
            // both sides; apart, each side must hold all of it.
            if (apart)
                EXPECT_EQ(seams.begin()->second.size(), 17u);
            else
                EXPECT_LT(seams.begin()->second.size(), 17u) << stdout_of(run);
            EXPECT_EQ(stdout_of(run).find("simplified as one surface") != std::string::npos, !apart) << stdout_of(run);
            EXPECT_LT(triangles_in_line(stdout_of(run), "Sheet0").second, 512 / 2) << stdout_of(run);
        }
}

// A skinned tube of 24 rings of 8 that bends a quarter turn in its animation.
qova::testing::SkinnedTube bending_tube()
{
    qova::testing::SkinnedTube tube;
    tube.rings = 24;
    tube.sides = 8;
    tube.bend = {{0, 0, 0, 1}, {0, 0, 0.7071f, 0.7071f}};
    return tube;
}

// The positions on an open border of a primitive's triangles (an edge one
// triangle has, counted between positions), as text.
std::set<std::string> border_positions(const tinygltf::Model& model, const tinygltf::Primitive& primitive)
{
    const std::vector<uint32_t> indices = qova::testing::primitive_indices(model, primitive);
    auto place = [&](uint32_t v) {
        const std::vector<double> p = qova::testing::element_values(model, primitive.attributes.at("POSITION"), v);
        char text[96];
        std::snprintf(text, sizeof(text), "%.5f %.5f %.5f", p[0], p[1], p[2]);
        return std::string(text);
    };
    std::map<std::pair<std::string, std::string>, int> edges;
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (int e = 0; e < 3; ++e) {
            std::string a = place(indices[t + e]), b = place(indices[t + (e + 1) % 3]);
            if (b < a)
                std::swap(a, b);
            ++edges[{a, b}];
        }
    std::set<std::string> border;
    for (const auto& [edge, count] : edges)
        if (count == 1)
            border.insert({edge.first, edge.second});
    return border;
}

// A skinned tube whose lower and upper halves are two primitives over the
// same vertices (two materials of one body): simplified as one surface, the
// ring where they meet is simplified alike on both sides, so every border
// position one half has where they meet the other has too; apart, the ring
// is held whole on both.
TEST(CharacterLod, TwoMaterialsOfOneSkinnedBodyAreSimplifiedAsOneAndStayJoined)
{
    ScratchDir dir;
    qova::testing::GltfBuilder b = qova::testing::skinned_tube_fixture(bending_tube());
    nlohmann::json& doc = b.doc();
    const nlohmann::json whole = doc["meshes"][0]["primitives"][0];
    std::vector<uint16_t> lower, upper;
    {
        const std::string input = b.write_glb(dir.path(), "whole.glb");
        const tinygltf::Model model = qova::testing::load_ok(input);
        const std::vector<uint32_t> all = qova::testing::primitive_indices(model, model.meshes[0].primitives[0]);
        // 23 bands of 8 quads: the lower 12 end at ring 12, y = 6.
        for (size_t i = 0; i < all.size(); ++i)
            (i < 12 * 8 * 6 ? lower : upper).push_back(uint16_t(all[i]));
    }
    nlohmann::json first = whole, second = whole;
    first["indices"] = b.add_u16_indices(lower);
    second["indices"] = b.add_u16_indices(upper);
    doc["meshes"][0]["primitives"] = nlohmann::json::array({first, second});
    const std::string input = b.write_glb(dir.path(), "halves.glb");

    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "--parts-apart" : "default");
        const std::string output = dir.path() + (apart ? "/apart.glb" : "/joined.glb");
        std::vector<std::string> arguments = {"--ratio", "0.25", input, output};
        if (apart)
            arguments.insert(arguments.begin(), "--parts-apart");
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(stdout_of(run).find("simplified as one surface") != std::string::npos, !apart) << stdout_of(run);
        qova::testing::expect_no_new_errors(input, output);
        const tinygltf::Model model = qova::testing::load_ok(output);
        ASSERT_EQ(model.meshes.size(), 1u);
        ASSERT_EQ(model.meshes[0].primitives.size(), 2u);
        const std::set<std::string> bottom = border_positions(model, model.meshes[0].primitives[0]);
        const std::set<std::string> top = border_positions(model, model.meshes[0].primitives[1]);
        std::set<std::string> shared;
        for (const std::string& p : bottom)
            if (top.count(p) != 0)
                shared.insert(p);
        // Where the halves met (y = 6), each border position of one is one of the other's.
        auto on_seam = [](const std::string& p) { return std::fabs(std::atof(p.c_str() + p.find(' ')) - 6.0) < 0.5; };
        for (const std::set<std::string>* side : {&bottom, &top})
            for (const std::string& p : *side)
                if (on_seam(p)) {
                    EXPECT_EQ(shared.count(p), 1u) << p << " is on one side of the seam only";
                }
        EXPECT_FALSE(shared.empty());
        if (apart) {
            EXPECT_EQ(shared.size(), 8u) << "held whole";
        }
        EXPECT_LE(qova::testing::mesh_triangles(model, 0), size_t(std::lround(0.25 * 368 * 1.02))) << stdout_of(run);
    }
}

// A long skinned tube one of whose joints weights a single vertex: at a low
// level that joint must still have a vertex to move, and the run says how
// many joints were left without one (none by default; the rigid run, which
// ignores the skeleton, is where a loss can show).
TEST(CharacterLod, EveryJointKeepsAVertexAndLossesAreNamed)
{
    ScratchDir dir;
    qova::testing::SkinnedTube tube = bending_tube();
    tube.tip_vertex = true;
    const std::string input = qova::testing::skinned_tube_fixture(tube).write_glb(dir.path(), "tube.glb");
    for (const bool rigid : {false, true}) {
        SCOPED_TRACE(rigid ? "--ignore-skeleton" : "default");
        const std::string report = dir.path() + "/run.json", output = dir.path() + "/lod.glb";
        std::vector<std::string> arguments = {"--ratio", "0.03", "--report", report, input, output};
        // The rigid run keeps its vertices exact, as the fixture's loss was found.
        if (rigid)
            arguments.insert(arguments.begin(), {"--ignore-skeleton", "--exact"});
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        std::ifstream in(report);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find("\"joints_without_vertices\": ");
        ASSERT_NE(at, std::string::npos) << text;
        const int lost = std::atoi(text.c_str() + at + 27);
        const bool named = stdout_of(run).find("left without a vertex") != std::string::npos;
        EXPECT_EQ(named, lost > 0) << stdout_of(run);
        if (!rigid)
            EXPECT_EQ(lost, 0) << stdout_of(run);
        else
            EXPECT_GT(lost, 0) << "the fixture no longer shows a loss without the skeleton: " << stdout_of(run);
    }
}

} // namespace
