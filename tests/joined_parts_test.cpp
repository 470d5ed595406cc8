// Parts that meet simplified as one: which parts join, what is held where
// joined members meet, and how a unit's answer is cut back into its parts.
#include "common/mesh_part.h"
#include "filters/joined_parts.h"
#include "filters/vertex_guards.h"
#include "lod_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qova::JoinedUnit;
using qova::MeshPart;

// A grid of n x n quads over [x0, x0 + 1] x [0, 1] at z = 0, corners shared.
MeshPart grid_part(const char* name, uint32_t n, float x0)
{
    MeshPart part;
    part.name = name;
    for (uint32_t y = 0; y <= n; ++y)
        for (uint32_t x = 0; x <= n; ++x)
            part.positions.insert(part.positions.end(), {x0 + float(x) / n, float(y) / n, 0.0f});
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            part.indices.insert(part.indices.end(), {a, b, d, a, d, c});
        }
    return part;
}

void skin(MeshPart& part, const std::vector<std::string>& joints)
{
    const size_t n = part.positions.size() / 3;
    part.skin.joint_names = joints;
    part.skin.joints.assign(qova::kSkinInfluences * n, 0);
    part.skin.weights.assign(qova::kSkinInfluences * n, 0.0f);
    for (size_t v = 0; v < n; ++v)
        part.skin.weights[qova::kSkinInfluences * v] = 1.0f;
}

// Each unit as the parts' indices it holds.
std::vector<std::vector<uint32_t>> unit_members(const std::vector<JoinedUnit>& units)
{
    std::vector<std::vector<uint32_t>> out;
    for (const JoinedUnit& unit : units) {
        out.emplace_back();
        for (const qova::JoinedMember& member : unit)
            out.back().push_back(member.part);
    }
    return out;
}

