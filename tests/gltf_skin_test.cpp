// A glTF part's skin as the reader fills it: the influences each vertex
// keeps (in the part's own vertex order), the part posed by the file's
// animation or by seeded joint rotations, and the part's place in the model,
// on a small skinned tube the test writes.
#include "gltf/gltf_model.h"

#include "common/skeleton_poses.h"
#include "gltf_fixtures.h"
#include "js_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using qova::testing::ScratchDir;
using qova::testing::SkinnedTube;

struct ReadTube {
    std::vector<qova::MeshPart> parts;
    std::vector<std::string> notes;
};

ReadTube read_tube(const SkinnedTube& tube)
{
    ScratchDir scratch;
    const std::string path = qova::testing::skinned_tube_fixture(tube).write_glb(scratch.path(), "tube.glb");
    std::string problem;
    qova::GltfModelPtr model = qova::read_gltf(path, &problem);
    EXPECT_TRUE(model) << problem;
    ReadTube out;
    if (model)
        out.parts = qova::gltf_parts(*model, &out.notes);
    return out;
}

std::string joined(const std::vector<std::string>& notes)
{
    std::string out;
    for (const std::string& note : notes)
        out += note + "\n";
    return out;
}

// Bend's rotation by `degrees` about z, as x, y, z, w.
std::vector<float> about_z(double degrees)
{
    const double half = degrees * 3.14159265358979 / 360.0;
    return {0.0f, 0.0f, float(std::sin(half)), float(std::cos(half))};
}

// Where a vertex at `p` (object space) lands when Bend, at y = 1, turns by
// `degrees` about z and the vertex follows Bend alone.
std::array<float, 3> turned_about_bend(const float* p, double degrees)
{
    const double a = degrees * 3.14159265358979 / 180.0;
    const double x = p[0], y = p[1] - 1.0;
    return {float(x * std::cos(a) - y * std::sin(a)), float(1.0 + x * std::sin(a) + y * std::cos(a)), p[2]};
}

// The turn, in degrees, of a blend of no turn and a 90-degree one about the
// same axis with zero-tangent Hermite weights at `s`.
double hermite_turn(double s)
{
    const double h = 3 * s * s - 2 * s * s * s;
    const double half = std::sqrt(0.5);
    return 2.0 * std::atan2(h * half, (1.0 - h) + h * half) * 180.0 / 3.14159265358979;
}

