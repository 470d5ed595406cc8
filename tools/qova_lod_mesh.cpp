// qova-lod-mesh: mesh files in, LOD files and a preview picture out.
//
// Imports any mesh file assimp reads, builds one LOD request per triangle mesh
// in it, runs qova-character-lod on each (as many at once as there are cores),
// and writes the same scene with the new index lists; vertices are untouched.
#include "child_process.h"
#include "lod_wire.h"
#include "assimp_model.h"
#include "preview.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Turns a command line into one filter run for each mesh part of a model and puts the results back
// into that same model. main checks the options, the paths and the filter first, then imports the
// scene, packs each part into a MeshJob and lets run_jobs work through them on several threads.
// The jobs keep the order of the parts, so result k belongs to part k when the new index lists are
// applied. Files are written into a StagingDir and renamed into place only once everything has
// been written, so a failed mesh or export leaves an existing output file as it was.
constexpr const char kUsage[] =
    "usage: qova-lod-mesh [options] INPUT OUTPUT\n"
    "\n"
    "Builds a reduced level of detail of every triangle mesh in INPUT (any format assimp\n"
    "imports: OBJ, glTF/GLB, FBX, COLLADA, PLY, 3DS, ...) with qova-character-lod, and\n"
    "writes the same vertices with the new triangle lists to OUTPUT, in the format its\n"
    "extension names (.obj, .glb, .gltf, .ply, .stl, .dae, ...).\n"
    "\n"
    "options:\n"
    "  --ratio R          share of triangles to keep, above 0 and at most 1 (default 0.5)\n"
    "  --target-error E   largest error allowed, relative to the mesh's size, 0 to 1\n"
    "                     (default 0.01); the filter stops early rather than exceed it\n"
    "  --lock-border      keep vertices on open borders in place (seams between meshes)\n"
    "  --regularize       light regularization: more even triangles, slightly higher error\n"
    "  --normal-weight W  weight of normals (default 0.5). Attribute changes count against\n"
    "                     the error budget next to position error, times their weight;\n"
    "                     normals are unit vectors, so at 0.5 turning one by 30 degrees\n"
    "                     (a change of 0.52) costs about what moving a vertex by a quarter\n"
    "                     of the mesh's size does. Raise it to keep shading, 0 ignores it\n"
    "  --uv-weight W      weight of the first UV set (default 1.0): UVs usually span 0..1,\n"
    "                     so 1.0 keeps texture seams and stretching in check; 0 ignores UVs\n"
    "  --preview PNG      draw the input and the result side by side into PNG\n"
    "  --filter PATH      the qova-character-lod to run (default: beside this tool, then PATH)\n"
    "  --help             this text\n";

// The defaults are stated again in kUsage, so a change here needs the same change there.
struct Options {
    std::string input, output, preview, filter;
    double ratio = 0.5;
    float target_error = 0.01f;
    float normal_weight = 0.5f;
    float uv_weight = 1.0f;
    // Bits of qova::kOption... flags, or-ed together by parse_options and handed to LodSettings
    // unchanged.
    uint32_t options = 0;
};

// Returns the exit status instead of calling exit, so that `return fail(...)` in main still runs
// the StagingDir destructors and removes half-finished folders.
int fail(const std::string& message)
{
    std::fprintf(stderr, "qova-lod-mesh: %s\n", message.c_str());
    return 1;
}

// Accepts the text only if strtod consumes all of it: "0.5x" stops at the x, and an empty string
// leaves `end` at the start. `value` is written on success only, so a default survives a rejected
// argument.
bool parse_number(const char* text, double lowest, double highest, bool lowest_allowed, double& value)
{
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // strtod reports overflow such as "1e999" through errno, which is why it is cleared before the
    // call. "inf" and "nan" parse without an error, so isfinite has to turn them away; a NaN would
    // also pass both range comparisons below.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed))
        return false;
    // `highest` is always allowed, `lowest` only on request: --ratio passes false, so 0 is refused
    // and 1 accepted, while the error and the weights may be 0.
    if (parsed > highest || parsed < lowest || (!lowest_allowed && parsed == lowest))
        return false;
    value = parsed;
    return true;
}

