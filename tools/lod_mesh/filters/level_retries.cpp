#include "filters/level_retries.h"

#include "filters/vertex_guards.h"

namespace qova {

namespace {

// Request r asked again with `settings`: one level of one part (requests are
// laid out level by level, a part each), under that level's own error budget.
bool ask_again(const MeshPart& part, const RequestSettings& settings, const std::vector<double>& ratios,
    const std::vector<double>& level_errors, size_t level, std::vector<PartRequest>& retries, std::string* problem)
{
    std::vector<PartRequest> one;
    const std::vector<double> own_error =
        level_errors.empty() ? std::vector<double>() : std::vector<double> {level_errors[level]};
    if (!build_level_requests(part, settings, {ratios[level]}, one, problem, own_error))
        return false;
    retries.push_back(std::move(one.front()));
    return true;
}

} // namespace

bool stopped_well_short(const PartRequest& request, const FilterRun& run)
{
    if (!run.done || run.vanished || request.budget_in_force || request.permissive)
        return false;
    const double after = double(run.lod.indices.size() / 3), target = double(request.target_index_count / 3);
    return after > target * (1.0 + kTargetTolerance);
}

bool retry_short_levels(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& part_settings,
    const std::vector<double>& ratios, std::vector<PartRequest>& requests, std::vector<FilterRun>& runs,
    const FilterRunSettings& run_settings, std::string* problem, const std::vector<double>& level_errors)
{
    const size_t part_count = parts.size();
    std::vector<size_t> short_ones;
    for (size_t r = 0; r < requests.size(); ++r)
        if (stopped_well_short(requests[r], runs[r]))
            short_ones.push_back(r);
    if (short_ones.empty())
        return true;
    std::vector<PartRequest> retries;
    for (const size_t r : short_ones) {
        RequestSettings settings = part_settings[r % part_count];
        settings.permissive = true;
        if (!ask_again(parts[r % part_count], settings, ratios, level_errors, r / part_count, retries, problem))
            return false;
    }
    std::vector<FilterRun> retried = run_filters(retries, run_settings);
    for (size_t i = 0; i < short_ones.size(); ++i) {
        const size_t r = short_ones[i];
        // A retry that failed leaves the first answer, which was sound.
        if (!retried[i].done || retried[i].vanished ||
            retried[i].lod.indices.size() >= runs[r].lod.indices.size())
            continue;
        requests[r] = std::move(retries[i]);
        runs[r] = std::move(retried[i]);
    }
    return true;
}

bool retry_lost_joints(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& part_settings,
    const std::vector<double>& ratios, std::vector<PartRequest>& requests, std::vector<FilterRun>& runs,
    const FilterRunSettings& run_settings, std::string* problem, const std::vector<double>& level_errors)
{
    const size_t part_count = parts.size();
    std::vector<size_t> losing;
    std::vector<std::vector<uint32_t>> lost;
    for (size_t r = 0; r < requests.size(); ++r) {
        if (!runs[r].done || runs[r].vanished || !requests[r].extended)
            continue;
        std::vector<uint32_t> joints = joints_without_vertices(parts[r % part_count], runs[r].lod.indices);
        if (joints.empty())
            continue;
        losing.push_back(r);
        lost.push_back(std::move(joints));
    }
    if (losing.empty())
        return true;
    std::vector<PartRequest> retries;
    std::vector<std::vector<unsigned char>> flags(losing.size());
    for (size_t i = 0; i < losing.size(); ++i) {
        const size_t r = losing[i];
        const MeshPart& part = parts[r % part_count];
        RequestSettings settings = part_settings[r % part_count];
        settings.permissive = requests[r].permissive;
        flags[i] = settings.vertex_flags != nullptr ? *settings.vertex_flags
                                                    : std::vector<unsigned char>(part.positions.size() / 3, 0);
        lock_joint_triangles(part, lost[i], flags[i]);
        settings.vertex_flags = &flags[i];
        if (!ask_again(part, settings, ratios, level_errors, r / part_count, retries, problem))
            return false;
    }
    std::vector<FilterRun> retried = run_filters(retries, run_settings);
    for (size_t i = 0; i < losing.size(); ++i) {
        const size_t r = losing[i];
        if (!retried[i].done || retried[i].vanished ||
            joints_without_vertices(parts[r % part_count], retried[i].lod.indices).size() >= lost[i].size())
            continue;
        requests[r] = std::move(retries[i]);
        runs[r] = std::move(retried[i]);
    }
    return true;
}

} // namespace qova
