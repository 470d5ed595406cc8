#include "run/level_plan.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace qova {

namespace {

// A level's resolved bounds, for the check of their order and its line.
std::string resolved_text(const LevelPlan& plan, size_t level)
{
    const std::string lod = "LOD" + std::to_string(level + 1) + " (" + plan.budgets[level].text;
    if (plan.target_kinds[level].empty())
        return lod + ": no triangle bound)";
    char share[48];
    std::snprintf(share, sizeof(share), ": %.4g%% of the triangles)", 100.0 * plan.ratios[level]);
    return lod + share;
}

// A level's error budget for the order: none is the largest.
double order_error(const LevelPlan& plan, size_t level)
{
    return plan.errors.empty() || plan.errors[level] < 0.0 ? std::numeric_limits<double>::infinity()
                                                           : plan.errors[level];
}

// The largest triangle target among the entry's count bounds, as a ratio,
// and which bound gave it; false with *problem set when one is not below
// the model's own count.
bool resolve_target(const LevelPlan& plan, size_t level, double& ratio, std::string& kind, std::string* problem)
{
    const LevelBudget& budget = plan.budgets[level];
    ratio = 0.0;
    kind.clear();
    auto consider = [&](double share, const char* name) {
        if (share > ratio) {
            ratio = share;
            kind = name;
        }
    };
    if (budget.ratio >= 0.0)
        consider(budget.ratio, "ratio");
    const std::string lod = "--lods: LOD" + std::to_string(level + 1) + "'s " + budget.text;
    if (budget.triangles >= 0.0) {
        if (budget.triangles >= double(plan.model_triangles)) {
            *problem = lod + " is not below the model's " + std::to_string(plan.model_triangles) + " triangles";
            return false;
        }
        consider(budget.triangles / double(plan.model_triangles), "triangles");
    }
    if (budget.vertices >= 0.0) {
        if (budget.vertices >= double(plan.model_vertices)) {
            *problem = lod + " is not below the model's " + std::to_string(plan.model_vertices) + " vertices";
            return false;
        }
        consider(budget.vertices / double(plan.model_vertices), "vertices");
    }
    return true;
}

} // namespace

bool LevelPlan::ratios_only() const
{
    return std::all_of(budgets.begin(), budgets.end(), [](const LevelBudget& budget) { return budget.ratio_only(); });
}

LevelPlan plan_levels(const ToolOptions& options, size_t part_count)
{
    LevelPlan plan;
    plan.part_count = part_count;
    if (options.lods.empty()) {
        plan.ratios = {options.ratio};
        plan.layout = LevelLayout::kReplace;
    } else {
        plan.ratios = options.lods;
        plan.layout = options.split ? LevelLayout::kSplit : LevelLayout::kChain;
        plan.budgets = options.lod_budgets;
    }
    plan.target_kinds.assign(plan.ratios.size(), "ratio");
    return plan;
}

bool resolve_level_budgets(const ToolOptions& options, const std::vector<MeshPart>& parts, LevelPlan& plan,
    std::string* problem)
{
    if (plan.ratios_only())
        return true; // plain ratios need no counts and were checked with the command line
    for (const MeshPart& part : parts) {
        plan.model_triangles += part.indices.size() / 3;
        plan.model_vertices += part.positions.size() / 3;
    }
    const bool any_deviation = std::any_of(plan.budgets.begin(), plan.budgets.end(),
        [](const LevelBudget& budget) { return budget.deviation >= 0.0; });
    plan.errors.clear();
    for (size_t level = 0; level < plan.budgets.size(); ++level) {
        if (!resolve_target(plan, level, plan.ratios[level], plan.target_kinds[level], problem))
            return false;
        const double own = plan.budgets[level].deviation;
        if (any_deviation)
            plan.errors.push_back(own < 0.0 ? options.target_error
                    : options.target_error < 0.0 ? own
                                                 : std::min(own, options.target_error));
    }
    for (size_t level = 1; level < plan.budgets.size(); ++level) {
        const double ratio = plan.ratios[level], before = plan.ratios[level - 1];
        const double error = order_error(plan, level), error_before = order_error(plan, level - 1);
        // Two levels bound by deviation alone both go as far as their bounds let them.
        const bool deviations_only = ratio == 0.0 && before == 0.0;
        if (deviations_only ? error <= error_before : ratio >= before) {
            *problem = "--lods: " + resolved_text(plan, level) + " does not ask for less than " +
                resolved_text(plan, level - 1) +
                ": each level needs fewer triangles than the one before (a level bound by deviation alone, a larger deviation)";
            return false;
        }
    }
    return true;
}

bool stopped_by_own_deviation(const LevelPlan& plan, size_t level, const PartRequest& request, const PartLod& lod)
{
    return !lod.reached && request.budget_in_force && level < plan.budgets.size() &&
        plan.budgets[level].deviation >= 0.0;
}

double vertex_share(const LevelPlan& plan, size_t level, uint64_t part_vertices)
{
    if (level >= plan.budgets.size() || plan.budgets[level].vertices < 0.0 || plan.model_vertices == 0)
        return -1.0;
    return plan.budgets[level].vertices * double(part_vertices) / double(plan.model_vertices);
}

std::string level_met(const LevelPlan& plan, size_t level, const PartRequest& request, const PartLod& lod,
    const FilterRun& run, uint64_t vertices_used, uint64_t part_vertices)
{
    if (!request.kept_reason.empty() || run.vanished)
        return "none";
    if (!lod.reached)
        return request.budget_in_force ? "deviation" : "none";
    const double share = vertex_share(plan, level, part_vertices);
    if (plan.target_kinds[level] == "vertices" && double(vertices_used) > share * (1.0 + kVertexTolerance))
        return "none";
    return plan.target_kinds[level].empty() ? "deviation" : plan.target_kinds[level];
}

void record_budgets(const LevelPlan& plan, const std::vector<PartRequest>& requests,
    const std::vector<std::vector<PartLod>>& lods, const std::vector<FilterRun>& runs,
    const std::vector<double>& coverage, std::vector<MeshRecord>& records)
{
    if (plan.budgets.empty())
        return;
    for (size_t k = 0; k < records.size(); ++k)
        for (size_t level = 0; level < records[k].levels.size(); ++level) {
            const size_t r = level * plan.part_count + k;
            LevelRecord& record = records[k].levels[level];
            record.budget = plan.budgets[level].text;
            record.met = level_met(plan, level, requests[r], lods[level][k], runs[r], record.vertices,
                records[k].vertices);
            if (level < coverage.size())
                record.screen_coverage = coverage[level];
        }
}

// How a request is named in the lines: the part alone when the model is
// replaced, with its level in a chain.
std::string request_name(const LevelPlan& plan, const std::vector<MeshPart>& parts, size_t request)
{
    const std::string& name = parts[plan.part_of(request)].name;
    if (plan.layout == LevelLayout::kReplace)
        return name;
    return name + " LOD" + std::to_string(plan.level_of(request) + 1);
}

// What a part that would vanish at `level` keeps: the level before, or the
// part as it was read at the first level and when the model is replaced.
std::string kept_level_text(size_t level)
{
    return level == 0 ? "as it was" : "as LOD" + std::to_string(level);
}

} // namespace qova