TEST(JoinedParts, PartsJoinWhereTheyShareABorderInOneSpaceAndOneRequestCanCarryThem)
{
    struct Case {
        const char* name;
        void (*change)(MeshPart& b);
        bool joins;
    };
    const Case cases[] = {
        {"sharing the lines x = 1 and x = 2", [](MeshPart&) {}, true},
        {"lifted off them", [](MeshPart& b) { for (size_t i = 2; i < b.positions.size(); i += 3) b.positions[i] += 0.5f; },
            false},
        {"meeting only through its transform",
            [](MeshPart& b) {
                for (size_t i = 0; i < b.positions.size(); i += 3)
                    b.positions[i] -= 1.0f;
                b.to_model[12] = 1.0f;
            },
            false},
        {"with UVs the others lack", [](MeshPart& b) { b.uvs.assign(2 * (b.positions.size() / 3), 0.5f); }, false},
        {"skinned where the others are not", [](MeshPart& b) { skin(b, {"root"}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A, B and C in a row, B the one changed: A and C meet only through B.
        std::vector<MeshPart> parts = {grid_part("A", 4, 0.0f), grid_part("B", 4, 1.0f), grid_part("C", 4, 2.0f)};
        c.change(parts[1]);
        const std::vector<JoinedUnit> units = qova::join_meeting_parts(parts, 2);
        using Units = std::vector<std::vector<uint32_t>>;
        const Units expected = c.joins ? Units {{0, 1, 2}} : Units {{0}, {1}, {2}};
        EXPECT_EQ(unit_members(units), expected);
        EXPECT_EQ(qova::any_joined(units), c.joins);
        if (c.joins) {
            // Members follow one another in the joined part's vertices.
            EXPECT_EQ(units[0][1].first_vertex, 25u);
            EXPECT_EQ(units[0][2].first_vertex, 50u);
        }
    }

    // The same skeleton joins; another does not.
    std::vector<MeshPart> parts = {grid_part("A", 2, 0.0f), grid_part("B", 2, 1.0f)};
    skin(parts[0], {"root", "arm"});
    skin(parts[1], {"root", "arm"});
    EXPECT_TRUE(qova::any_joined(qova::join_meeting_parts(parts)));
    parts[1].skin.joint_names[1] = "leg";
    EXPECT_FALSE(qova::any_joined(qova::join_meeting_parts(parts)));
}

TEST(JoinedParts, MembersAreHeldOnlyWhereTheirBordersDoNotMeetExactly)
{
    // A and B share x = 1 exactly (5 vertices each), except B's top corner,
    // a rounding away.
    std::vector<MeshPart> parts = {grid_part("A", 4, 0.0f), grid_part("B", 4, 1.0f)};
    parts[1].positions[3 * 20] = 1.0000001f; // B's (0, 4) corner
    std::vector<uint32_t> every(25);
    for (uint32_t v = 0; v < 25; ++v)
        every[v] = v;
    const JoinedUnit unit = {{0, 0, every}, {1, 25, every}};
    std::vector<MeshPart> as_parts = qova::unit_parts(parts, {unit});
    ASSERT_EQ(as_parts.size(), 1u);
    EXPECT_EQ(as_parts[0].name, "A + B");
    ASSERT_EQ(as_parts[0].positions.size(), 3u * 50);
    const std::vector<qova::VertexGuards> guards =
        qova::guard_vertices(as_parts, false, 1, qova::unit_member_starts({unit}));
    ASSERT_EQ(guards[0].flags.size(), 50u);
    std::vector<uint32_t> locked, protected_seam;
    for (uint32_t v = 0; v < 50; ++v) {
        if (guards[0].flags[v] & qova::kVertexLock)
            locked.push_back(v);
        if (guards[0].flags[v] & qova::kVertexProtect)
            protected_seam.push_back(v);
    }
    // Held on both sides: the top corners that do not meet exactly and the
    // seam's vertex below them (its edge up is open on both sides), and the
    // seam's end on the outer border. The seam's middle is free.
    EXPECT_EQ(locked, (std::vector<uint32_t> {4, 19, 24, 25, 40, 45}));
    // The exact seam's vertices on both sides are kept from the permissive retry.
    EXPECT_EQ(protected_seam, (std::vector<uint32_t> {4, 9, 14, 19, 25, 30, 35, 40}));
}

TEST(JoinedParts, AUnitsLevelIsCutBackIntoItsPartsWithTheirOwnVertices)
{
    std::vector<MeshPart> parts = {grid_part("A", 1, 0.0f), grid_part("B", 1, 1.0f)}; // 4 vertices, 2 triangles each
    const std::vector<JoinedUnit> units = qova::join_meeting_parts(parts);
    ASSERT_EQ(units.size(), 1u);
    // The unit's request and answer at two levels, as the filter runs would leave them.
    std::vector<qova::PartRequest> requests(2);
    std::vector<qova::FilterRun> runs(2);
    std::vector<std::vector<qova::PartLod>> lods(2, std::vector<qova::PartLod>(1));
    for (size_t level = 0; level < 2; ++level) {
        requests[level].triangles = 4;
        requests[level].error_to_model = 0.5f;
        runs[level].ran = runs[level].done = true;
        runs[level].seconds = 0.25;
        lods[level][0].error = 0.125f;
        lods[level][0].reached = true;
    }
    // Level 1: one triangle of each, B's reaching A's corner (0-based 1, at
    // (1, 0)) where B has its own vertex at that place (4), and its positions moved.
    lods[0][0].indices = {0, 1, 3, 4, 5, 1};
    lods[0][0].positions.assign(3 * 8, 0.0f);
    for (size_t i = 0; i < lods[0][0].positions.size(); ++i)
        lods[0][0].positions[i] = float(i);
    // Level 2: B is left without a triangle.
    lods[1][0].indices = {0, 1, 3};
    uint64_t crossed = 0;
    qova::split_unit_levels(parts, units, {0.5, 0.25}, {qova::VertexGuards()}, requests, runs, lods, crossed);
    EXPECT_EQ(crossed, 0u);
    ASSERT_EQ(requests.size(), 4u);
    ASSERT_EQ(lods.size(), 2u);
    ASSERT_EQ(lods[0].size(), 2u);
    EXPECT_EQ(lods[0][0].indices, (std::vector<uint32_t> {0, 1, 3}));
    EXPECT_EQ(lods[0][1].indices, (std::vector<uint32_t> {0, 1, 0})) << "B's corner given back in its own vertex";
    EXPECT_EQ(lods[0][1].positions, (std::vector<float> {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}));
    EXPECT_EQ(requests[1].triangles, 2u);
    EXPECT_EQ(requests[1].target_index_count, 3u);
    EXPECT_EQ(requests[3].target_index_count, 3u) << "at least one triangle";
    EXPECT_FLOAT_EQ(lods[0][1].error * requests[1].error_to_model, 0.0625f);
    EXPECT_TRUE(runs[1].done);
    EXPECT_DOUBLE_EQ(runs[1].seconds, 0.25);
    EXPECT_TRUE(runs[2].done);
    EXPECT_TRUE(runs[3].vanished);
    EXPECT_FALSE(runs[3].done);
    EXPECT_TRUE(lods[1][1].indices.empty());

    // A corner with no vertex of the triangle's part at its place is not given
    // to that part: the triangle is counted and left out.
    std::vector<qova::PartRequest> more(1);
    std::vector<qova::FilterRun> more_runs(1);
    more_runs[0].ran = more_runs[0].done = true;
    std::vector<std::vector<qova::PartLod>> more_lods(1, std::vector<qova::PartLod>(1));
    more_lods[0][0].indices = {0, 1, 7, 4, 5, 6};
    qova::split_unit_levels(parts, units, {0.5}, {qova::VertexGuards()}, more, more_runs, more_lods, crossed);
    EXPECT_EQ(crossed, 1u);
    EXPECT_TRUE(more_runs[0].vanished) << "A kept no triangle";
    EXPECT_EQ(more_lods[0][1].indices, (std::vector<uint32_t> {0, 1, 2}));
    EXPECT_EQ(qova::joined_notes(parts, units).size(), 1u);
}

} // namespace
