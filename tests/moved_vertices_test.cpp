// Levels whose vertices are moved to where they serve the level best: the
// extended program's answer with the moved vertices, and the tool writing
// them into each level's own vertices while LOD0 keeps its own.
#include "child_process.h"
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "lod_wire.h"
#include "synthetic_mesh.h"
#include "tool_runs.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

using qova::LodMesh;

constexpr float kPi = 3.14159265f;

// A UV sphere of radius 1: `rings` bands of `segments` quads, shared
// vertices, a UV seam along one meridian. A curved surface is where a kept
// vertex placed better than on an original one shows most.
struct Sphere {
    std::vector<float> positions, normals, uvs;
    std::vector<uint32_t> indices;
};

Sphere make_sphere(uint32_t segments, uint32_t rings)
{
    Sphere s;
    for (uint32_t r = 0; r <= rings; ++r)
        for (uint32_t c = 0; c <= segments; ++c) {
            const float theta = kPi * float(r) / float(rings), phi = 2.0f * kPi * float(c) / float(segments);
            const float n[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            s.positions.insert(s.positions.end(), {n[0], n[1], n[2]});
            s.normals.insert(s.normals.end(), {n[0], n[1], n[2]});
            s.uvs.insert(s.uvs.end(), {float(c) / float(segments), float(r) / float(rings)});
        }
    for (uint32_t r = 0; r < rings; ++r)
        for (uint32_t c = 0; c < segments; ++c) {
            const uint32_t a = r * (segments + 1) + c, b = a + segments + 1;
            if (r != 0)
                s.indices.insert(s.indices.end(), {a, a + 1, b});
            if (r + 1 != rings)
                s.indices.insert(s.indices.end(), {a + 1, b + 1, b});
        }
    return s;
}

std::string write_sphere_glb(const std::string& dir, const Sphere& sphere)
{
    qova::testing::GltfBuilder b;
    const int position = b.add_floats(sphere.positions, "VEC3", 34962, true);
    const int normal = b.add_floats(sphere.normals, "VEC3");
    const int uv = b.add_floats(sphere.uvs, "VEC2");
    const int indices = b.add_u16_indices(std::vector<uint16_t>(sphere.indices.begin(), sphere.indices.end()));
    nlohmann::json& doc = b.doc();
    doc["meshes"] = nlohmann::json::array({{{"name", "Ball"}, {"primitives", nlohmann::json::array({{{"attributes",
        {{"POSITION", position}, {"NORMAL", normal}, {"TEXCOORD_0", uv}}}, {"indices", indices}}})}}});
    doc["nodes"] = nlohmann::json::array({{{"name", "Ball"}, {"mesh", 0}}});
    doc["scenes"] = nlohmann::json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    return b.write_glb(dir, "ball.glb");
}

// The extended program with the option: the moved response, each kept vertex
// finite and near the mesh's bounds, some of them moved, as the library moves
// them; without it, the plain response as before.
TEST(MovedVertices, TheExtendedProgramAnswersWithTheKeptVerticesMoved)
{
    const LodMesh mesh = qova::make_capsule_mesh(32, 24, 3);
    float low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (size_t k = 0; k < mesh.positions.size(); ++k) {
        low[k % 3] = std::min(low[k % 3], mesh.positions[k]);
        high[k % 3] = std::max(high[k % 3], mesh.positions[k]);
    }
    const uint32_t target = mesh.index_count() / 8 / 3 * 3;
    const qova::ChildResult run = qova::run_child(QOVA_EXT_FILTER_PATH,
        qova::encode_request(mesh, qova::LodSettings {target, 1.0f, qova::kOptionMoveVertices}), {});
    ASSERT_TRUE(run.started) << run.error;
    ASSERT_EQ(run.exit_status, 0) << run.err;
    qova::LodResponse response;
    std::string problem;
    ASSERT_TRUE(qova::decode_moved_response(run.out.data(), run.out.size(), response, &problem, mesh.vertex_count(),
        mesh.attribute_count))
        << problem;
    EXPECT_LE(response.indices.size(), target);
    // The library may place a vertex a little outside a curved surface's
    // bounds (the tool keeps it inside); never far.
    size_t moved = 0;
    for (size_t k = 0; k < response.moved_vertices.size(); ++k) {
        const uint32_t v = response.moved_vertices[k];
        for (int axis = 0; axis < 3; ++axis) {
            const float at = response.moved_positions[3 * k + size_t(axis)];
            const float margin = 0.05f * (high[axis] - low[axis]);
            EXPECT_GE(at, low[axis] - margin) << "vertex " << v;
            EXPECT_LE(at, high[axis] + margin) << "vertex " << v;
            moved += at != mesh.positions[3 * size_t(v) + size_t(axis)];
        }
    }
    EXPECT_GT(moved, 0u);

    // The library's own answer to the same call, in this process.
    const qova::testing::SimplifyResult same =
        qova::testing::simplify_with_update_in_process(mesh, qova::LodSettings {target, 1.0f, 0});
    EXPECT_EQ(response.indices, same.indices);
    for (size_t k = 0; k < response.moved_vertices.size(); ++k)
        EXPECT_EQ(response.moved_positions[3 * k], same.positions[3 * size_t(response.moved_vertices[k])]);

    const qova::ChildResult plain = qova::run_child(QOVA_EXT_FILTER_PATH,
        qova::encode_request(mesh, qova::LodSettings {target, 1.0f, qova::kOptionPermissive}), {});
    EXPECT_TRUE(qova::decode_response(plain.out.data(), plain.out.size(), response, &problem, mesh.vertex_count()))
        << problem;
}

struct LevelFigures {
    double triangles = 0.0, mean = 0.0;
};

LevelFigures first_level(const std::string& report)
{
    std::ifstream in(report);
    const nlohmann::json r = nlohmann::json::parse(in, nullptr, false);
    LevelFigures figures;
    if (r.is_discarded())
        return figures;
    const nlohmann::json& level = r["files"][0]["meshes"][0]["levels"][0];
    figures.triangles = level["triangles"].get<double>();
    figures.mean = level["deviation"]["mean"].get<double>();
    return figures;
}

// The tool on a sphere: at the same triangle count, the level that moved its
// vertices is closer to LOD0 than the exact one; the chain's LOD0 keeps its
// vertices as read, and the moved level's are finite, inside the sphere's
// bounds and on its own accessors; the file stays valid.
TEST(MovedVertices, TheToolsMovedLevelIsCloserToLod0AndLod0IsUntouched)
{
    qova::testing::ScratchDir scratch;
    const Sphere sphere = make_sphere(32, 16);
    const std::string input = write_sphere_glb(scratch.path(), sphere);
    LevelFigures figures[2];
    const char* const modes[2] = {"--exact", "--move-vertices"};
    for (int m = 0; m < 2; ++m) {
        const std::string output = scratch.path() + "/ball" + modes[m] + ".glb";
        const std::string report = scratch.path() + "/report" + modes[m] + ".json";
        const qova::ChildResult run =
            qova::testing::run_tool({modes[m], "--lods", "0.125", "--report", report, input, output});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        figures[m] = first_level(report);
    }
    ASSERT_GT(figures[0].triangles, 0.0);
    EXPECT_EQ(figures[1].triangles, figures[0].triangles);
    EXPECT_LT(figures[1].mean, 0.9 * figures[0].mean) << "exact " << figures[0].mean << ", moved " << figures[1].mean;

    const std::string moved_output = scratch.path() + "/ball--move-vertices.glb";
    const tinygltf::Model model = qova::testing::load_ok(moved_output);
    ASSERT_EQ(model.meshes.size(), 2u);
    const tinygltf::Primitive& lod0 = model.meshes[0].primitives[0];
    ASSERT_EQ(qova::testing::stored_vertices(model, lod0), sphere.positions.size() / 3);
    for (uint32_t v = 0; v < sphere.positions.size() / 3; ++v) {
        const std::vector<double> at = qova::testing::element_values(model, lod0.attributes.at("POSITION"), v);
        ASSERT_EQ(at.size(), 3u);
        for (int axis = 0; axis < 3; ++axis)
            ASSERT_EQ(float(at[size_t(axis)]), sphere.positions[3 * v + size_t(axis)]) << "LOD0 vertex " << v;
    }
    const tinygltf::Primitive& lod1 = model.meshes[1].primitives[0];
    EXPECT_NE(lod1.attributes.at("POSITION"), lod0.attributes.at("POSITION"));
    size_t off_sphere = 0;
    for (uint32_t v = 0; v < qova::testing::stored_vertices(model, lod1); ++v) {
        const std::vector<double> at = qova::testing::element_values(model, lod1.attributes.at("POSITION"), v);
        for (double value : at) {
            EXPECT_TRUE(std::isfinite(value));
            EXPECT_LE(std::fabs(value), 1.0 + 1e-6);
        }
        off_sphere += std::fabs(std::sqrt(at[0] * at[0] + at[1] * at[1] + at[2] * at[2]) - 1.0) > 1e-4;
        const std::vector<double> normal = qova::testing::element_values(model, lod1.attributes.at("NORMAL"), v);
        EXPECT_NEAR(std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]), 1.0, 1e-5);
    }
    EXPECT_GT(off_sphere, 0u) << "no vertex of the level was moved";
    qova::testing::expect_valid_against(input, moved_output);
}

} // namespace
