// Each level's skins made lighter as the command line asks (--max-influences,
// --remove-bones, --auto-remove-bones): worked out once per level and part,
// carried by the level's PartLod to the measure, the lines, the report and
// the routes that write it.
#pragma once

#include "common/mesh_part.h"
#include "run/command_line.h"

#include <string>
#include <vector>

namespace qova {

// lods[level][part].skin for every level and part; nothing without a skin option.
void reduce_level_skins(const ToolOptions& options, const std::vector<MeshPart>& parts,
    std::vector<std::vector<PartLod>>& lods);

// Each request's line (ordered level by level, `part_count` parts a level)
// given its level's influences and joints where its skin was reduced.
void add_level_skin_texts(size_t part_count, const std::vector<std::vector<PartLod>>& lods,
    std::vector<std::string>& lines);

} // namespace qova
