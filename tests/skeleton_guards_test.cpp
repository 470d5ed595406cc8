// The vertices the simplification must keep (joints' keepers, borders where
// parts meet, UV seams in the permissive retry) and the requests that carry
// them and a skinned part's poses.
#include "common/mesh_part.h"
#include "common/skeleton_poses.h"
#include "filters/requests.h"
#include "filters/vertex_guards.h"
#include "lod_wire.h"
#include "run/level_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using qova::MeshPart;

// A grid of n x n quads over [0,1]^2 at z = 0, corners shared.
MeshPart grid_part(const char* name, uint32_t n)
{
    MeshPart part;
    part.name = name;
    for (uint32_t y = 0; y <= n; ++y)
        for (uint32_t x = 0; x <= n; ++x)
            part.positions.insert(part.positions.end(), {float(x) / n, float(y) / n, 0.0f});
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            part.indices.insert(part.indices.end(), {a, b, d, a, d, c});
        }
    return part;
}

// The same triangles, each with three vertices of its own.
MeshPart unshared(const MeshPart& shared)
{
    MeshPart part;
    part.name = shared.name;
    for (const uint32_t index : shared.indices) {
        part.indices.push_back(uint32_t(part.positions.size() / 3));
        part.positions.insert(part.positions.end(), &shared.positions[3 * index], &shared.positions[3 * index] + 3);
    }
    return part;
}

std::vector<uint32_t> locked(const qova::VertexGuards& guards)
{
    std::vector<uint32_t> out;
    for (uint32_t v = 0; v < guards.flags.size(); ++v)
        if (guards.flags[v] & qova::kVertexLock)
            out.push_back(v);
    return out;
}

TEST(VertexGuards, PartsThatMeetLockTheirSharedBorderAndNothingElse)
{
    // A and B meet along the line x = 1 of the model: B's own x = 0, moved
    // by its transform (and rounded through it). C stands apart.
    MeshPart a = grid_part("A", 4), b = grid_part("B", 4), c = grid_part("C", 4);
    b.to_model[12] = 1.0f;
    b.to_model[0] = 1.0000001f;
    c.to_model[12] = 5.0f;
    const std::vector<qova::VertexGuards> guards = qova::guard_vertices({a, b, c}, true);
    ASSERT_EQ(guards.size(), 3u);
    EXPECT_EQ(locked(guards[0]), (std::vector<uint32_t> {4, 9, 14, 19, 24})); // A's x = 1 column
    EXPECT_EQ(locked(guards[1]), (std::vector<uint32_t> {0, 5, 10, 15, 20})); // B's x = 0 column
    EXPECT_EQ(guards[0].meeting, 5u);
    EXPECT_EQ(guards[1].meeting, 5u);
    EXPECT_TRUE(guards[2].flags.empty());

    // One part alone has nothing to meet.
    EXPECT_TRUE(qova::guard_vertices({a}, true)[0].flags.empty());
}

