// The second asks a run makes of the filters, once every first answer is in.
// A level that stops well short of its target although no error budget held
// it (corners split at every normal or UV seam, flat-shaded or re-exported
// meshes) is asked once more, with collapses across attribute seams allowed
// and its UV seams kept; the second answer replaces the first when it comes
// closer to the target. A level that fails to hold a joint (no vertex it
// weights, or none it weights near as much as in LOD0) is asked again with
// the triangle that joint weights most locked whole, and with the skeleton
// the vertex it weights most.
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

// Requests whose answer fails to hold a joint, retried as above: for a part
// simplified with its skeleton, a joint whose strongest remaining weight fell
// below kKeptWeightShare of LOD0's gets its keeper and strongest triangle
// locked, and a level that still loses one is asked again with every joint's
// keeper locked; for a rigid part, a joint left without any vertex gets its
// strongest triangle locked. A retry replaces the answer when it loses fewer
// joints.
bool retry_lost_joints(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& part_settings,
    const std::vector<double>& ratios, std::vector<PartRequest>& requests, std::vector<FilterRun>& runs,
    const FilterRunSettings& run_settings, std::string* problem, const std::vector<double>& level_errors = {});

} // namespace qova
