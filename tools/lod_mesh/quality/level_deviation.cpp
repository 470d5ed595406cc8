#include "quality/level_deviation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace qova {

namespace {

double bounds_diagonal(const std::vector<float>& positions)
{
    if (positions.size() < 3)
        return 0.0;
    double low[3], high[3];
    for (int i = 0; i < 3; ++i)
        low[i] = high[i] = positions[size_t(i)];
    for (size_t v = 0; v + 3 <= positions.size(); v += 3)
        for (size_t i = 0; i < 3; ++i) {
            low[i] = std::min(low[i], double(positions[v + i]));
            high[i] = std::max(high[i], double(positions[v + i]));
        }
    const double d[3] = {high[0] - low[0], high[1] - low[1], high[2] - low[2]};
    const double diagonal = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return std::isfinite(diagonal) ? diagonal : 0.0;
}

// The poses a part can be measured in: as many vertices as the part, every
// value finite (a reader's pose that is not is left out, not measured).
std::vector<const std::vector<float>*> usable_poses(const MeshPart& part)
{
    std::vector<const std::vector<float>*> poses;
    for (const std::vector<float>& pose : part.skin.posed)
        if (pose.size() == part.positions.size() &&
            std::all_of(pose.begin(), pose.end(), [](float v) { return std::isfinite(v); }))
            poses.push_back(&pose);
    return poses;
}

// The worst of the poses: the largest max, the mean of the means.
SurfaceDeviation worst_of_poses(const std::vector<SurfaceDeviation>& poses)
{
    SurfaceDeviation worst;
    for (const SurfaceDeviation& pose : poses) {
        worst.mean += pose.mean / double(poses.size());
        worst.max = std::max(worst.max, pose.max);
        worst.vanished = worst.vanished || pose.vanished;
    }
    return worst;
}

// A part as it was read, made ready for measuring at rest and in each pose:
// built by the first of its levels to need it, let go of by the last.
struct Original {
    std::once_flag built;
    std::atomic<size_t> levels_left {0};
    double diagonal = 0.0;
    std::vector<const std::vector<float>*> poses;
    MeasuredSurface rest;
    std::vector<MeasuredSurface> posed; // one per usable pose, refitted from `rest`

    void build(const MeshPart& part)
    {
        diagonal = deviation_diagonal(part);
        poses = usable_poses(part);
        rest = MeasuredSurface(part.positions, part.indices);
        for (const std::vector<float>* pose : poses)
            posed.push_back(rest.moved_to(*pose));
    }
    void release()
    {
        rest = MeasuredSurface();
        std::vector<MeasuredSurface>().swap(posed);
    }
};

// One level of one part, at rest and in each of the part's poses.
LevelDeviation measure_level(const MeshPart& part, const Original& original, const std::vector<uint32_t>& indices)
{
    LevelDeviation deviation;
    const MeasuredSurface surface(part.positions, indices);
    deviation.measured = true;
    const uint32_t samples = deviation_samples(original.rest, surface);
    deviation.rest = surface_deviation(original.rest, surface, original.diagonal, samples);
    if (original.poses.empty())
        return deviation;
    std::vector<SurfaceDeviation> each;
    for (size_t p = 0; p < original.poses.size(); ++p)
        each.push_back(
            surface_deviation(original.posed[p], surface.moved_to(*original.poses[p]), original.diagonal, samples));
    deviation.posed_measured = true;
    deviation.posed = worst_of_poses(each);
    return deviation;
}

} // namespace

double deviation_diagonal(const MeshPart& part)
{
    if (part.model_extent > 0.0f && std::isfinite(part.model_extent))
        return double(part.model_extent);
    return bounds_diagonal(part.positions);
}

std::vector<std::vector<LevelDeviation>> measure_level_deviations(const std::vector<MeshPart>& parts,
    const std::vector<std::vector<PartLod>>& lods, const std::vector<bool>& measure, unsigned threads)
{
    std::vector<std::vector<LevelDeviation>> result(lods.size(), std::vector<LevelDeviation>(parts.size()));
    std::vector<size_t> order;
    for (size_t k = 0; k < parts.size(); ++k)
        if (k < measure.size() && measure[k] && std::all_of(lods.begin(), lods.end(),
            [&](const std::vector<PartLod>& level) { return k < level.size(); }))
            order.push_back(k);
    // The largest parts first, so that one big part does not start last and
    // leave the other threads waiting for it; its levels side by side.
    std::stable_sort(order.begin(), order.end(),
        [&](size_t a, size_t b) { return parts[a].indices.size() > parts[b].indices.size(); });
    std::vector<Original> originals(parts.size());
    for (size_t k : order)
        originals[k].levels_left = lods.size();
    const size_t tasks = order.size() * lods.size();
    std::atomic<size_t> next {0};
    auto work = [&]() {
        for (size_t task = next++; task < tasks; task = next++) {
            const size_t k = order[task / lods.size()], level = task % lods.size();
            Original& original = originals[k];
            std::call_once(original.built, [&]() { original.build(parts[k]); });
            result[level][k] = measure_level(parts[k], original, lods[level][k].indices);
            if (--original.levels_left == 0)
                original.release();
        }
    };
    const size_t count = std::min<size_t>(std::max(1u, threads), tasks);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < count; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
    return result;
}

} // namespace qova
