// The levels a run makes and how they are laid out, and how a request is
// named in the lines. Requests are ordered level by level, the parts of a
// level in the model's order.
#pragma once

#include "common/mesh_part.h"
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

    size_t level_of(size_t request) const { return request / part_count; }
    size_t part_of(size_t request) const { return request % part_count; }
};

LevelPlan plan_levels(const ToolOptions& options, size_t part_count);

// "Body" when the model is replaced, "Body LOD2" in a chain.
std::string request_name(const LevelPlan& plan, const std::vector<MeshPart>& parts, size_t request);

// What a part that would vanish at `level` keeps: "as it was" or "as LODn".
std::string kept_level_text(size_t level);

} // namespace qova
