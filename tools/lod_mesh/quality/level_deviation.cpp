#include "quality/level_deviation.h"
#include "common/part_threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

namespace qova {

namespace {

// A pose is measured with this share of the rest measure's samples: the
// posed figures are the worst max of several poses and the mean of their
// means, each pose a check on the others, so each needs fewer.
constexpr uint32_t kPoseSampleShare = 2;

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

bool is_usable_pose(const MeshPart& part, const std::vector<float>& pose)
{
    return pose.size() == part.positions.size() &&
        std::all_of(pose.begin(), pose.end(), [](float v) { return std::isfinite(v); });
}

// The poses a part can be measured in, by their place in part.skin.posed: as
// many vertices as the part, every value finite (a reader's pose that is not
// is left out, not measured).
std::vector<size_t> usable_poses(const MeshPart& part)
{
    std::vector<size_t> poses;
    for (size_t p = 0; p < part.skin.posed.size(); ++p)
        if (is_usable_pose(part, part.skin.posed[p]))
            poses.push_back(p);
    return poses;
}

// The level's own vertices in the part's pose `p`: posed again with the
// weights its skin keeps when they were reduced, else the part's.
const std::vector<float>& level_pose(const MeshPart& part, const PartLod& lod, size_t p)
{
    if (lod.skin.posed.size() == part.skin.posed.size() && is_usable_pose(part, lod.skin.posed[p]))
        return lod.skin.posed[p];
    return part.skin.posed[p];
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

// A part as it was read, made ready for measuring: at rest by the first task
// of the part that needs it, in each pose by the first that needs that pose,
// and let go of by the part's last task.
struct Original {
    std::once_flag rest_built;
    std::unique_ptr<std::once_flag[]> pose_built;
    std::atomic<size_t> tasks_left {0};
    double diagonal = 0.0;
    std::vector<size_t> poses; // places in part.skin.posed
    MeasuredSurface rest;
    std::vector<MeasuredSurface> posed; // one per pose, refitted from `rest`

    void plan(const MeshPart& part, size_t levels)
    {
        diagonal = deviation_diagonal(part);
        poses = usable_poses(part);
        posed.resize(poses.size());
        pose_built.reset(new std::once_flag[poses.size()]);
        tasks_left = levels * (1 + poses.size());
    }
    const MeasuredSurface& at_rest(const MeshPart& part)
    {
        std::call_once(rest_built, [&]() { rest = MeasuredSurface(part.positions, part.indices); });
        return rest;
    }
    const MeasuredSurface& in_pose(const MeshPart& part, size_t p)
    {
        const MeasuredSurface& shape = at_rest(part);
        std::call_once(pose_built[p], [&]() { posed[p] = shape.moved_to(part.skin.posed[poses[p]]); });
        return posed[p];
    }
    void task_done()
    {
        if (--tasks_left != 0)
            return;
        rest = MeasuredSurface();
        std::vector<MeasuredSurface>().swap(posed);
    }
};

// One task: a level of a part at rest (slot 0) or in one of its poses (slot
// p + 1), so that the poses of a level run side by side.
struct Task {
    size_t part, level, slot;
};

SurfaceDeviation measure_task(const MeshPart& part, Original& original, const PartLod& lod, size_t slot)
{
    const std::vector<uint32_t>& indices = lod.indices;
    if (slot == 0) {
        const MeasuredSurface& rest = original.at_rest(part);
        const MeasuredSurface level(lod.positions.empty() ? part.positions : lod.positions, indices);
        return surface_deviation(rest, level, original.diagonal, deviation_samples(rest, level));
    }
    const MeasuredSurface& posed = original.in_pose(part, slot - 1);
    const MeasuredSurface level(level_pose(part, lod, original.poses[slot - 1]), indices);
    const uint32_t samples = std::max(kMinDeviationSamples, deviation_samples(posed, level) / kPoseSampleShare);
    return surface_deviation(posed, level, original.diagonal, samples);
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
    // leave the other threads waiting for it; its levels and poses side by side.
    std::stable_sort(order.begin(), order.end(),
        [&](size_t a, size_t b) { return parts[a].indices.size() > parts[b].indices.size(); });
    std::vector<Original> originals(parts.size());
    std::vector<Task> tasks;
    for (size_t k : order) {
        originals[k].plan(parts[k], lods.size());
        for (size_t level = 0; level < lods.size(); ++level)
            for (size_t slot = 0; slot <= originals[k].poses.size(); ++slot)
                tasks.push_back({k, level, slot});
    }
    // Each task's figures in its own place: [level][part][slot].
    std::vector<std::vector<std::vector<SurfaceDeviation>>> figures(lods.size(),
        std::vector<std::vector<SurfaceDeviation>>(parts.size()));
    for (size_t k : order)
        for (size_t level = 0; level < lods.size(); ++level)
            figures[level][k].resize(1 + originals[k].poses.size());
    for_each_part(tasks.size(), threads, [&](size_t at) {
        const Task& task = tasks[at];
        Original& original = originals[task.part];
        figures[task.level][task.part][task.slot] =
            measure_task(parts[task.part], original, lods[task.level][task.part], task.slot);
        original.task_done();
    });

    for (size_t k : order)
        for (size_t level = 0; level < lods.size(); ++level) {
            const std::vector<SurfaceDeviation>& slots = figures[level][k];
            LevelDeviation& deviation = result[level][k];
            deviation.measured = true;
            deviation.rest = slots[0];
            deviation.posed_measured = slots.size() > 1;
            if (deviation.posed_measured)
                deviation.posed = worst_of_poses(std::vector<SurfaceDeviation>(slots.begin() + 1, slots.end()));
        }
    return result;
}

} // namespace qova
