// The machine-readable record of a run (--report FILE.json): per file its
// status, failure line and time, per mesh and level the triangles, vertices,
// error, whether the level reached its ratio and its deviation, and totals. docs/mesh-tool.md
// gives the schema. A folder run's workers each write one for their file, and
// the folder run gathers them into its own.
#pragma once

#include "common/mesh_part.h"
#include "filters/requests.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qova {

// How far a level's surface lies from LOD0's, as shares of the model's
// diagonal: at rest, and in the part's poses when it has some.
struct DeviationRecord {
    double mean = 0.0, max = 0.0;
    bool posed = false; // posed_mean and posed_max hold figures
    double posed_mean = 0.0, posed_max = 0.0;
};

struct LevelRecord {
    double ratio = 0.0;
    uint64_t triangles = 0; // after
    uint64_t vertices = 0;  // used by the level
    double error = 0.0;     // at the whole model's scale
    bool reached = false;
    bool measured = false;  // deviation holds figures (not with --no-quality)
    // Joints that weight LOD0's vertices but none of the level's: parts of the
    // body that would stop moving. 0 for a mesh no skeleton moves.
    uint64_t joints_without_vertices = 0;
    DeviationRecord deviation;
    // A chain's level: its --lods entry as given, which of its bounds the
    // level met ("ratio", "triangles", "vertices", "deviation" or "none"),
    // and the share of the screen's height below which it is drawn. Empty,
    // empty and below 0 where there is none.
    std::string budget, met;
    double screen_coverage = -1.0;
    // --max-influences, --remove-bones, --auto-remove-bones: the most
    // influences a vertex of the level has and the joints its skin uses.
    bool skin_reduced = false;
    uint64_t influences = 0, joints = 0;
};

struct MeshRecord {
    std::string name;
    uint64_t triangles = 0; // before
    uint64_t vertices = 0;  // before
    uint64_t duplicates = 0;
    std::string kept_reason; // set when the mesh was kept as it was
    std::vector<LevelRecord> levels;
};

struct FileRecord {
    std::string path;   // as the user named it (relative to INPUT_DIR in a folder run)
    std::string output; // likewise; empty when skipped
    std::string status; // "written", "failed", "skipped" or "stopped"
    std::string line;   // the failure line or why it was skipped
    double seconds = 0.0;
    std::vector<MeshRecord> meshes;
    std::string cache; // --cache: "hit" or "miss"; empty: "off"
};

struct RunRecord {
    std::string input, output;
    std::vector<FileRecord> files;
    double seconds = 0.0;
    std::string shard; // --shard K/N as given; empty: the whole folder
};

// Writes the record as JSON to a temporary file beside `path`, then renames
// it over `path`, so a reader sees the old record or the whole new one.
bool write_run_report(const std::filesystem::path& path, const RunRecord& run, std::string* problem);

// Reads the first file's record from a report a worker wrote, checking every
// field's type; false with *problem set on anything else.
bool read_file_record(const std::filesystem::path& path, FileRecord& file, std::string* problem);

// One mesh's record from its part, its request and its level (a part kept as
// it was has no levels and says why).
MeshRecord mesh_record(const MeshPart& part, const PartRequest& request, const PartLod& lod, double ratio);

// The record of a one-file run, kept while it goes so that the failure path
// can write it too. Nothing happens until `begin_file_report` names a path.
void begin_file_report(const std::string& report_path, const std::string& input, const std::string& output);
void report_mesh(const MeshRecord& mesh);
// "hit" or "miss" when --cache was given; the record says "off" otherwise.
void report_cache_state(const std::string& state);
// Writes the record once; later calls do nothing. False with *problem set
// when it could not be written.
bool finish_file_report(bool written, const std::string& line, std::string* problem);
// The record of a run that a stop ended: status "stopped", `line`, no meshes.
bool finish_stopped_file_report(const std::string& line, std::string* problem);
// The same record as JSON for a stop that ends the process at once, cut
// where its two "seconds" values go, for the signal handler to fill in;
// empty when no report was asked for.
std::vector<std::string> stopped_file_report_pieces(const std::string& line);
// No report after all: the run found that its path is one of the files it
// writes, so neither success nor failure may write it.
void drop_file_report();
// The end of a one-file run that failed: `line` on stderr and in the report
// (if one was asked for). Returns the exit status, 1.
int fail_file_run(const std::string& line);

} // namespace qova
