// What a run measures and records of its levels: each level's deviation
// from LOD0 (on the run's threads), the preview's caption of it, and the
// report's mesh records.
#pragma once

#include "common/mesh_part.h"
#include "filters/requests.h"
#include "quality/level_deviation.h"
#include "report/run_report.h"
#include "run/file_pipeline.h"
#include "run/level_plan.h"

#include <string>
#include <vector>

namespace qova {

// The threads a one-file run's own steps use: --jobs, else one per core; one
// in a folder run's worker.
unsigned file_threads(const FileJob& job);

// [level][part], empty with --no-quality.
std::vector<std::vector<LevelDeviation>> measure_deviations(const FileJob& job, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<std::vector<PartLod>>& lods);

// The part's measure at the level, or null when it was not measured.
const LevelDeviation* deviation_of(const std::vector<std::vector<LevelDeviation>>& deviations, size_t level, size_t k);

// "max deviation: LOD1 0.12% (posed 0.30%), ..." for the preview, or "".
std::string deviation_caption(const LevelPlan& plan, const std::vector<std::vector<LevelDeviation>>& deviations);

// Each part's record with one entry per level, and their deviations.
std::vector<MeshRecord> mesh_records(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<std::vector<PartLod>>& lods);
void record_deviations(const std::vector<std::vector<LevelDeviation>>& deviations, std::vector<MeshRecord>& records);

// A note for each part and level that came out much worse than the rest
// of its model, or whose worst place is far worse than its average: a thin
// or small piece (a ring, a blade, an eye) folded away.
std::vector<std::string> quality_notes(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<std::vector<LevelDeviation>>& deviations);

} // namespace qova
