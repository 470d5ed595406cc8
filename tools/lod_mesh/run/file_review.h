// The review page's share of a one-file run: LOD0 and each level drawn
// (a folder run's worker leaves them beside its report) and, with
// --report-html, the page itself.
#pragma once

#include "preview/preview.h"
#include "report/run_report.h"
#include "route/model_route.h"
#include "run/file_pipeline.h"
#include "run/level_plan.h"

#include <memory>
#include <string>
#include <vector>

namespace qova {

// Asked for by --report-html, or by a folder run of its workers.
bool wants_review_pictures(const FileJob& job);

bool draw_review_pictures(const FileJob& job, const LevelPlan& plan, const PreviewScene& lod0,
    const std::vector<std::unique_ptr<ModelRoute>>& levels, std::vector<std::vector<unsigned char>>& pictures,
    std::string* problem);

bool write_file_review(const FileJob& job, const std::vector<MeshRecord>& records, double seconds,
    const std::vector<std::vector<std::string>>& note_lists, std::vector<std::vector<unsigned char>>& pictures,
    std::string* problem);

} // namespace qova
