// Runs the filters for a run's requests, as many at once as there are cores,
// and checks each response before anything uses it: plain requests one
// filter process each, extended ones through qova-character-lod-ext kept
// running (served_filters.h).
#pragma once

#include "child_process.h"
#include "common/mesh_part.h"
#include "filters/requests.h"

#include <string>
#include <vector>

namespace qova {

class FilterPoolClient;

struct FilterRunSettings {
    std::string filter;            // the program to run
    std::string ext_filter;        // the program for extended requests; "": none, and none is built
    double timeout_seconds = 600;  // per run
    int cancel_fd = -1;            // readable: end every filter now
    unsigned workers = 0;          // 0: one per core
    FilterPoolClient* pool = nullptr; // a folder run's shared pool: each filter waits its turn there
};

// The filter's line when the simplifier's result would be below one
// triangle: the part would vanish at that ratio. Not a failure of the run.
constexpr const char kVanishedLine[] = "qova-character-lod: simplifier returned an invalid bounded result";
constexpr const char kExtVanishedLine[] = "qova-character-lod-ext: simplifier returned an invalid bounded result";

// What a moved response carries besides the indices: the vertices the level
// uses, each with its moved position and the attributes as the library left them.
struct MovedVertices {
    std::vector<uint32_t> vertices;
    std::vector<float> positions;  // x, y, z per entry of `vertices`
    std::vector<float> attributes; // the request's attribute count per entry
};

struct FilterRun {
    bool ran = false;          // false: not started, another run had failed or the run was stopped
    bool done = false;         // the response passed every check; lod holds it
    bool vanished = false;     // the filter refused a result below one triangle (kVanishedLine); lod is empty
    PartLod lod;
    MovedVertices moved;       // a request that moves vertices: its answer's vertices
    std::string problem;       // why not done (no part name, no prefix)
    double seconds = 0.0;
};

// Checks a filter's run and response against the request it answered: a
// clean exit, a well-formed response, a count that is a multiple of 3 and at
// most the request's index count, every index below its vertex count; for a
// request that moves vertices, the moved response with every moved value
// finite, its vertices into *moved when given.
bool check_filter_response(const ChildResult& run, const PartRequest& request, PartLod& lod, std::string* problem,
    MovedVertices* moved = nullptr);

// The most bytes a response to `request` can have.
uint64_t largest_response_bytes(const PartRequest& request);

// One entry per request, in order. An extended request runs
// settings.ext_filter, and fails when there is none. Requests with no body
// (kept parts) are not run; each request lets go of its body once its filter has ended, so a
// model's requests are not all held to the end. After the first failure no
// further filter is started.
std::vector<FilterRun> run_filters(std::vector<PartRequest>& requests, const FilterRunSettings& settings);

// The triangle list a request ends with: the part's own when the request kept
// it as it was (no filter ran), else its run's, moved out of `run`; where the
// filter moved vertices, with the part's vertices as the level moved them
// (PartLod::positions, normals, uvs and skin.posed).
PartLod take_lod(const MeshPart& part, const PartRequest& request, FilterRun& run);

} // namespace qova

namespace qova {

// The filter beside the running program, then on PATH; "" if neither has one.
std::string find_filter();
// The same for qova-character-lod-ext.
std::string find_ext_filter();

// The programs a run uses, from --filter and --ext-filter ("": not given).
// The filter: the one given, else find_filter(). The extended program: the
// one given; else, when no filter was given either, find_ext_filter(); else
// none ("" in *ext_filter), and every request goes to the filter given. False
// with *problem set (a whole line, no prefix) when one is missing or is not
// an executable file.
bool choose_filters(const std::string& filter_given, const std::string& ext_filter_given, std::string* filter,
    std::string* ext_filter, std::string* problem);
// A regular file we may execute.
bool is_executable_file(const std::string& path);

} // namespace qova
