// The surface deviation measure against answers known by geometry: offset
// squares, a surface against itself and against half of it, a pose that
// lifts one vertex, and the degenerate surfaces a level can end as.
#include "quality/level_deviation.h"
#include "quality/surface_deviation.h"
#include "synthetic_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using qova::MeasuredSurface;
using qova::surface_deviation;

// The unit square [0,1]^2 at height z, two triangles.
struct Square {
    std::vector<float> positions;
    std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3};
};

Square square(float x0, float x1, float z)
{
    return {{x0, 0, z, x1, 0, z, x1, 1, z, x0, 1, z}};
}

TEST(SurfaceDeviation, KnownAnswers)
{
    const Square unit = square(0, 1, 0), raised = square(0, 1, 0.25f), left_half = square(0, 0.5f, 0);
    const MeasuredSurface a(unit.positions, unit.indices), b(raised.positions, raised.indices),
        half(left_half.positions, left_half.indices);
    const double diagonal = 2.0;

    // Every sample of either square is straight above or below the other.
    const qova::SurfaceDeviation offset = surface_deviation(a, b, diagonal);
    EXPECT_NEAR(offset.mean, 0.125, 1e-9);
    EXPECT_NEAR(offset.max, 0.125, 1e-9);
    EXPECT_FALSE(offset.vanished);

    const qova::SurfaceDeviation same = surface_deviation(a, a, diagonal);
    EXPECT_LT(same.max, 1e-9);

    // The half lies on the square (0 that way); the square's right half is
    // x - 0.5 from the half's edge: 0.125 on average over the square, up to
    // 0.5 at the far edge. Both directions have as many samples, so the mean
    // is half the square's.
    const qova::SurfaceDeviation halved = surface_deviation(a, half, 1.0);
    EXPECT_NEAR(halved.mean, 0.0625, 0.002);
    EXPECT_GT(halved.max, 0.49);
    EXPECT_LE(halved.max, 0.5 + 1e-9);
    // The measure is symmetric.
    const qova::SurfaceDeviation reversed = surface_deviation(half, a, 1.0);
    EXPECT_NEAR(reversed.mean, halved.mean, 1e-12);
    EXPECT_NEAR(reversed.max, halved.max, 1e-12);
}

TEST(SurfaceDeviation, DistanceToATriangleFromEachRegion)
{
    const std::vector<float> corners = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const MeasuredSurface triangle(corners, {0, 1, 2});
    struct Case {
        double point[3];
        double distance;
    };
    const Case cases[] = {
        {{0.2, 0.2, 3}, 3},                 // over the face
        {{-1, -1, 0}, std::sqrt(2.0)},     // beyond the corner at the origin
        {{2, 0, 0.5}, std::sqrt(1.25)},    // beyond (1, 0, 0)
        {{0, 2, 0}, 1},                     // beyond (0, 1, 0)
        {{0.5, -1, 0}, 1},                  // off the edge on y = 0
        {{-1, 0.5, 0}, 1},                  // off the edge on x = 0
        {{1, 1, 0}, std::sqrt(0.5)},        // off the long edge
        {{0.25, 0.25, 0}, 0},               // on it
    };
    for (const Case& c : cases)
        EXPECT_NEAR(triangle.distance_to(c.point), c.distance, 1e-12)
            << c.point[0] << ", " << c.point[1] << ", " << c.point[2];
}

// A capsule bent out of its rest shape, its hierarchy refitted to the bend,
// finds the same nearest distance as one built on the bent shape and as a
// search of every triangle.
TEST(SurfaceDeviation, RefittedSurfaceFindsTheNearestPointOfTheMovedOne)
{
    const qova::LodMesh capsule = qova::make_capsule_mesh(24, 16, 0);
    std::vector<float> bent = capsule.positions;
    for (size_t v = 0; v + 3 <= bent.size(); v += 3) {
        const float y = bent[v + 1];
        bent[v] += 0.4f * y * y;
        bent[v + 2] += 0.1f * std::sin(3.0f * y);
    }
    const MeasuredSurface rest(capsule.positions, capsule.indices);
    const MeasuredSurface refitted = rest.moved_to(bent), built(bent, capsule.indices);
    std::vector<MeasuredSurface> each;
    for (size_t t = 0; t < capsule.indices.size(); t += 3)
        each.emplace_back(bent, std::vector<uint32_t>(capsule.indices.begin() + long(t), capsule.indices.begin() + long(t) + 3));
    ASSERT_EQ(refitted.triangle_count(), built.triangle_count());
    for (int k = 0; k < 200; ++k) {
        const double point[3] = {std::sin(k * 0.37) * 1.5, std::cos(k * 0.23) * 1.5, std::sin(k * 0.11 + 1.0)};
        double nearest = std::numeric_limits<double>::max();
        for (const MeasuredSurface& one : each)
            if (!one.empty())
                nearest = std::min(nearest, one.distance_to(point));
        EXPECT_EQ(refitted.distance_to(point), nearest) << k;
        EXPECT_EQ(built.distance_to(point), nearest) << k;
    }
    EXPECT_TRUE(rest.moved_to(std::vector<float>(9, 0.0f)).empty()) << "a vertex count of its own is refused";
}

