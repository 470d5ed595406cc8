#include "filters/level_retries.h"

#include "filters/vertex_guards.h"

#include <algorithm>
#include <utility>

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

namespace {

// How many joints an answer leaves without a vertex, then how many it holds
// only weakly: the fewer, the better the answer keeps the body moving.
std::pair<size_t, size_t> joint_losses(const MeshPart& part, const std::vector<uint32_t>& indices, bool skeleton)
{
    return {joints_without_vertices(part, indices).size(), skeleton ? weakly_kept_joints(part, indices).size() : 0};
}

// The joints a retry is asked to hold: a skinned part simplified with its
// skeleton must keep every joint's hold; a rigid one, a vertex for each.
std::vector<uint32_t> joints_to_hold(const MeshPart& part, const std::vector<uint32_t>& indices, bool skeleton)
{
    return skeleton ? weakly_kept_joints(part, indices) : joints_without_vertices(part, indices);
}

// Adds to `held` the joints it does not hold yet.
void hold_also(std::vector<uint32_t>& held, const std::vector<uint32_t>& joints)
{
    for (const uint32_t joint : joints)
        if (std::find(held.begin(), held.end(), joint) == held.end())
            held.push_back(joint);
}

// What a round of retries locks for the joints a level failed to hold.
enum class HoldLocks {
    kKeepers,              // the vertex each weights most
    kKeepersAndTriangles,  // and the triangle each weights most, whole
    kEveryKeeperTriangles, // every joint's keeper, and those joints' triangles
};

// One round of retries: each request of `losing` asked again with its
// part's flags and locks for the joints it failed to hold in this round's
// answer or an earlier one (`held`, per request, which gets them). A rigid
// part gets only those joints' triangles locked. A retry replaces the answer
// when it loses fewer joints.
bool retry_round(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& part_settings,
    const std::vector<double>& ratios, std::vector<PartRequest>& requests, std::vector<FilterRun>& runs,
    const FilterRunSettings& run_settings, std::string* problem, const std::vector<double>& level_errors,
    const std::vector<size_t>& losing, HoldLocks locks, std::vector<std::vector<uint32_t>>& held)
{
    const size_t part_count = parts.size();
    std::vector<PartRequest> retries;
    std::vector<std::vector<unsigned char>> flags(losing.size());
    for (size_t i = 0; i < losing.size(); ++i) {
        const size_t r = losing[i];
        const MeshPart& part = parts[r % part_count];
        RequestSettings settings = part_settings[r % part_count];
        settings.permissive = requests[r].permissive;
        flags[i] = settings.vertex_flags != nullptr ? *settings.vertex_flags
                                                    : std::vector<unsigned char>(part.positions.size() / 3, 0);
        std::vector<uint32_t>& hold = held[r];
        hold_also(hold, joints_to_hold(part, runs[r].lod.indices, settings.skeleton));
        if (settings.skeleton && locks == HoldLocks::kEveryKeeperTriangles)
            lock_every_keeper(part, flags[i]);
        else if (settings.skeleton)
            lock_keepers_of(part, hold, flags[i]);
        if (!settings.skeleton || locks != HoldLocks::kKeepers)
            lock_joint_triangles(part, hold, flags[i]);
        settings.vertex_flags = &flags[i];
        if (!ask_again(part, settings, ratios, level_errors, r / part_count, retries, problem))
            return false;
    }
    std::vector<FilterRun> retried = run_filters(retries, run_settings);
    for (size_t i = 0; i < losing.size(); ++i) {
        const size_t r = losing[i];
        const MeshPart& part = parts[r % part_count];
        const bool skeleton = part_settings[r % part_count].skeleton;
        if (!retried[i].done || retried[i].vanished)
            continue;
        // What the retry lost is held in a later round, kept or not.
        hold_also(held[r], joints_to_hold(part, retried[i].lod.indices, skeleton));
        if (joint_losses(part, retried[i].lod.indices, skeleton) >= joint_losses(part, runs[r].lod.indices, skeleton))
            continue;
        requests[r] = std::move(retries[i]);
        runs[r] = std::move(retried[i]);
    }
    return true;
}

// The requests whose answer fails to hold some joint. A rigid part
// (--ignore-skeleton) is asked again only where its request already went to
// the extended program, only for joints left without any vertex, and not at
// all when `skinned_only`.
std::vector<size_t> losing_requests(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& part_settings,
    const std::vector<PartRequest>& requests, const std::vector<FilterRun>& runs, bool skinned_only)
{
    const size_t part_count = parts.size();
    std::vector<size_t> losing;
    for (size_t r = 0; r < requests.size(); ++r) {
        const bool skeleton = part_settings[r % part_count].skeleton;
        if (!runs[r].done || runs[r].vanished || (!skeleton && (skinned_only || !requests[r].extended)))
            continue;
        if (!joints_to_hold(parts[r % part_count], runs[r].lod.indices, skeleton).empty())
            losing.push_back(r);
    }
    return losing;
}

} // namespace

bool retry_lost_joints(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& part_settings,
    const std::vector<double>& ratios, std::vector<PartRequest>& requests, std::vector<FilterRun>& runs,
    const FilterRunSettings& run_settings, std::string* problem, const std::vector<double>& level_errors)
{
    // Each round locks more, and only for the levels still losing a joint:
    // the keepers of the joints that lost their hold, then their strongest
    // triangles too (twice: holding some joints can cost another its hold,
    // which the second round holds as well), then every joint's keeper. A
    // rigid part gets one round.
    std::vector<std::vector<uint32_t>> held(requests.size());
    for (const HoldLocks locks : {HoldLocks::kKeepers, HoldLocks::kKeepersAndTriangles,
             HoldLocks::kKeepersAndTriangles, HoldLocks::kEveryKeeperTriangles}) {
        const std::vector<size_t> losing =
            losing_requests(parts, part_settings, requests, runs, locks != HoldLocks::kKeepers);
        if (losing.empty())
            return true;
        if (!retry_round(parts, part_settings, ratios, requests, runs, run_settings, problem, level_errors, losing,
                locks, held))
            return false;
    }
    return true;
}

} // namespace qova
