#include "quality/surface_deviation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace qova {

namespace {

constexpr uint32_t kLeafTriangles = 4;
constexpr uint32_t kSampleSeed = 0x5bd1e995u;
// Deeper than the hierarchy goes (a split per bit of the 30-bit curve code,
// then halvings of up to 2^32 equal codes), with room for the far children a
// nearest-first walk leaves waiting.
constexpr size_t kWalkDepth = 96;
constexpr double kNoDistance = std::numeric_limits<double>::max();
// Cells of the curve along each axis (2^10): finer than triangles are apart
// in all but the densest spots, where ties keep the triangles' own order.
constexpr int kCurveBits = 10;
// The radix sort's digits: two passes of 15 bits over the 30-bit codes for
// a large surface, three of 10 for a small one, whose few hundred
// triangles would cost less than clearing 2^15 counts.
constexpr int kWideRadixBits = 15;
constexpr int kNarrowRadixBits = 10;
constexpr size_t kNarrowRadixTriangles = size_t(1) << 16;
// Where a probed triangle is measured again: its corners, the middles of
// its edges and its centre, as weights of its corners.
constexpr double kProbeWeights[7][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.5, 0}, {0, 0.5, 0.5},
    {0.5, 0, 0.5}, {1.0 / 3, 1.0 / 3, 1.0 / 3}};

// An integer hash with good avalanche (Wellons' lowbias32): the samples'
// only source of chance, so every machine places them alike.
uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// A number in [0, 1) for sample k's `stream`-th draw.
double unit_draw(uint32_t k, uint32_t stream)
{
    return double(mix(k ^ mix(stream + kSampleSeed)) >> 8) * (1.0 / 16777216.0);
}

double dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void load(const float* corner, double* out)
{
    out[0] = corner[0], out[1] = corner[1], out[2] = corner[2];
}

double triangle_area(const float* corners)
{
    double a[3], b[3], c[3];
    load(corners, a), load(corners + 3, b), load(corners + 6, c);
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return 0.5 * std::sqrt(dot(n, n));
}

// Squared distance from p to the triangle's nearest point, found by the
// region of the triangle's plane p projects into (corner, edge or face).
double squared_distance_to_triangle(const double* p, const float* corners)
{
    double a[3], b[3], c[3];
    load(corners, a), load(corners + 3, b), load(corners + 6, c);
    const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    double nearest[3];
    auto at = [&nearest](const double* origin, const double* along, double t) {
        for (int i = 0; i < 3; ++i)
            nearest[i] = origin[i] + t * along[i];
    };
    const double ap[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    const double bp[3] = {p[0] - b[0], p[1] - b[1], p[2] - b[2]};
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    const double cp[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    if (d1 <= 0 && d2 <= 0) {
        at(a, ab, 0.0);
    } else if (d3 >= 0 && d4 <= d3) {
        at(b, ab, 0.0);
    } else if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        at(a, ab, d1 / (d1 - d3));
    } else if (d6 >= 0 && d5 <= d6) {
        at(c, ab, 0.0);
    } else if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        at(a, ac, d2 / (d2 - d6));
    } else if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        const double bc[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
        at(b, bc, (d4 - d3) / ((d4 - d3) + (d5 - d6)));
    } else {
        const double scale = 1.0 / (va + vb + vc);
        for (int i = 0; i < 3; ++i)
            nearest[i] = a[i] + ab[i] * (vb * scale) + ac[i] * (vc * scale);
    }
    const double d[3] = {p[0] - nearest[0], p[1] - nearest[1], p[2] - nearest[2]};
    return dot(d, d);
}

template <typename Box>
double squared_distance_to_box(const double* p, const Box& box)
{
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double below = double(box.low[i]) - p[i], above = p[i] - double(box.high[i]);
        const double out = std::max({below, above, 0.0});
        sum += out * out;
    }
    return sum;
}