// Samples found from where the last one was (as the measure takes them)
// must be the very points the search from scratch finds, from any start:
// the last place, the surface's first triangle, past its end, or a place
// beyond the sample's own triangle.
TEST(SurfaceDeviation, SamplesFoundFromTheLastPlaceAreThoseFoundFromScratch)
{
    const qova::LodMesh capsule = qova::make_capsule_mesh(12, 9, 0); // triangles of uneven areas
    const MeasuredSurface surface(capsule.positions, capsule.indices);
    const uint32_t count = 300;
    size_t last = 0;
    for (uint32_t k = 0; k < count; ++k) {
        double fresh[3], followed[3];
        surface.sample(k, count, fresh);
        surface.sample(k, count, followed, last);
        for (const size_t start : {size_t(0), surface.triangle_count(), size_t(-1), surface.triangle_count() / 2}) {
            double from_start[3];
            size_t at = start;
            surface.sample(k, count, from_start, at);
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(from_start[i], fresh[i]) << "sample " << k << " from " << start;
        }
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(followed[i], fresh[i]) << "sample " << k;
    }
}

// A needle raised from one vertex of a flat grid holds too little area for
// the samples to land near its tip; the max must still be the tip's height,
// found by probing the corners of the farthest samples' triangles, while the
// mean stays the samples' own (far below the tip). Both ways round.
TEST(SurfaceDeviation, MaxFindsANeedleTheSamplesMiss)
{
    const int cells = 40;
    const float height = 0.3f;
    std::vector<float> positions;
    std::vector<uint32_t> indices;
    for (int y = 0; y <= cells; ++y)
        for (int x = 0; x <= cells; ++x)
            positions.insert(positions.end(), {float(x) / cells, float(y) / cells, 0.0f});
    for (int y = 0; y < cells; ++y)
        for (int x = 0; x < cells; ++x) {
            const uint32_t a = uint32_t(y * (cells + 1) + x), b = a + 1, c = a + uint32_t(cells) + 1, d = c + 1;
            indices.insert(indices.end(), {a, b, d, a, d, c});
        }
    positions[3 * size_t(cells / 2 * (cells + 1) + cells / 2) + 2] = height; // the needle's tip
    const Square flat = square(0, 1, 0);
    const MeasuredSurface needle(positions, indices), plane(flat.positions, flat.indices);
    for (const bool needle_first : {true, false}) {
        const qova::SurfaceDeviation deviation = needle_first ? surface_deviation(needle, plane, 1.0, 256)
                                                              : surface_deviation(plane, needle, 1.0, 256);
        EXPECT_NEAR(deviation.max, height, 1e-7) << needle_first;
        EXPECT_LT(deviation.mean, 0.01) << needle_first;
    }
}

TEST(SurfaceDeviation, DegenerateSurfacesGiveFiguresNotNaN)
{
    const Square unit = square(0, 1, 0);
    const MeasuredSurface a(unit.positions, unit.indices);
    const MeasuredSurface none(unit.positions, {});
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // A level with no area left vanished, whatever the diagonal.
    for (double diagonal : {1.0, 0.0}) {
        const qova::SurfaceDeviation gone = surface_deviation(a, none, diagonal);
        EXPECT_TRUE(gone.vanished);
        EXPECT_EQ(gone.mean, 1.0);
        EXPECT_EQ(gone.max, 1.0);
    }
    const qova::SurfaceDeviation both_empty = surface_deviation(none, none, 1.0);
    EXPECT_FALSE(both_empty.vanished);
    EXPECT_EQ(both_empty.max, 0.0);

    // Triangles without area, with a corner out of range or not finite are
    // left out: with them the square is still the square.
    std::vector<float> positions = unit.positions;
    positions.insert(positions.end(), {5, 5, 5, 6, 6, 6, 7, 7, 7, nan, 0, 0});
    std::vector<uint32_t> indices = unit.indices;
    indices.insert(indices.end(), {4, 5, 6, 0, 1, 99, 0, 1, 7, 2, 2, 3});
    const MeasuredSurface cluttered(positions, indices);
    EXPECT_EQ(cluttered.triangle_count(), 2u);
    const qova::SurfaceDeviation clean = surface_deviation(a, cluttered, 1.0);
    EXPECT_LT(clean.max, 1e-9);

    // No diagonal to divide by: 0, not NaN or infinity.
    const Square raised = square(0, 1, 1);
    const qova::SurfaceDeviation undivided = surface_deviation(a, MeasuredSurface(raised.positions, raised.indices), 0.0);
    EXPECT_EQ(undivided.mean, 0.0);
    EXPECT_EQ(undivided.max, 0.0);
}

