// Every level of every part measured against the part as it was read, in the
// bind pose and in the part's poses. A level keeps the part's vertices, so a
// posed level is the part's posed vertices with the level's triangles, or,
// where the level's skin was reduced, its own posed vertices (PartLod::skin).
#pragma once

#include "common/mesh_part.h"
#include "quality/surface_deviation.h"

#include <vector>

namespace qova {

struct LevelDeviation {
    bool measured = false;       // false: the part was not measured (kept as it was)
    SurfaceDeviation rest;       // in the bind pose, from the part's positions
    bool posed_measured = false; // the part has poses to measure in
    SurfaceDeviation posed;      // the worst pose's max, the poses' mean of means
};

// The length deviations are shares of: the whole model's diagonal in the
// part's units when the reader knew it, else the part's own.
double deviation_diagonal(const MeshPart& part);

// lods[level][part] against parts[part]; a part whose `measure` entry is
// false is left unmeasured. Poses whose size is not the part's vertex count,
// or that hold a value that is not finite, are left out. Runs on up to
// `threads` threads (at least one). The result is indexed like `lods`.
std::vector<std::vector<LevelDeviation>> measure_level_deviations(const std::vector<MeshPart>& parts,
    const std::vector<std::vector<PartLod>>& lods, const std::vector<bool>& measure, unsigned threads);

} // namespace qova