// Returns an empty string on success, or what is wrong with the command line.
std::string parse_options(int argc, char** argv, Options& options, bool& help)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances `i`, so the loop does not see the value again as an argument of its own.
        // Whatever follows is taken, even if it starts with a dash: "--ratio --regularize"
        // consumes both and then fails as a number. Null means the command line ended.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        double number = 0.0;
        if (arg == "--help" || arg == "-h") {
            // Stops at once, so nothing after --help is checked; a bad option before it is still
            // reported instead.
            help = true;
            return "";
        } else if (arg == "--lock-border") {
            options.options |= qova::kOptionLockBorder;
        } else if (arg == "--regularize") {
            options.options |= qova::kOptionRegularizeLight;
        } else if (arg == "--ratio") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 0.0, 1.0, false, number))
                return "--ratio takes a number above 0 and at most 1";
            options.ratio = number;
        } else if (arg == "--target-error") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 0.0, 1.0, true, number))
                return "--target-error takes a number from 0 to 1";
            options.target_error = float(number);
        } else if (arg == "--normal-weight" || arg == "--uv-weight") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 0.0, 1e6, true, number))
                return arg + " takes a number of at least 0";
            (arg == "--normal-weight" ? options.normal_weight : options.uv_weight) = float(number);
        } else if (arg == "--preview" || arg == "--filter") {
            const char* v = value();
            if (v == nullptr || *v == '\0')
                return arg + " takes a path";
            (arg == "--preview" ? options.preview : options.filter) = v;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is not caught here and counts as a file name. A path that starts with a
            // dash has to be written as "./-name".
            return "unknown option " + arg + " (see --help)";
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return "expected INPUT and OUTPUT (see --help)";
    options.input = positional[0];
    options.output = positional[1];
    return "";
}

// access alone is not enough, because a folder one may enter also passes X_OK; the regular file
// test rules that out.
bool is_executable(const fs::path& path)
{
    return !path.empty() && access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path);
}

// The filter beside this tool, then on PATH.
std::string find_filter()
{
    std::error_code error;
    // The link leads to the real binary, so a tool started through a symlink looks beside the file
    // itself and not beside the link. If it cannot be read, the search goes on with PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error && is_executable(self.parent_path() / "qova-character-lod"))
        return (self.parent_path() / "qova-character-lod").string();
    if (const char* path = std::getenv("PATH")) {
        std::string dirs = path;
        size_t start = 0;
        while (start <= dirs.size()) {
            // Without a further colon, find gives npos and min turns it into the end of the
            // string. For "/a::/b" the pieces are "/a" (0 to 2), an empty one at 3 and "/b" (4 to
            // 6); then start becomes 7, past the size of 6, and the loop ends.
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "qova-character-lod";
            // Empty entries are skipped, so the current folder is not searched on their account.
            if (end > start && is_executable(candidate))
                return candidate.string();
            start = end + 1;
        }
    }
    return "";
}

// One part's way through the filter. main fills the name, the triangle count and the request; then
// a single worker thread writes the run, the response and the problem, and main reads them after
// the join.
struct MeshJob {
    std::string name;
    std::vector<unsigned char> request;
    uint32_t triangles_before = 0;
    qova::ChildResult run;
    qova::LodResponse response;
    std::string problem; // empty when the LOD was built
};

// Attributes are interleaved per vertex, normal first and UV second, and the weights are appended
// in that same order; the two must stay in step. A part with both has 5 weights, so 100 vertices
// give 500 floats. Positions are copied unchanged, which keeps the vertex numbering of the
// returned indices valid for the imported mesh.
std::vector<unsigned char> build_request(const qova::MeshPart& part, const Options& options)
{
    qova::LodMesh lod;
    lod.positions = part.positions;
    const size_t vertices = part.positions.size() / 3;
    const bool normals = !part.normals.empty(), uvs = !part.uvs.empty();
    if (normals)
        lod.attribute_weights.insert(lod.attribute_weights.end(), 3, options.normal_weight);
    if (uvs)
        lod.attribute_weights.insert(lod.attribute_weights.end(), 2, options.uv_weight);
    if (lod.attribute_weights.empty())
        lod.attribute_weights.push_back(1.0f); // one constant attribute: positions alone decide
    lod.attribute_count = uint32_t(lod.attribute_weights.size());
    lod.attributes.reserve(vertices * lod.attribute_count);
    for (size_t v = 0; v < vertices; ++v) {
        if (normals)
            lod.attributes.insert(lod.attributes.end(), &part.normals[3 * v], &part.normals[3 * v] + 3);
        if (uvs)
            lod.attributes.insert(lod.attributes.end(), &part.uvs[2 * v], &part.uvs[2 * v] + 2);
        if (!normals && !uvs)
            lod.attributes.push_back(0.0f);
    }
    lod.indices = part.indices;

    const uint64_t triangles = part.indices.size() / 3;
    // Rounds to whole triangles before multiplying by 3, so the target is a multiple of 3. Ten
    // triangles at 0.25 give 2.5, rounded to 3, hence 9 indices; twenty at 0.01 give 0.2, rounded
    // to 0 and raised to 1, hence 3.
    const uint64_t target_triangles = std::max<uint64_t>(1, uint64_t(std::llround(options.ratio * double(triangles))));
    // The upper bound matters for a part without triangles, where the minimum of 1 would ask for
    // more than there is.
    const qova::LodSettings settings {uint32_t(std::min<uint64_t>(target_triangles, triangles) * 3),
        options.target_error, options.options};
    return qova::encode_request(lod, settings);
}

