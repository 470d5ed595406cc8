// One model file's run after it is read: every level's requests, the filters,
// the levels made, written into staging, moved into place, and the lines.
// --ratio is a chain of one level whose layout replaces the model; --lods
// is a chain in one file or, with --split, in one file per level.
#pragma once

#include "filters/filter_runs.h"
#include "output/output_files.h"
#include "report/run_report.h"
#include "route/model_route.h"
#include "run/command_line.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qova {

enum class LevelLayout {
    kReplace, // one level, written as OUTPUT in the model's place
    kChain,   // LOD0 and every level in OUTPUT
    kSplit,   // one file per level
};

// What main has ready once the model is read: the model, its parts, the
// staging folders made, the paths checked.
struct FileJob {
    const ToolOptions* options = nullptr;
    FilterRunSettings run_settings;
    std::filesystem::path input, output, preview;
    StagingFolder* staging = nullptr;
    StagingFolder* preview_staging = nullptr; // used when preview_apart
    bool preview_apart = false;
    ModelRoute* model = nullptr;
    std::vector<MeshPart>* parts = nullptr; // let go of once the filters have answered
    const std::vector<std::string>* notes = nullptr;
    // Given every staged file before the move, the model file's name and the
    // mesh records (--cache stores them there); may be empty.
    std::function<void(const StagingFolder& staging, const std::string& last, const std::vector<MeshRecord>& meshes)>
        before_move;
};

// Runs the file to its end; returns the exit status, its line printed.
int run_file_levels(const FileJob& job);

} // namespace qova
