// The command line of qova-lod-mesh: what the user asked for, checked.
#pragma once

#include "lod_wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qova {

// One entry of --lods: the bounds a level stops at, each below 0 when absent.
struct LevelBudget {
    std::string text;        // the entry as given, such as "0.25+2000t"
    double ratio = -1.0;     // share of the triangles
    double triangles = -1.0; // over the whole model
    double vertices = -1.0;  // over the whole model
    double deviation = -1.0; // an error budget at the model's scale, for this level only
    bool ratio_only() const { return triangles < 0.0 && vertices < 0.0 && deviation < 0.0; }
};

// --remove-bones LEVEL:PATTERN[,PATTERN...]: at level LEVEL (1 for LOD1),
// the joints whose names match a pattern hand their weights to their
// nearest kept ancestor.
struct BoneRemoval {
    size_t level = 0;
    std::vector<std::string> patterns;
};

struct ToolOptions {
    std::string input, output, preview, filter;
    std::string ext_filter;            // --ext-filter PATH: the program for extended requests; "": not given
    double ratio = 0.5;
    double target_error = -1.0; // below 0: no error budget, the ratio alone decides
    float normal_weight = 0.05f; // chosen on the quality benchmark: shape in motion and shading
    float uv_weight = 1.0f;
    float pose_weight = 3.0f;            // --pose-weight: each posed coordinate of a skinned part
    // The filter options; each level's kept vertices are moved unless --exact.
    uint32_t options = kOptionMoveVertices;
    double timeout_seconds = 600.0;
    // Folder runs (INPUT_DIR OUTPUT_DIR), and --report for either kind.
    unsigned jobs = 0;                 // 0: one per core
    uint64_t memory_budget_mib = 0;    // 0: from the machine's memory
    double file_timeout_seconds = 0.0; // longest one file's worker may run; 0: no limit
    std::string report, format;        // format: an extension without the dot, or ""
    std::string report_html;           // --report-html FILE: the review page; "": none
    std::string cache;                 // --cache DIR: finished files stored and reused; "": none
    unsigned shard_index = 0, shard_count = 0; // --shard K/N: this run's share of a folder; 0/0: all
    // The arguments that apply to each file of a folder run, in their order:
    // everything but INPUT, OUTPUT and the folder run's own options.
    std::vector<std::string> per_file_arguments;
    std::vector<double> lods;            // --lods: one level per entry, its ratio (0: none); empty: one LOD at --ratio
    std::vector<LevelBudget> lod_budgets; // --lods: each entry's bounds, one per level
    double pixel_error = 0.0;            // --pixel-error: thresholds from measured deviation; 0: not given
    unsigned screen_height = 0;          // --screen-height, with --pixel-error
    std::vector<double> screen_coverage; // --screen-coverage: one per level, LOD0 first; empty: the default
    bool split = false;                  // --split: one file per level
    bool list_only = false;              // --list: a folder run's listing, nothing run
    bool quality = true;                 // each level's deviation from LOD0 measured; --no-quality: not
    bool ignore_skeleton = false;        // --ignore-skeleton: skinned parts simplified as if rigid
    bool keep_morphs = false;            // --keep-morphs: every level keeps every morph target
    bool drop_vanishing = false;         // --drop-vanishing: a part that would vanish leaves the level
    bool parts_apart = false;            // --parts-apart: parts that meet are not simplified as one
    std::vector<int> max_influences;     // --max-influences: one per level; empty: as read
    std::vector<BoneRemoval> remove_bones; // --remove-bones, each as given
    bool auto_remove_bones = false;      // --auto-remove-bones: joints a level cannot show go
};

enum class CommandLine { kRun, kHelp, kWrong };

// kWrong comes with *problem set (one line, no prefix).
CommandLine parse_command_line(int argc, const char* const* argv, ToolOptions& options, std::string* problem);

extern const char kToolUsage[];

// The budgets and threshold options for a cache key: "" when the chain is of
// plain ratios and no threshold option is given.
std::string lod_budget_key(const ToolOptions& options);

// The threads a one-file run's own steps use (reading the model, guards,
// requests, the measure): --jobs, else one per core; one in a folder run's
// worker (`in_folder_worker`), where other workers have the other cores.
unsigned file_run_threads(const ToolOptions& options, bool in_folder_worker);

} // namespace qova