bool corners_finite(const std::vector<float>& positions, const uint32_t* triangle)
{
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(positions[3 * size_t(triangle[c]) + size_t(i)]))
                return false;
    return true;
}

// The bits of a kCurveBits-bit number spread to every third place.
uint32_t spread_bits(uint32_t value)
{
    uint32_t x = value & ((1u << kCurveBits) - 1);
    x = (x | x << 16) & 0x030000ffu;
    x = (x | x << 8) & 0x0300f00fu;
    x = (x | x << 4) & 0x030c30c3u;
    x = (x | x << 2) & 0x09249249u;
    return x;
}

// A triangle's place on the curve, with the triangle (its number in the
// surface's index list).
struct Keyed {
    uint32_t code;
    uint32_t triangle;
};

// Triangle t's centroid along `axis`.
float centroid(const std::vector<uint32_t>& indices, const std::vector<float>& positions, uint32_t t, size_t axis)
{
    float sum = 0.0f;
    for (size_t c = 0; c < 3; ++c)
        sum += positions[3 * size_t(indices[3 * size_t(t) + c]) + axis];
    return sum / 3.0f;
}

// The triangles named in `triangles` in the order their centroids take
// along a Morton curve through the cube around them; ties in the order
// given, so the order is the same on every machine. The centroids are
// worked out twice (for the cube, then for the codes) rather than stored:
// cheaper than the memory for them.
std::vector<Keyed> morton_order(const std::vector<uint32_t>& triangles, const std::vector<uint32_t>& indices,
    const std::vector<float>& positions)
{
    const size_t count = triangles.size();
    float low[3], high[3];
    for (int i = 0; i < 3; ++i) {
        low[i] = std::numeric_limits<float>::max();
        high[i] = std::numeric_limits<float>::lowest();
    }
    for (const uint32_t t : triangles)
        for (size_t i = 0; i < 3; ++i) {
            const float at = centroid(indices, positions, t, i);
            low[i] = std::min(low[i], at);
            high[i] = std::max(high[i], at);
        }
    std::vector<Keyed> keyed(count);
    const double cells = double(1u << kCurveBits) - 1.0;
    // One scale for all three axes: a flat model's thin axis then weighs as
    // little in the order as it does in space.
    double span = 0.0;
    for (size_t i = 0; i < 3; ++i)
        span = std::max(span, double(high[i]) - double(low[i]));
    for (size_t k = 0; k < count; ++k) {
        uint32_t code = 0;
        for (size_t i = 0; i < 3; ++i) {
            const float c = centroid(indices, positions, triangles[k], i);
            const double at = span > 0.0 ? (double(c) - double(low[i])) / span : 0.0;
            code |= spread_bits(uint32_t(std::clamp(at, 0.0, 1.0) * cells)) << i;
        }
        keyed[k] = {code, triangles[k]};
    }
    // A stable radix sort: ties stay in the order given, so the order is the
    // same whatever the digit's width.
    const int bits = count <= kNarrowRadixTriangles ? kNarrowRadixBits : kWideRadixBits;
    const size_t buckets = size_t(1) << bits;
    std::vector<Keyed> sorted(count);
    std::vector<size_t> starts(buckets + 1);
    for (int shift = 0; shift < 3 * kCurveBits; shift += bits) {
        std::fill(starts.begin(), starts.end(), 0);
        for (const Keyed& entry : keyed)
            ++starts[((entry.code >> shift) & (buckets - 1)) + 1];
        for (size_t b = 0; b < buckets; ++b)
            starts[b + 1] += starts[b];
        for (const Keyed& entry : keyed)
            sorted[starts[(entry.code >> shift) & (buckets - 1)]++] = entry;
        keyed.swap(sorted);
    }
    return keyed;
}