TEST(VertexGuards, EachJointKeepsTheVertexItWeightsMostAndLossesAreNamed)
{
    MeshPart part = grid_part("Tail", 2); // 9 vertices
    part.skin.joint_names = {"root", "mid", "tip", "unused"};
    const size_t vertex_count = part.positions.size() / 3;
    part.skin.joints.assign(qova::kSkinInfluences * vertex_count, 0);
    part.skin.weights.assign(qova::kSkinInfluences * vertex_count, 0.0f);
    for (size_t v = 0; v < vertex_count; ++v)
        part.skin.weights[qova::kSkinInfluences * v] = 1.0f; // all on the root
    // Vertex 4 is the mid joint's best (0.6 over 0.2 at vertex 8); vertex 8 alone has the tip.
    auto weigh = [&](size_t v, std::vector<std::pair<uint16_t, float>> influences) {
        for (size_t i = 0; i < qova::kSkinInfluences; ++i) {
            part.skin.joints[qova::kSkinInfluences * v + i] = i < influences.size() ? influences[i].first : 0;
            part.skin.weights[qova::kSkinInfluences * v + i] = i < influences.size() ? influences[i].second : 0.0f;
        }
    };
    weigh(4, {{1, 0.6f}, {0, 0.4f}});
    weigh(8, {{2, 0.8f}, {1, 0.2f}});
    const std::vector<qova::VertexGuards> guards = qova::guard_vertices({part}, true);
    // The root's best is the first vertex weighted 1 by it.
    EXPECT_EQ(locked(guards[0]), (std::vector<uint32_t> {0, 4, 8}));
    EXPECT_EQ(guards[0].joint_keepers, 3u);
    EXPECT_TRUE(qova::guard_vertices({part}, false)[0].flags.empty()) << "the skeleton ignored";

    // The retry for a joint that lost its vertices locks the triangle it
    // weights most, whole: for the tip (vertex 8 only), the first triangle
    // with vertex 8, (4, 5, 8); a joint that weights nothing locks nothing.
    std::vector<unsigned char> flags(vertex_count, 0);
    EXPECT_EQ(qova::lock_joint_triangles(part, {2, 3}, flags), 3u);
    EXPECT_EQ(locked(qova::VertexGuards {flags, 0, 0}), (std::vector<uint32_t> {4, 5, 8}));

    // A level without vertex 8 leaves the tip without a vertex; "unused" weighted nothing.
    EXPECT_EQ(qova::joints_without_vertices(part, {0, 1, 4, 0, 4, 3}), (std::vector<uint32_t> {2}));
    EXPECT_TRUE(qova::joints_without_vertices(part, part.indices).empty());

    // A level that keeps vertex 8 but not vertex 4 keeps the mid joint only
    // through vertex 8's 0.2 (a third of its 0.6 in LOD0): it has a vertex,
    // but no hold on the part it moves. LOD0 itself holds every joint.
    const std::vector<uint32_t> without_4 = {0, 1, 8, 0, 8, 3};
    EXPECT_TRUE(qova::joints_without_vertices(part, without_4).empty());
    EXPECT_EQ(qova::weakly_kept_joints(part, without_4), (std::vector<uint32_t> {1}));
    EXPECT_TRUE(qova::weakly_kept_joints(part, part.indices).empty());
    EXPECT_EQ(qova::weakly_kept_joints(part, {0, 1, 3}), (std::vector<uint32_t> {1, 2}));
    // The retry for it locks its keeper, vertex 4; a joint weighting nothing locks nothing.
    std::vector<unsigned char> keeper_flags(vertex_count, 0);
    EXPECT_EQ(qova::lock_keepers_of(part, {1, 3}, keeper_flags), 1u);
    EXPECT_EQ(locked(qova::VertexGuards {keeper_flags, 0, 0}), (std::vector<uint32_t> {4}));
}

TEST(VertexGuards, SplitCornersAndUvSeamsAreTold)
{
    const MeshPart shared = grid_part("Grid", 3), split = unshared(shared);
    EXPECT_EQ(qova::split_corner_share(shared), 0.0);
    // Of the 54 corners, only those of the two grid corners in one triangle stand alone.
    EXPECT_DOUBLE_EQ(qova::split_corner_share(split), 52.0 / 54.0);

    // Vertices 0 and 1 share a place and differ in UV (a UV seam); 2 and 3
    // share one with the same UV (a normal seam only); 4 stands alone.
    MeshPart part;
    part.positions = {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0};
    part.uvs = {0, 0, 0.5f, 0, 1, 0, 1, 0, 0, 1};
    part.indices = {0, 2, 4, 1, 3, 4};
    std::vector<unsigned char> flags(5, 0);
    qova::protect_uv_seams(part, flags);
    EXPECT_EQ(flags, (std::vector<unsigned char> {qova::kVertexProtect, qova::kVertexProtect, 0, 0, 0}));
}

