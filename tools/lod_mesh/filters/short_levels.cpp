/*
 * Runs a second time, with collapses across attribute seams allowed, the requests whose answers
 * stayed too far above their triangle target. An answer is replaced only by one with fewer
 * triangles, and its request is replaced with it, so both arrays stay matched by index.
 */
#include "filters/short_levels.h"

namespace qova {

bool stopped_well_short(const PartRequest& request, const FilterRun& run)
{
    // A budget can itself be what stopped the run, and a permissive request has nothing looser
    // left to try.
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
        // Requests lie level by level, all parts within each: with 3 parts, r = 7 is part 1 at
        // level 2.
        RequestSettings settings = part_settings[r % part_count];
        settings.permissive = true;
        std::vector<PartRequest> one;
        const size_t level = r / part_count;
        // One ratio is built, so only its own level's budget goes along; empty falls back to
        // settings.target_error.
        const std::vector<double> own_error =
            level_errors.empty() ? std::vector<double>() : std::vector<double> {level_errors[level]};
        // Failing here leaves requests and runs untouched.
        if (!build_level_requests(parts[r % part_count], settings, {ratios[level]}, one, problem, own_error))
            return false;
        retries.push_back(std::move(one.front()));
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

} // namespace qova
