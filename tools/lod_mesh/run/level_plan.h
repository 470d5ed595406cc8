// The levels a run makes and how they are laid out, and how a request is
// named in the lines. Requests are ordered level by level, the parts of a
// level in the model's order.
#pragma once

#include "common/mesh_part.h"
#include "filters/filter_runs.h"
#include "filters/requests.h"
#include "report/run_report.h"
#include "run/command_line.h"
#include "run/file_pipeline.h"

#include <string>
#include <vector>

namespace qova {

// The levels a run makes and how they are laid out.
struct LevelPlan {
    std::vector<double> ratios;
    LevelLayout layout = LevelLayout::kReplace;
    size_t part_count = 0;
    // The --lods entries (empty with --ratio), and once the model's counts
    // are known (resolve_level_budgets): each level's error budget at the
    // model's scale, below 0 for none (empty: --target-error for every
    // level), and which bound set its triangle target ("ratio",
    // "triangles", "vertices"; "" for a deviation bound alone).
    std::vector<LevelBudget> budgets;
    std::vector<double> errors;
    std::vector<std::string> target_kinds;
    uint64_t model_triangles = 0, model_vertices = 0;

    // Every level a plain ratio, as before budgets: nothing to resolve.
    bool ratios_only() const;

    size_t level_of(size_t request) const { return request / part_count; }
    size_t part_of(size_t request) const { return request % part_count; }
};

LevelPlan plan_levels(const ToolOptions& options, size_t part_count);

// Each level's ratio and error budget from its bounds and the model's
// triangles and vertices: the largest triangle target among its count
// bounds (shared among the parts in proportion to their own triangles),
// its deviation bound as its error budget (the smaller of it and
// --target-error). False with *problem set when a bound is not below the
// model's own count, or a level does not ask for fewer triangles than the
// one before (a level bound by deviation alone: for a larger deviation than
// the one before it, bound so too).
bool resolve_level_budgets(const ToolOptions& options, const std::vector<MeshPart>& parts, LevelPlan& plan,
    std::string* problem);

// Whether the level stopped at its own deviation bound: it met it, it is not short.
bool stopped_by_own_deviation(const LevelPlan& plan, size_t level, const PartRequest& request, const PartLod& lod);

// A part's level this far above its share of a vertex budget (as a share of
// it) did not meet it; the simplifier aims at triangles, so a little over is on target.
inline constexpr double kVertexTolerance = 0.02;

// A level's vertex budget shared out to a part of `part_vertices` vertices;
// below 0 without one.
double vertex_share(const LevelPlan& plan, size_t level, uint64_t part_vertices);

// Which of the level's bounds the part met: "ratio", "triangles",
// "vertices", "deviation" or "none" (short, vanished, or its vertices above
// its share of a vertex budget).
std::string level_met(const LevelPlan& plan, size_t level, const PartRequest& request, const PartLod& lod,
    const FilterRun& run, uint64_t vertices_used, uint64_t part_vertices);

// Each chain level's record gets its entry, the bound it met and its
// threshold (`coverage`, LOD0 first; empty: none).
void record_budgets(const LevelPlan& plan, const std::vector<PartRequest>& requests,
    const std::vector<std::vector<PartLod>>& lods, const std::vector<FilterRun>& runs,
    const std::vector<double>& coverage, std::vector<MeshRecord>& records);

// "Body" when the model is replaced, "Body LOD2" in a chain.
std::string request_name(const LevelPlan& plan, const std::vector<MeshPart>& parts, size_t request);

// What a part that would vanish at `level` keeps: "as it was" or "as LODn".
std::string kept_level_text(size_t level);

} // namespace qova
