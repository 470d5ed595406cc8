#include "run/level_plan.h"

namespace qova {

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
    }
    return plan;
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
