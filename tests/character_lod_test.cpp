// Characters as artists hand them over, through the whole tool: flat-shaded
// meshes whose corners are not shared still reach their target, and the
// parts of one body that meet stay joined at every level.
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
    for (const char* ratio : {"0.25", "0.05"}) {
        SCOPED_TRACE(ratio);
        const std::string output = dir.path() + "/sheets_" + ratio + ".obj";
        const qova::ChildResult run = run_tool({"--ratio", ratio, input, output});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const auto seams = seam_points(output);
        ASSERT_EQ(seams.size(), 2u) << stdout_of(run);
        // Both sides keep every point of the seam they shared, so no gap opens.
        EXPECT_EQ(seams.begin()->second, seams.rbegin()->second);
        EXPECT_EQ(seams.begin()->second.size(), 17u);
        EXPECT_LT(triangles_in_line(stdout_of(run), "Sheet0").second, 512 / 2) << stdout_of(run);
    }
}

// A long skinned tube one of whose joints weights a single vertex: at a low
// level that joint must still have a vertex to move, and the run says how
// many joints were left without one (none by default; the rigid run, which
// ignores the skeleton, is where a loss can show).
TEST(CharacterLod, EveryJointKeepsAVertexAndLossesAreNamed)
{
    ScratchDir dir;
    qova::testing::SkinnedTube tube;
    tube.rings = 24;
    tube.sides = 8;
    tube.bend = {{0, 0, 0, 1}, {0, 0, 0.7071f, 0.7071f}};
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