// Returns when every job has been tried; one that fails does not stop the others. Failures are
// left in each job's `problem`, to be looked at by the caller.
void run_jobs(std::vector<MeshJob>& jobs, const std::string& filter)
{
    std::atomic<size_t> next {0};
    auto worker = [&] {
        // The atomic counter gives each index to one thread only, and the vector is not resized
        // while they run, so the jobs need no lock. Each thread ends on its first index past the
        // end.
        for (size_t k = next++; k < jobs.size(); k = next++) {
            MeshJob& job = jobs[k];
            job.run = qova::run_child(filter, job.request);
            if (!job.run.started) {
                job.problem = "cannot run " + filter + ": " + job.run.error;
            } else if (job.run.exit_status != 0) {
                // Also reached when a signal ended the filter, since exit_status then keeps its
                // initial -1. What the filter wrote on standard error is preferred as the message;
                // the status and signal are used only if that is empty.
                std::string line = job.run.err;
                while (!line.empty() && line.back() == '\n')
                    line.pop_back();
                job.problem = line.empty() ? "the filter ended with status " + std::to_string(job.run.exit_status) +
                        (job.run.term_signal != 0 ? " (signal " + std::to_string(job.run.term_signal) + ")" : "")
                                           : line;
            } else if (!qova::decode_response(job.run.out.data(), job.run.out.size(), job.response, &job.problem)) {
                job.problem = "the filter's response is malformed: " + job.problem;
            }
            // Swapping with an empty vector gives the memory back, which clear() would not. All
            // requests are built before the first run, so this lets the total shrink as jobs
            // finish.
            std::vector<unsigned char>().swap(job.request);
        }
    };
    // hardware_concurrency may return 0 when the count is unknown; max keeps at least one thread
    // then.
    const size_t count = std::min<size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < count; ++t)
        threads.emplace_back(worker);
    for (std::thread& thread : threads)
        thread.join();
}