// Where a run of ascending codes splits: at the first code with the highest
// bit in which the run's ends differ (so each side is one cell of the curve),
// or in the middle when they are all the same.
uint32_t split_point(const std::vector<Keyed>& order, uint32_t begin, uint32_t end)
{
    const uint32_t first = order[begin].code, last = order[end - 1].code;
    if (first == last)
        return begin + (end - begin) / 2;
    int bit = 31;
    while (((first ^ last) >> bit & 1u) == 0)
        --bit;
    const uint32_t prefix = (last >> bit) << bit; // the upper half's lowest code
    return uint32_t(std::lower_bound(order.begin() + begin, order.begin() + end, prefix,
                        [](const Keyed& entry, uint32_t code) { return entry.code < code; }) -
        order.begin());
}

} // namespace

MeasuredSurface::MeasuredSurface(const std::vector<float>& positions, const std::vector<uint32_t>& indices)
{
    vertex_count_ = positions.size() / 3;
    std::vector<uint32_t> kept; // triangles, by their place in `indices`
    kept.reserve(indices.size() / 3);
    for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
        const uint32_t* triangle = &indices[t];
        if (triangle[0] >= vertex_count_ || triangle[1] >= vertex_count_ || triangle[2] >= vertex_count_ ||
            !corners_finite(positions, triangle))
            continue;
        float corners[9];
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 3; ++i)
                corners[3 * c + i] = positions[3 * size_t(triangle[c]) + size_t(i)];
        if (triangle_area(corners) > 0.0)
            kept.push_back(uint32_t(t / 3));
    }
    if (!kept.empty())
        build_hierarchy(kept, indices, positions);
}

void MeasuredSurface::build_hierarchy(const std::vector<uint32_t>& triangles, const std::vector<uint32_t>& indices,
    const std::vector<float>& positions)
{
    const uint32_t count = uint32_t(triangles.size());
    const std::vector<Keyed> order = morton_order(triangles, indices, positions);
    nodes_.reserve(2 * size_t(count / kLeafTriangles + 1));
    nodes_.emplace_back();
    // Each node splits its run of the curve where its cell does, which costs
    // no more than the sort. A work list, not recursion, so no input can run
    // the stack out.
    struct Pending {
        uint32_t node, begin, end;
    };
    std::vector<Pending> pending {{0, 0, count}};
    while (!pending.empty()) {
        const Pending job = pending.back();
        pending.pop_back();
        if (job.end - job.begin <= kLeafTriangles) {
            nodes_[job.node].first = job.begin;
            nodes_[job.node].count = job.end - job.begin;
            continue;
        }
        const uint32_t middle = split_point(order, job.begin, job.end);
        const uint32_t left = uint32_t(nodes_.size());
        nodes_.emplace_back();
        nodes_.emplace_back();
        nodes_[job.node].first = left;
        nodes_[job.node].count = 0;
        pending.push_back({left, job.begin, middle});
        pending.push_back({left + 1, middle, job.end});
    }
    auto layout = std::make_shared<Layout>();
    layout->indices.resize(size_t(count) * 3);
    for (uint32_t k = 0; k < count; ++k)
        std::copy_n(&indices[3 * size_t(order[k].triangle)], 3, &layout->indices[3 * size_t(k)]);
    layout_ = layout;
    fill_corners(positions);
    layout->cumulative_area.resize(count);
    double total = 0.0;
    for (size_t t = 0; t < count; ++t) {
        total += triangle_area(&corners_[9 * t]);
        layout->cumulative_area[t] = total;
    }
    refit();
}

// The kept triangles' corners from `positions`.
void MeasuredSurface::fill_corners(const std::vector<float>& positions)
{
    const std::vector<uint32_t>& indices = layout_->indices;
    const size_t count = indices.size() / 3;
    corners_.resize(count * 9);
    for (size_t t = 0; t < count; ++t)
        for (int c = 0; c < 3; ++c)
            std::copy_n(&positions[3 * size_t(indices[3 * t + size_t(c)])], 3, &corners_[9 * t + 3 * size_t(c)]);
}