// A 2 x 2 quad grid, flat, with its centre vertex 4; the level keeps the
// four corners' two triangles, which cover the same square.
qova::MeshPart flat_grid_part()
{
    qova::MeshPart part;
    part.name = "grid";
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            part.positions.insert(part.positions.end(), {float(x), float(y), 0.0f});
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x) {
            const uint32_t v = 3 * y + x;
            part.indices.insert(part.indices.end(), {v, v + 1, v + 4, v, v + 4, v + 3});
        }
    return part;
}

TEST(LevelDeviation, PosedLevelUsesThePartsPosedVertices)
{
    qova::MeshPart part = flat_grid_part();
    part.model_extent = 4.0f;
    // Pose 0 is the rest shape; pose 1 lifts the centre by 1; a pose of the
    // wrong size and one holding a NaN are left out.
    std::vector<float> lifted = part.positions;
    lifted[3 * 4 + 2] = 1.0f;
    std::vector<float> broken = part.positions;
    broken[0] = std::numeric_limits<float>::quiet_NaN();
    part.skin.posed = {part.positions, lifted, std::vector<float>(6, 0.0f), broken};

    qova::MeshPart kept = flat_grid_part(); // not measured: kept as it was
    qova::PartLod level, whole;
    level.indices = {0, 2, 8, 0, 8, 6};
    whole.indices = kept.indices;
    const std::vector<std::vector<qova::PartLod>> lods = {{level, whole}};
    for (unsigned threads : {1u, 4u}) {
        const auto result = qova::measure_level_deviations({part, kept}, lods, {true, false}, threads);
        ASSERT_EQ(result.size(), 1u);
        ASSERT_EQ(result[0].size(), 2u);
        EXPECT_FALSE(result[0][1].measured);
        const qova::LevelDeviation& level = result[0][0];
        ASSERT_TRUE(level.measured);
        EXPECT_LT(level.rest.max, 1e-9) << "at rest the corners' square is the grid";
        ASSERT_TRUE(level.posed_measured);

        // Lifted, the grid is a pyramid 1 high over the level's flat square:
        // the worst pose's max is the lifted pose's, the mean is the mean of
        // the two usable poses' means (the rest pose's being 0).
        const MeasuredSurface pyramid = MeasuredSurface(part.positions, part.indices).moved_to(lifted);
        const MeasuredSurface flat(lifted, lods[0][0].indices);
        const qova::SurfaceDeviation direct =
            surface_deviation(pyramid, flat, 4.0, qova::deviation_samples(pyramid, flat));
        EXPECT_GT(direct.max, 0.9 * 0.25);
        EXPECT_LE(direct.max, 0.25 + 1e-9);
        EXPECT_NEAR(level.posed.max, direct.max, 1e-12);
        EXPECT_NEAR(level.posed.mean, direct.mean / 2, 1e-12);
    }

    // Without poses nothing posed is claimed.
    part.skin.posed.clear();
    const auto unposed = qova::measure_level_deviations({part}, {{lods[0][0]}}, {true}, 1);
    EXPECT_TRUE(unposed[0][0].measured);
    EXPECT_FALSE(unposed[0][0].posed_measured);
}

TEST(LevelDeviation, DiagonalIsTheModelsWhenKnownElseThePartsOwn)
{
    qova::MeshPart part = flat_grid_part(); // 2 x 2 x 0
    EXPECT_NEAR(qova::deviation_diagonal(part), std::sqrt(8.0), 1e-6);
    part.model_extent = 10.0f;
    EXPECT_EQ(qova::deviation_diagonal(part), 10.0);
    part.model_extent = std::numeric_limits<float>::infinity();
    EXPECT_NEAR(qova::deviation_diagonal(part), std::sqrt(8.0), 1e-6);
    part.positions.clear();
    part.model_extent = 0.0f;
    EXPECT_EQ(qova::deviation_diagonal(part), 0.0);
}

} // namespace