// A private folder beside `target`, so that finished files move into place with rename.
struct StagingDir {
    // Stays empty when the folder could not be made; callers must check this before use, and the
    // destructor then removes nothing.
    fs::path path;
    explicit StagingDir(const fs::path& target)
    {
        // mkdtemp replaces the six X in this buffer with the name it chose, so the string has to
        // be writable and holds the real path afterwards. Being in the target's own folder keeps
        // the later rename within one file system, where it needs no copying.
        std::string pattern = (target.parent_path() / (".qova-lod-mesh-XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~StagingDir()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

// Moves everything in `staging` beside `target`, the file named like `target` last.
bool move_into_place(const fs::path& staging, const fs::path& target, std::string& problem)
{
    std::error_code error;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(staging, error))
        files.push_back(entry.path());
    if (error) {
        problem = "cannot read " + staging.string() + ": " + error.message();
        return false;
    }
    // An export may consist of several files, such as an .obj with its .mtl. Moving the main file
    // last means that its companions are already there when it appears.
    std::stable_partition(files.begin(), files.end(), [&](const fs::path& p) { return p.filename() != target.filename(); });
    for (const fs::path& file : files) {
        // rename replaces an existing file of that name in one step, so a reader sees the old file
        // or the new one, not a partly written one.
        fs::rename(file, target.parent_path() / file.filename(), error);
        if (error) {
            problem = "cannot move " + file.filename().string() + " into " + target.parent_path().string() + ": " +
                error.message();
            return false;
        }
    }
    return true;
}

// Makes sure a bare name has a parent folder: "out.obj" alone has an empty parent_path, which
// would fail the folder check in main and leave the staging folder without a place. The file need
// not exist yet.
fs::path absolute_target(const std::string& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return error ? fs::path(path) : absolute;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    bool help = false;
    const std::string usage_problem = parse_options(argc, argv, options, help);
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!usage_problem.empty())
        return fail(usage_problem);

    const fs::path output = absolute_target(options.output);
    // Settled before the import, so that an unusable extension is reported before any filter has
    // run.
    const std::string format = qova::assimp_export_format(output);
    if (format.empty())
        return fail("cannot write '" + output.extension().string() + "' files: name OUTPUT with an extension assimp "
                    "exports, such as .obj, .glb, .gltf or .ply");
    const fs::path preview = options.preview.empty() ? fs::path() : absolute_target(options.preview);
    if (!fs::is_directory(output.parent_path()))
        return fail("cannot write " + output.string() + ": no such folder");
    if (!preview.empty() && !fs::is_directory(preview.parent_path()))
        return fail("cannot write " + preview.string() + ": no such folder");

    std::string filter = options.filter.empty() ? find_filter() : options.filter;
    if (filter.empty())
        return fail("cannot find qova-character-lod beside this tool or on PATH: pass --filter PATH");
    if (!is_executable(filter))
        return fail("cannot run " + filter + ": not an executable file");

    std::error_code error;
    if (!fs::is_regular_file(options.input, error))
        return fail("cannot read " + options.input + ": no such file");
    std::string problem;
    qova::AssimpModelPtr model = qova::read_assimp(options.input, &problem);
    if (model == nullptr)
        return fail("cannot import " + options.input + ": " + problem);

    std::vector<std::string> notes;
    std::vector<qova::MeshPart> parts = qova::assimp_parts(*model, &notes);
    std::vector<MeshJob> jobs;
    for (const qova::MeshPart& part : parts) {
        MeshJob job;
        job.name = part.name;
        job.triangles_before = uint32_t(part.indices.size() / 3);
        job.request = build_request(part, options);
        jobs.push_back(std::move(job));
    }
    // Each request holds its own copy of the geometry by now, so the parts can be released before
    // the filters start.
    std::vector<qova::MeshPart>().swap(parts);
    if (jobs.empty())
        return fail(options.input + " has no triangles");
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());

    qova::PreviewScene before;
    // Has to be taken before apply_assimp_lods puts the reduced triangle lists into the same
    // model; later there is no "before" left to draw.
    if (!preview.empty())
        before = qova::assimp_preview_scene(*model);

    const auto started = std::chrono::steady_clock::now();
    run_jobs(jobs, filter);
    // Goes through the jobs in part order, so with several failures the first part's is reported,
    // whichever thread finished first. Any failure ends the program before the model is changed.
    for (const MeshJob& job : jobs)
        if (!job.problem.empty())
            return fail(job.name + ": " + job.problem);

    uint64_t total_before = 0, total_after = 0;
    // Entry k must describe part k, in the order assimp_parts returned them; jobs were appended in
    // that order and are not sorted.
    std::vector<qova::PartLod> lods(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) {
        const MeshJob& job = jobs[k];
        const size_t triangles = job.response.indices.size() / 3;
        lods[k].indices = job.response.indices;
        lods[k].error = job.response.result_error;
        total_before += job.triangles_before;
        total_after += triangles;
        std::printf("%s: %u -> %zu triangles (%.1f%%), error %.6g, %.1f ms\n", job.name.c_str(), job.triangles_before,
            triangles, 100.0 * double(triangles) / double(job.triangles_before), double(job.response.result_error),
            1e3 * job.run.wall_seconds);
    }
    if (!qova::apply_assimp_lods(*model, lods, &problem))
        return fail(problem);

    StagingDir staging(output);
    if (staging.path.empty())
        return fail("cannot write beside " + output.string() + ": " + std::strerror(errno));
    // Written under its final name inside the staging folder, so references between the exported
    // files by name still hold after the move.
    if (!qova::write_assimp(*model, staging.path / output.filename(), format, &problem))
        return fail("cannot write " + output.string() + ": " + problem);

    if (!preview.empty()) {
        const qova::PreviewScene after = qova::assimp_preview_scene(*model);
        // A folder of its own, even if both targets share a parent, because move_into_place moves
        // everything it finds and treats just one name as the main file.
        StagingDir preview_staging(preview);
        if (preview_staging.path.empty())
            return fail("cannot write beside " + preview.string() + ": " + std::strerror(errno));
        if (!qova::write_preview_png((preview_staging.path / preview.filename()).string(), before, after, &problem))
            return fail("cannot write " + preview.string() + ": " + problem);
        // Both results are complete by now, so a picture that cannot be drawn leaves the model
        // file unmoved too. The preview is moved only after the model's move has succeeded.
        if (!move_into_place(staging.path, output, problem) || !move_into_place(preview_staging.path, preview, problem))
            return fail(problem);
    } else if (!move_into_place(staging.path, output, problem)) {
        return fail(problem);
    }

    // Covers the filter runs, the export, the preview and the moves, but not the import. With
    // several threads it can be less than the sum of the times printed per mesh, as those overlap.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("total: %llu -> %llu triangles in %zu meshes, %.1f ms; wrote %s%s%s\n",
        static_cast<unsigned long long>(total_before), static_cast<unsigned long long>(total_after), jobs.size(),
        1e3 * seconds, output.string().c_str(), preview.empty() ? "" : " and ", preview.string().c_str());
    return 0;
}