TEST(Requests, PosesGoAsDisplacementsAndGuardsMakeAnExtendedRequest)
{
    MeshPart part = grid_part("Arm", 2);
    const size_t vertex_count = part.positions.size() / 3;
    part.skin.joint_names = {"root"};
    part.skin.joints.assign(qova::kSkinInfluences * vertex_count, 0);
    part.skin.weights.assign(qova::kSkinInfluences * vertex_count, 0.0f);
    std::vector<float> pose = part.positions;
    pose[3 * 8 + 2] += 0.5f; // one vertex lifted in the pose
    part.skin.posed = {pose, part.positions};

    qova::RequestSettings settings;
    qova::PartRequest request;
    std::string problem;
    ASSERT_TRUE(qova::build_request(part, settings, request, &problem)) << problem;
    EXPECT_EQ(request.poses, 2u);
    EXPECT_FALSE(request.extended);
    const std::vector<unsigned char> bytes = request.bytes();
    uint32_t attribute_count = 0;
    std::memcpy(&attribute_count, &bytes[20], 4);
    EXPECT_EQ(attribute_count, 6u) << "no normals or UVs: two poses of three each";
    // Vertex 8's first pose: lifted by 0.5 of a part one unit wide.
    float lifted = 0.0f;
    std::memcpy(&lifted, &bytes[qova::kRequestHeaderBytes + 12 * vertex_count + 4 * (6 * 8 + 2)], 4);
    EXPECT_FLOAT_EQ(lifted, 0.5f);

    settings.skeleton = false;
    ASSERT_TRUE(qova::build_request(part, settings, request, &problem)) << problem;
    EXPECT_EQ(request.poses, 0u);

    // Locks make it extended, its lock bytes after the indices; permissive adds the option.
    std::vector<unsigned char> flags(vertex_count, 0);
    flags[4] = qova::kVertexLock;
    settings.vertex_flags = &flags;
    settings.permissive = true;
    ASSERT_TRUE(qova::build_request(part, settings, request, &problem)) << problem;
    EXPECT_TRUE(request.extended);
    EXPECT_EQ(request.held, 1u);
    const std::vector<unsigned char> extended = request.bytes();
    EXPECT_EQ(std::memcmp(extended.data(), qova::kLodExtMagic, 8), 0);
    uint32_t options = 0;
    std::memcpy(&options, &extended[28], 4);
    EXPECT_EQ(options & qova::kOptionPermissive, qova::kOptionPermissive);
    EXPECT_EQ(extended[extended.size() - vertex_count + 4], qova::kVertexLock);
}

qova::LevelDeviation measured(double mean, double max)
{
    qova::LevelDeviation deviation;
    deviation.measured = true;
    deviation.rest.mean = mean;
    deviation.rest.max = max;
    return deviation;
}

TEST(QualityNotes, APartMuchWorseThanTheRestOrItsOwnMeanIsNamed)
{
    qova::LevelPlan plan;
    plan.ratios = {0.5, 0.25};
    plan.layout = qova::LevelLayout::kChain;
    plan.part_count = 3;
    const std::vector<MeshPart> parts = {grid_part("Body", 1), grid_part("Ring", 1), grid_part("Cape", 1)};
    // LOD1: all alike. LOD2: the ring is far worse than the others, the cape
    // has a worst place far above its mean, the body is fine.
    const std::vector<std::vector<qova::LevelDeviation>> deviations = {
        {measured(0.002, 0.02), measured(0.002, 0.025), measured(0.002, 0.02)},
        {measured(0.003, 0.02), measured(0.01, 0.2), measured(0.0005, 0.03)}};
    const std::vector<std::string> notes = qova::quality_notes(plan, parts, deviations);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].rfind("Ring LOD2 came out much worse than the rest of the model", 0), 0u) << notes[0];
    EXPECT_NE(notes[0].find("20.00%"), std::string::npos) << notes[0];
    EXPECT_EQ(notes[1].rfind("Cape LOD2: its largest deviation, 3.00%", 0), 0u) << notes[1];
    // Below a percent of the model nothing is said, however it compares.
    EXPECT_TRUE(qova::quality_notes(plan, parts, {{measured(0.0001, 0.009), measured(0.0001, 0.0001),
                                                      measured(0.0001, 0.0001)}}).empty());
}

TEST(SkeletonPoses, SeededRotationsAreUnitBoundedAndRepeatable)
{
    for (uint32_t pose = 0; pose < qova::kPoseCount; ++pose)
        for (uint32_t joint = 0; joint < 50; ++joint) {
            const std::array<float, 4> q = qova::seeded_joint_rotation(pose, joint);
            EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-5f);
            EXPECT_LE(2.0f * std::acos(std::min(1.0f, q[3])), qova::kSeededPoseAngle + 1e-4f);
            EXPECT_EQ(q, qova::seeded_joint_rotation(pose, joint));
        }
    EXPECT_NE(qova::seeded_joint_rotation(0, 1), qova::seeded_joint_rotation(1, 1));
    EXPECT_EQ(qova::pose_sample_times(0.0, 4.0), (std::vector<double> {1.0, 2.0, 3.0}));
    EXPECT_EQ(qova::pose_sample_times(2.0, 2.0), (std::vector<double> {2.0}));
}

} // namespace
