// How far a level's surface lies from the surface it was made from: points
// sampled over each surface by area, each one's distance to the nearest point
// of the other, the mean and the largest of both directions together (a
// symmetric Hausdorff estimate), as a share of a length the caller gives (the
// model's diagonal). The samples come from an integer hash, so the figures
// are the same on every run and machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qova {

// Samples per surface and direction: enough that a tenth of a percent of a
// model's size shows in the mean, few enough that measuring stays a small
// share of a run whatever the mesh's size. Small meshes get fewer
// (kDeviationSamplesPerTriangle per triangle of the larger surface, at least
// kMinDeviationSamples): their few triangles need no more, and their runs
// are short.
inline constexpr uint32_t kDeviationSamples = 768;
inline constexpr uint32_t kMinDeviationSamples = 256;
inline constexpr uint32_t kDeviationSamplesPerTriangle = 4;
// The max is where samples are weakest: a spike between them goes unseen.
// So the triangles of this many of each direction's farthest samples are
// probed again at their corners, edge midpoints and centre, for the max
// only (the mean stays the samples' own, spread by area); a surface's
// farthest point is most often a corner. This finds a larger, truer max
// than three times the samples did.
inline constexpr uint32_t kProbedTriangles = 16;

struct SurfaceDeviation {
    double mean = 0.0;     // over both directions' samples
    double max = 0.0;      // over both directions
    bool vanished = false; // one surface kept no area while the other has some: mean and max are 1
};

// A triangle surface ready to be sampled and searched: its triangles with
// area (the others and those with a corner out of range or not finite are
// left out), their cumulative areas and a bounding volume hierarchy over them.
class MeasuredSurface {
public:
    MeasuredSurface() = default; // empty
    MeasuredSurface(const std::vector<float>& positions, const std::vector<uint32_t>& indices);

    // The same triangles and hierarchy with the vertices moved (the part
    // posed): only the bounds are refitted, no new hierarchy is built.
    // Samples stay where they were on each triangle (they are placed by the
    // areas the surface was made with), so a posed measure follows the same
    // points of the surface as the rest one. `positions` holds as many
    // vertices as the surface was made with; otherwise the result is empty.
    MeasuredSurface moved_to(const std::vector<float>& positions) const;

    bool empty() const { return triangle_count() == 0; }
    size_t triangle_count() const { return corners_.size() / 9; }
    double area() const
    {
        return layout_ && !layout_->cumulative_area.empty() ? layout_->cumulative_area.back() : 0.0;
    }

    // Sample `k` of `count` (k below count): stratified by area, placed in
    // its triangle by the hash. The surface must not be empty.
    void sample(uint32_t k, uint32_t count, double point[3]) const;
    // The same, looking for its triangle from `from` on (any value will do)
    // and leaving there where it was found: samples taken in order of k are
    // then found in a step or two each.
    void sample(uint32_t k, uint32_t count, double point[3], size_t& from) const;
    // The point of kept triangle t (below triangle_count) with these weights
    // of its three corners.
    void point_on(size_t t, const double weights[3], double point[3]) const;
    // The distance from `point` to the nearest point of the surface; a huge
    // value for an empty surface.
    double distance_to(const double point[3]) const;

private:
    struct Node {
        float low[3], high[3];
        uint32_t first = 0; // leaf: first triangle; inner: the left child (the right one follows it)
        uint32_t count = 0; // leaf: its triangles; 0 for an inner node
    };

    // `triangles`: the kept ones, by their place in `indices`.
    void build_hierarchy(const std::vector<uint32_t>& triangles, const std::vector<uint32_t>& indices,
        const std::vector<float>& positions);
    void fill_corners(const std::vector<float>& positions);
    void refit();

    size_t vertex_count_ = 0;
    // What a surface and its moved copies share, never changed once made.
    struct Layout {
        std::vector<uint32_t> indices;        // three per kept triangle, in the hierarchy's order
        std::vector<double> cumulative_area;  // per kept triangle, the same order, as first made
    };
    std::shared_ptr<const Layout> layout_;
    std::vector<float> corners_;           // nine per kept triangle, the same order
    std::vector<Node> nodes_;              // nodes_[0] is the root; children come after their parent
};

// The deviation between two surfaces with `samples` points on each (and the
// probes of kProbedTriangles for the max), as a share of `diagonal`, each
// distance counted at most the diagonal.
// Both empty: 0. One empty: vanished. A diagonal that is not above 0 gives 0
// rather than a division by it.
SurfaceDeviation surface_deviation(const MeasuredSurface& a, const MeasuredSurface& b, double diagonal,
    uint32_t samples = kDeviationSamples);

// The samples per direction two surfaces are measured with, by their size.
uint32_t deviation_samples(const MeasuredSurface& a, const MeasuredSurface& b);

} // namespace qova
