// FBX LOD groups for chains written as text FBX: each node holding
// NAME_LOD0..NAME_LODn becomes a group node with a `LodGroup` attribute that
// carries the switching thresholds, the form Maya writes and Unreal's FBX
// import takes as one mesh's LODs. assimp's FBX exporter knows no LOD group,
// so the file it wrote is read back, checked and given one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace qova {

// Edits `text` (a whole text FBX file) so that every model whose children
// include NAME_LOD0..NAME_LOD<level_count> is a LOD group: the model itself
// when those are its only children, else a new child NAME_LODGroup holding
// them. `coverage` gives one screen share (0..1) per level, LOD0 first; the
// group's thresholds are the first level_count of them, as percentages of the
// screen. *groups gets the number of groups made. False with *problem set
// when the text is not an FBX file this can read (a binary one among them);
// `text` is then unchanged.
bool add_lod_groups_to_fbx_text(std::string& text, size_t level_count, const std::vector<double>& coverage,
    size_t* groups, std::string* problem);

// The same on the file at `path`, rewritten in place.
bool add_fbx_lod_groups(const std::filesystem::path& path, size_t level_count, const std::vector<double>& coverage,
    std::string* problem);

} // namespace qova
