// A glTF LOD chain in one document (MSFT_lod), from LOD0 and its levels.
#pragma once

#include "gltf/gltf_model.h"

#include <string>
#include <vector>

namespace qova {

// glTF: each node whose mesh has a part gets one node per level (its
// transform and skin, a mesh of that level's primitives), listed in the
// node's MSFT_lod extension with the thresholds in extras.
// MSFT_screencoverage. levels[L] holds level L+1, each made from a copy of
// `lod0` by apply_gltf_lods; each is released once copied in (null after).
// False with *problem set.
bool add_gltf_lod_levels(GltfModel& lod0, std::vector<GltfModelPtr>& levels, const std::vector<double>& coverage,
    std::string* problem);

// A chain assimp wrote as glTF (NAME_LOD0, NAME_LOD1, ... under NAME, as
// below) made into one a glTF viewer reads: the lower levels leave the
// hierarchy and are listed in NAME_LOD0's MSFT_lod, which stays where it is.
bool link_gltf_lod_nodes(GltfModel& model, size_t level_count, const std::vector<double>& coverage,
    std::string* problem);

} // namespace qova