TEST(GltfSkin, InfluencesFollowThePartsVerticesRenormalized)
{
    struct Case {
        const char* name;
        bool shared_corners;
        float weight_scale;
        bool second_set;
    };
    const Case cases[] = {
        {"shared corners, weights summing to 1", true, 1.0f, false},
        {"unshared corners joined by the reader", false, 1.0f, false},
        {"weights summing to 0.5", true, 0.5f, false},
        {"a second set giving Tip 0.05", false, 2.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkinnedTube tube;
        tube.shared_corners = c.shared_corners;
        tube.weight_scale = c.weight_scale;
        tube.second_set = c.second_set;
        const ReadTube read = read_tube(tube);
        ASSERT_EQ(read.parts.size(), 1u);
        const qova::MeshPart& part = read.parts[0];
        const size_t n = part.positions.size() / 3;
        // The reader joins the unshared corners back into the rings.
        EXPECT_EQ(n, size_t(tube.rings * tube.sides));
        const qova::PartSkin& skin = part.skin;
        EXPECT_EQ(skin.joint_names, (std::vector<std::string>{"Root", "Bend", "Tip"}));
        ASSERT_EQ(skin.joints.size(), n * qova::kSkinInfluences);
        ASSERT_EQ(skin.weights.size(), n * qova::kSkinInfluences);
        const float tip = c.second_set ? 0.05f / (c.weight_scale + 0.05f) : 0.0f;
        for (size_t v = 0; v < n; ++v) {
            // What this vertex's height says it follows, the strongest first.
            const float y = part.positions[3 * v + 1];
            std::vector<std::pair<uint16_t, float>> expected;
            if (y < 0.75f)
                expected = {{0, 1.0f - tip}};
            else if (y < 1.25f)
                expected = {{0, (1.0f - tip) / 2}, {1, (1.0f - tip) / 2}};
            else
                expected = {{1, 1.0f - tip}};
            if (c.second_set)
                expected.push_back({2, tip});
            float sum = 0.0f;
            for (size_t k = 0; k < size_t(qova::kSkinInfluences); ++k) {
                const uint16_t joint = skin.joints[v * qova::kSkinInfluences + k];
                const float weight = skin.weights[v * qova::kSkinInfluences + k];
                sum += weight;
                if (k < expected.size()) {
                    EXPECT_EQ(joint, expected[k].first) << "vertex " << v << " influence " << k;
                    EXPECT_NEAR(weight, expected[k].second, 1e-6f) << "vertex " << v << " influence " << k;
                } else {
                    EXPECT_EQ(weight, 0.0f) << "vertex " << v << " influence " << k;
                }
            }
            EXPECT_NEAR(sum, 1.0f, 1e-6f) << "vertex " << v;
        }
        // The mesh's node places the part in the model.
        EXPECT_FLOAT_EQ(part.to_model[12], 0.5f);
        EXPECT_FLOAT_EQ(part.to_model[0], 1.0f);
        EXPECT_EQ(part.to_model[13], 0.0f);
    }
}

// Bend held at its bind rotation gives back the positions; turned by 90
// degrees it carries the top rings round to where they are worked out by
// hand, whatever the interpolation; in between, the interpolation decides.
TEST(GltfSkin, AnimationPosesThePartInItsObjectSpace)
{
    const std::vector<float> rest = about_z(0);
    const std::vector<float> quarter = about_z(90);
    struct Case {
        const char* name;
        std::string interpolation;
        std::vector<std::vector<float>> keys;
        double degrees[qova::kPoseCount]; // Bend's turn in each pose (t = 0.25, 0.5, 0.75 of the keys' span)
    };
    const Case cases[] = {
        {"held at the bind pose", "LINEAR", {rest, rest}, {0, 0, 0}},
        {"linear, slerped", "LINEAR", {rest, quarter}, {22.5, 45, 67.5}},
        {"step", "STEP", {rest, quarter}, {0, 0, 0}},
        // Zero tangents: the second key's Hermite weight is 3s^2 - 2s^3
        // (0.15625 at a quarter), the blend then normalized.
        {"cubic spline", "CUBICSPLINE", {rest, quarter}, {hermite_turn(0.25), 45, hermite_turn(0.75)}},
        {"cubic spline held at 90 degrees", "CUBICSPLINE", {quarter, quarter, quarter}, {90, 90, 90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkinnedTube tube;
        tube.bend = c.keys;
        tube.interpolation = c.interpolation;
        const ReadTube read = read_tube(tube);
        ASSERT_EQ(read.parts.size(), 1u);
        const qova::MeshPart& part = read.parts[0];
        EXPECT_EQ(part.skin.pose_source, "animation \"Bend\"") << joined(read.notes);
        ASSERT_EQ(part.skin.posed.size(), size_t(qova::kPoseCount));
        const size_t n = part.positions.size() / 3;
        for (uint32_t pose = 0; pose < qova::kPoseCount; ++pose) {
            const double degrees = c.degrees[pose];
            const std::vector<float>& posed = part.skin.posed[pose];
            ASSERT_EQ(posed.size(), part.positions.size());
            for (size_t v = 0; v < n; ++v) {
                const float* p = &part.positions[3 * v];
                if (p[1] < 0.75f || degrees == 0) {
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(posed[3 * v + size_t(k)], p[k], 1e-5f) << "pose " << pose << " vertex " << v;
                } else if (p[1] > 1.25f) {
                    const std::array<float, 3> want = turned_about_bend(p, degrees);
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(posed[3 * v + size_t(k)], want[size_t(k)], 1e-5f) << "pose " << pose << " vertex " << v;
                }
            }
        }
    }
}

// Worked by hand: the top ring (y = 2) turned 90 degrees about z at Bend
// (y = 1) lies at x = -1, its old x now its height above 1.
TEST(GltfSkin, TopRingAtAQuarterTurnLandsBesideTheBend)
{
    SkinnedTube tube;
    tube.bend = {about_z(90), about_z(90)};
    const ReadTube read = read_tube(tube);
    ASSERT_EQ(read.parts.size(), 1u);
    const qova::MeshPart& part = read.parts[0];
    ASSERT_FALSE(part.skin.posed.empty());
    size_t top = 0;
    for (size_t v = 0; v < part.positions.size() / 3; ++v) {
        if (part.positions[3 * v + 1] < 1.99f)
            continue;
        ++top;
        EXPECT_NEAR(part.skin.posed[0][3 * v + 0], -1.0f, 1e-5f);
        EXPECT_NEAR(part.skin.posed[0][3 * v + 1], 1.0f + part.positions[3 * v], 1e-5f);
        EXPECT_NEAR(part.skin.posed[0][3 * v + 2], part.positions[3 * v + 2], 1e-5f);
    }
    EXPECT_EQ(top, size_t(tube.sides));
}

TEST(GltfSkin, SeededPosesWithoutAnimationsAreTheSameOnEveryRead)
{
    const SkinnedTube tube; // no animations
    const ReadTube first = read_tube(tube);
    const ReadTube second = read_tube(tube);
    ASSERT_EQ(first.parts.size(), 1u);
    ASSERT_EQ(second.parts.size(), 1u);
    const qova::PartSkin& skin = first.parts[0].skin;
    EXPECT_EQ(skin.pose_source, "seeded joint rotations");
    ASSERT_EQ(skin.posed.size(), size_t(qova::kPoseCount));
    EXPECT_EQ(second.parts[0].skin.posed, skin.posed);
    const std::vector<float>& positions = first.parts[0].positions;
    for (uint32_t pose = 0; pose < qova::kPoseCount; ++pose) {
        // Every joint turns by at least half the seeded angle, Root too, so
        // the tube's top ring (0.2 round its axis, 2 from Root) moves.
        double farthest = 0.0;
        for (size_t i = 0; i < positions.size(); ++i)
            farthest = std::max(farthest, double(std::fabs(skin.posed[pose][i] - positions[i])));
        EXPECT_GT(farthest, 0.05) << "pose " << pose;
        if (pose > 0) {
            EXPECT_NE(skin.posed[pose], skin.posed[pose - 1]);
        }
    }
}

TEST(GltfSkin, UnusableInfluencesLeaveThePartWithoutASkin)
{
    struct Case {
        const char* name;
        int bad_joint;
        bool nan_weight;
        const char* said;
    };
    const Case cases[] = {
        {"a joint past the skin's three", 7, false, "names joint 7, past the skin's 3 joints"},
        {"a weight that is not a number", -1, true, "not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkinnedTube tube;
        tube.bad_joint = c.bad_joint;
        tube.nan_weight = c.nan_weight;
        tube.bend = {about_z(0), about_z(90)};
        const ReadTube read = read_tube(tube);
        ASSERT_EQ(read.parts.size(), 1u); // the part is still there, and simplified
        const qova::PartSkin& skin = read.parts[0].skin;
        EXPECT_TRUE(skin.empty());
        EXPECT_TRUE(skin.joints.empty());
        EXPECT_TRUE(skin.posed.empty());
        const std::string notes = joined(read.notes);
        EXPECT_NE(notes.find("Tube: its skin cannot be used"), std::string::npos) << notes;
        EXPECT_NE(notes.find(c.said), std::string::npos) << notes;
    }
}

// Skins and animations damaged in ways the loader lets through: the part
// stays, without the skin or without poses, and a note says why; an
// animation that cannot be read gives way to seeded rotations.
TEST(GltfSkin, DamagedSkinsAndAnimationsAreNotes)
{
    struct Case {
        const char* name;
        void (*damage)(nlohmann::json& doc);
        bool keeps_influences;
        const char* pose_source; // empty: not posed
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"a joint that is no node", [](nlohmann::json& doc) { doc["skins"][0]["joints"][2] = 42; }, false, "",
            {"Tube: its skin cannot be used (it names node 42 as a joint, which does not exist)"}},
        {"fewer bind matrices than joints",
            [](nlohmann::json& doc) { doc["accessors"][doc["skins"][0]["inverseBindMatrices"].get<size_t>()]["count"] = 2; },
            true, "", {"Tube: not posed", "inverse bind matrices are not one float matrix per joint"}},
        {"fewer rotations than key times",
            [](nlohmann::json& doc) {
                doc["accessors"][doc["animations"][1]["samplers"][0]["output"].get<size_t>()]["count"] = 1;
            },
            true, "seeded joint rotations",
            {"animation \"Bend\", channel 0 has 1 values for 2 key times",
                "animation \"Bend\" has no channel that can be read; posed by seeded joint rotations instead"}},
        {"an interpolation glTF does not have",
            [](nlohmann::json& doc) { doc["animations"][1]["samplers"][0]["interpolation"] = "SMOOTH"; }, true,
            "seeded joint rotations", {"unknown interpolation \"SMOOTH\""}},
        {"a skinned node flattened to nothing", [](nlohmann::json& doc) { doc["nodes"][0]["scale"] = {1.0, 0.0, 1.0}; },
            true, "", {"Tube: not posed (its node's transform cannot be undone)"}},
        {"a skinned node with a projective matrix",
            [](nlohmann::json& doc) {
                doc["nodes"][0].erase("translation");
                doc["nodes"][0]["matrix"] = {1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, 0.5, 0, 0, 1};
            },
            true, "", {"Tube: not posed (its node's transform cannot be undone)"}},
        {"a joint past the range of floats", [](nlohmann::json& doc) { doc["nodes"][3]["translation"] = {0.0, 1e39, 0.0}; },
            true, "", {"Tube: not posed (a pose puts vertices past the range of numbers)"}},
        {"a channel naming no sampler",
            [](nlohmann::json& doc) { doc["animations"][1]["channels"][0]["sampler"] = 3; }, true,
            "seeded joint rotations", {"names sampler 3, which does not exist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        SkinnedTube tube;
        tube.bend = {about_z(0), about_z(90)};
        qova::testing::GltfBuilder fixture = qova::testing::skinned_tube_fixture(tube);
        c.damage(fixture.doc());
        std::string problem;
        qova::GltfModelPtr model = qova::read_gltf(fixture.write_glb(scratch.path(), "damaged.glb"), &problem);
        ASSERT_TRUE(model) << problem;
        std::vector<std::string> notes;
        const std::vector<qova::MeshPart> parts = qova::gltf_parts(*model, &notes);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].skin.empty(), !c.keeps_influences);
        EXPECT_EQ(parts[0].skin.pose_source, c.pose_source);
        EXPECT_EQ(parts[0].skin.posed.size(), *c.pose_source ? size_t(qova::kPoseCount) : 0u);
        for (const std::string& said : c.said)
            EXPECT_NE(joined(notes).find(said), std::string::npos) << said << " in:\n" << joined(notes);
    }
}

} // namespace
