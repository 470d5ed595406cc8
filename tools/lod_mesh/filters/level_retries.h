// The second asks a run makes of the filters, once every first answer is in.
// A level that stops well short of its target although no error budget held
// it (corners split at every normal or UV seam, flat-shaded or re-exported
// meshes) is asked once more, with collapses across attribute seams allowed
// and its UV seams kept; the second answer replaces the first when it comes
// closer to the target. A level that left a joint without a vertex (its
// locked vertex kept, but a small piece around it folded away) is asked once
// more with the triangle that joint weights most locked whole.
#pragma once

#include "common/mesh_part.h"
#include "filters/filter_runs.h"
#include "filters/requests.h"

#include <vector>

namespace qova {

// A level this far above its target triangle count (as a share of it) is
// short; closer than that it counts as on target.
inline constexpr double kTargetTolerance = 0.02;

// Whether the run's answer to `request` is short of its target by more than
// the tolerance while no budget was in force.
bool stopped_well_short(const PartRequest& request, const FilterRun& run);

// Requests are ordered level by level, `part_settings[k]` being the settings
// part k's requests were built with, `ratios` the levels' and `level_errors`
// their own error budgets (empty: the settings'). A level an error budget
// held (its own deviation bound among them) met that bound: it is not short.
// Retried requests and runs replace the first ones where the retry is closer
// to the target. False with *problem set (the part named) when a retry's
// request cannot be built.
bool retry_short_levels(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& part_settings,
    const std::vector<double>& ratios, std::vector<PartRequest>& requests, std::vector<FilterRun>& runs,
    const FilterRunSettings& run_settings, std::string* problem, const std::vector<double>& level_errors = {});

// Requests whose answer leaves a joint without a vertex, retried as above
// with those joints' triangles locked; the retry replaces the first answer
// when it loses fewer joints.
bool retry_lost_joints(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& part_settings,
    const std::vector<double>& ratios, std::vector<PartRequest>& requests, std::vector<FilterRun>& runs,
    const FilterRunSettings& run_settings, std::string* problem, const std::vector<double>& level_errors = {});

} // namespace qova