// Every node's bounds from its triangles or its children; children come
// after their parent, so one pass from the back does it.
void MeasuredSurface::refit()
{
    for (size_t n = nodes_.size(); n-- > 0;) {
        Node& node = nodes_[n];
        for (int i = 0; i < 3; ++i) {
            node.low[i] = std::numeric_limits<float>::max();
            node.high[i] = std::numeric_limits<float>::lowest();
        }
        auto grow = [&node](const float* low, const float* high) {
            for (int i = 0; i < 3; ++i) {
                node.low[i] = std::min(node.low[i], low[i]);
                node.high[i] = std::max(node.high[i], high[i]);
            }
        };
        if (node.count == 0) {
            for (uint32_t child = node.first; child < node.first + 2; ++child)
                grow(nodes_[child].low, nodes_[child].high);
            continue;
        }
        for (uint32_t t = node.first; t < node.first + node.count; ++t)
            for (int c = 0; c < 3; ++c) {
                const float* corner = &corners_[9 * size_t(t) + 3 * size_t(c)];
                grow(corner, corner);
            }
    }
}

MeasuredSurface MeasuredSurface::moved_to(const std::vector<float>& positions) const
{
    if (positions.size() != vertex_count_ * 3 || !layout_)
        return MeasuredSurface();
    MeasuredSurface moved;
    moved.vertex_count_ = vertex_count_;
    moved.layout_ = layout_;
    moved.nodes_ = nodes_;
    moved.fill_corners(positions);
    moved.refit();
    return moved;
}

void MeasuredSurface::sample(uint32_t k, uint32_t count, double point[3]) const
{
    size_t from = std::numeric_limits<size_t>::max(); // past the end: a binary search
    sample(k, count, point, from);
}

