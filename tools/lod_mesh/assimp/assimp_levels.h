// A LOD chain for the formats assimp writes: NAME_LOD0, NAME_LOD1, ... nodes.
#pragma once

#include "assimp/assimp_model.h"

#include <string>
#include <vector>

namespace qova {

// Other formats: each node with meshes keeps its name, transform and
// children and hands its meshes to a new child NAME_LOD0; NAME_LOD1, ...
// beside it hold the same meshes of each level (taken out of `levels`).
bool add_assimp_lod_levels(AssimpModel& lod0, std::vector<AssimpModelPtr>& levels, std::string* problem);

} // namespace qova
