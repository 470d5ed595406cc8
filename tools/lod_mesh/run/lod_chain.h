// LOD chains: one run builds LOD0 (the input's meshes as they were) and one
// level per ratio of --lods, each simplified from LOD0, and writes them into
// one file (glTF: MSFT_lod on each mesh node; other formats: NAME_LOD0,
// NAME_LOD1, ... nodes under the original's) or, with --split, one file per
// level.
#pragma once

#include "assimp/assimp_model.h"
#include "run/command_line.h"
#include "filters/filter_runs.h"
#include "gltf/gltf_model.h"
#include "common/mesh_part.h"
#include "output/output_files.h"
#include "common/preview_scene.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qova {

// "0.5,0.25,0.125" into values; false with *problem naming the option when
// the text is not a list of numbers (their range is check_chain_options').
bool parse_ratio_list(const std::string& option, const char* text, std::vector<double>& values, std::string* problem);

// After the whole command line is read: --lods strictly decreasing, each
// above 0 and below 1; --screen-coverage one value per level (LOD0 first),
// strictly decreasing, from 0 to 1; neither --screen-coverage nor --split
// without --lods, and not --ratio with it.
bool check_chain_options(const ToolOptions& options, bool ratio_given, std::string* problem);

// The default switching thresholds, one per level, LOD0 first: a level is
// drawn while the model covers at least its share of the screen's height. A
// level keeps the triangle density on screen of LOD0 at half the screen
// height, so LOD i takes over below 0.5 * sqrt(ratio i); the last level is
// never culled (0).
std::vector<double> default_screen_coverage(const std::vector<double>& ratios);

// The file level `level` (1-based) goes to with --split: OUTPUT itself when
// there is one level, else OUTPUT's stem plus _LOD<level> beside it.
std::filesystem::path split_output(const std::filesystem::path& output, size_t level, size_t level_count);

// Every file a chain will write, checked before any work as OUTPUT is.
bool check_chain_paths(const ToolOptions& options, const std::filesystem::path& input,
    const std::filesystem::path& output, const std::filesystem::path& preview, std::string* problem);

// What main has ready once the model is read: the model, its parts,
// the staging folders made, the paths checked.
struct ChainJob {
    const ToolOptions* options = nullptr;
    FilterRunSettings run_settings; // as the single-LOD run would use them
    std::filesystem::path input, output, preview;
    StagingFolder* staging = nullptr;
    StagingFolder* preview_staging = nullptr; // used when preview_apart
    bool preview_apart = false;
    GltfModel* gltf = nullptr;     // one of the two is set
    AssimpModel* assimp = nullptr;
    std::string assimp_format;
    const std::vector<MeshPart>* parts = nullptr;
    const std::vector<std::string>* notes = nullptr;
};

// Runs the chain to its end: requests for every level and part in one pool
// of filters, the levels built, written, moved into place, and the lines
// printed. Returns the exit status.
int run_lod_chain(const ChainJob& job);

// The end of a run, one level or a chain: the preview (`before` and `after`,
// when one was asked for) drawn into its staging folder, then, unless a stop
// came, every staged file moved into place, the preview first and `last` (the
// model file) last. Returns 0 once they are in place, else the exit status,
// its line printed.
int place_staged_files(const ChainJob& job, const PreviewScene& before, const PreviewScene& after,
    const std::string& last);

} // namespace qova