void MeasuredSurface::sample(uint32_t k, uint32_t count, double point[3], size_t& from) const
{
    // Stratified: sample k falls in the k-th of `count` equal slices of the
    // area, so even a few samples spread over the whole surface.
    const double target = (double(k) + unit_draw(k, 0)) / double(count) * area();
    const std::vector<double>& cumulative = layout_->cumulative_area;
    // The first triangle whose cumulative area is above the target, looked
    // for from `from` on: the targets only grow with k, so for samples taken
    // in order it is found a step or two on from the last one.
    size_t found = std::min(from, cumulative.size());
    if (found > 0 && cumulative[found - 1] > target)
        found = size_t(std::upper_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
    while (found < cumulative.size() && !(cumulative[found] > target))
        ++found;
    from = found;
    const size_t t = std::min(found, cumulative.size() - 1);
    // How far into its triangle's area the target falls sets how far the
    // sample lies from the first corner, so the samples a triangle gets keep
    // the slices' order across it rather than fall anywhere.
    const double start = t > 0 ? cumulative[t - 1] : 0.0, span = cumulative[t] - start;
    const double into = span > 0.0 ? std::clamp((target - start) / span, 0.0, 1.0) : unit_draw(k, 1);
    const double root = std::sqrt(into), along = unit_draw(k, 2);
    const double weights[3] = {1.0 - root, root * (1.0 - along), root * along};
    point_on(t, weights, point);
}

void MeasuredSurface::point_on(size_t t, const double weights[3], double point[3]) const
{
    for (int i = 0; i < 3; ++i) {
        point[i] = 0.0;
        for (int c = 0; c < 3; ++c)
            point[i] += weights[c] * double(corners_[9 * t + 3 * size_t(c) + size_t(i)]);
    }
}

double MeasuredSurface::distance_to(const double point[3]) const
{
    if (nodes_.empty())
        return kNoDistance;
    double best = kNoDistance;
    struct Waiting {
        uint32_t node;
        double distance; // squared, to its bounds
    };
    std::array<Waiting, kWalkDepth> stack;
    size_t depth = 0;
    // Down the nearer child at once, the farther one kept waiting if it is
    // nearer than the best so far; a leaf or a cut child goes back to the
    // nearest-kept waiting one that can still be nearer.
    uint32_t at = 0;
    for (;;) {
        const Node& node = nodes_[at];
        if (node.count == 0) {
            const Waiting left {node.first, squared_distance_to_box(point, nodes_[node.first])};
            const Waiting right {node.first + 1, squared_distance_to_box(point, nodes_[node.first + 1])};
            const Waiting& near = left.distance <= right.distance ? left : right;
            const Waiting& far = left.distance <= right.distance ? right : left;
            if (far.distance < best)
                stack[depth++] = far;
            if (near.distance < best) {
                at = near.node;
                continue;
            }
        } else {
            for (uint32_t t = node.first; t < node.first + node.count; ++t)
                best = std::min(best, squared_distance_to_triangle(point, &corners_[9 * size_t(t)]));
        }
        while (depth > 0 && stack[depth - 1].distance >= best)
            --depth;
        if (depth == 0)
            break;
        at = stack[--depth].node;
    }
    return std::sqrt(best);
}

uint32_t deviation_samples(const MeasuredSurface& a, const MeasuredSurface& b)
{
    const size_t triangles = std::max(a.triangle_count(), b.triangle_count());
    const size_t wanted = std::min<size_t>(triangles, kDeviationSamples) * kDeviationSamplesPerTriangle;
    return uint32_t(std::clamp<size_t>(wanted, kMinDeviationSamples, kDeviationSamples));
}

namespace {

// The triangles of a direction's farthest samples, at most kProbedTriangles,
// farthest first, each once; ties keep the one offered first, so the list is
// the same on every run.
class FarthestTriangles {
public:
    void offer(double distance, size_t triangle)
    {
        for (auto entry = list_.begin(); entry != list_.end(); ++entry)
            if (entry->triangle == triangle) {
                if (distance <= entry->distance)
                    return;
                list_.erase(entry);
                break;
            }
        if (!list_.empty() && list_.size() >= kProbedTriangles && !(distance > list_.back().distance))
            return;
        auto place = std::find_if(list_.begin(), list_.end(), [&](const Far& far) { return distance > far.distance; });
        list_.insert(place, {distance, triangle});
        if (list_.size() > kProbedTriangles)
            list_.pop_back();
    }
    struct Far {
        double distance;
        size_t triangle;
    };
    const std::vector<Far>& list() const { return list_; }

private:
    std::vector<Far> list_;
};

} // namespace

SurfaceDeviation surface_deviation(const MeasuredSurface& a, const MeasuredSurface& b, double diagonal,
    uint32_t samples)
{
    SurfaceDeviation deviation;
    if (a.empty() && b.empty())
        return deviation;
    if (a.empty() || b.empty()) {
        deviation.mean = deviation.max = 1.0;
        deviation.vanished = true;
        return deviation;
    }
    if (!(diagonal > 0.0) || !std::isfinite(diagonal) || samples == 0)
        return deviation;
    double sum = 0.0, largest = 0.0;
    auto measure = [&](const MeasuredSurface& from, const MeasuredSurface& to) {
        size_t triangle = 0; // where the last sample was found
        FarthestTriangles farthest;
        for (uint32_t k = 0; k < samples; ++k) {
            double point[3];
            from.sample(k, samples, point, triangle);
            const double distance = std::min(to.distance_to(point), diagonal);
            sum += distance;
            largest = std::max(largest, distance);
            farthest.offer(distance, std::min(triangle, from.triangle_count() - 1));
        }
        for (const FarthestTriangles::Far& far : farthest.list())
            for (const double(&weights)[3] : kProbeWeights) {
                double point[3];
                from.point_on(far.triangle, weights, point);
                largest = std::max(largest, std::min(to.distance_to(point), diagonal));
            }
    };
    measure(a, b);
    measure(b, a);
    deviation.mean = sum / (2.0 * double(samples)) / diagonal;
    deviation.max = largest / diagonal;
    return deviation;
}

} // namespace qova
