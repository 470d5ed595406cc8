#include "filters/filter_runs.h"

#include "filters/filter_pool.h"

#include "lod_wire.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <cmath>
#include <thread>

#include <unistd.h>

namespace qova {

namespace {

constexpr char kFilterName[] = "qova-character-lod";
constexpr char kExtFilterName[] = "qova-character-lod-ext";
constexpr char kNoFilterLine[] = "cannot find qova-character-lod beside this tool or on PATH: pass --filter PATH";
constexpr char kNoExtFilterLine[] =
    "cannot find qova-character-lod-ext beside this tool or on PATH: pass --ext-filter PATH";
constexpr char kExtRequestWithoutExtFilter[] =
    "its request needs qova-character-lod-ext (vertex locks, or options only it takes), and with --filter "
    "that program is run only when --ext-filter names it";

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// Whether the filter ended refusing a result below one triangle: status 2
// and its program's line for it last.
bool left_no_triangle(const ChildResult& child, bool extended)
{
    if (!child.error.empty() || child.term_signal != 0 || child.exit_status != 2)
        return false;
    std::string text = child.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t line_start = text.rfind('\n');
    return text.compare(line_start == std::string::npos ? 0 : line_start + 1, std::string::npos,
               extended ? kExtVanishedLine : kVanishedLine) == 0;
}

} // namespace

bool check_filter_response(const ChildResult& run, const PartRequest& request, PartLod& lod, std::string* problem)
{
    // The codec checks the layout, whole triangles, the error and every index
    // against the vertices; the count against what was sent is ours to check.
    LodResponse response;
    if (!decode_response(run.out.data(), run.out.size(), response, problem, request.vertex_count)) {
        *problem = "the filter's response is malformed: " + *problem;
        return false;
    }
    if (response.indices.size() > request.index_count) {
        *problem = "the filter's response has " + std::to_string(response.indices.size()) + " indices, more than the " +
            std::to_string(request.index_count) + " it was sent";
        return false;
    }
    lod.indices = std::move(response.indices);
    lod.error = response.result_error;
    lod.reached = lod.indices.size() <= request.target_index_count;
    return true;
}

std::vector<FilterRun> run_filters(std::vector<PartRequest>& requests, const FilterRunSettings& settings)
{
    std::vector<FilterRun> runs(requests.size());
    std::atomic<size_t> next {0};
    std::atomic<bool> failed {false};
    auto worker = [&] {
        for (size_t k = next++; k < requests.size() && !failed; k = next++) {
            PartRequest& request = requests[k];
            FilterRun& run = runs[k];
            if (!request.body)
                continue;
            const std::string& program = request.extended ? settings.ext_filter : settings.filter;
            if (program.empty()) {
                run.ran = true;
                run.problem = kExtRequestWithoutExtFilter;
                failed = true;
                continue;
            }
            ChildOptions options;
            options.timeout_seconds = settings.timeout_seconds;
            options.max_stdout_bytes = kResponseHeaderBytes + 4 * uint64_t(request.index_count);
            options.cancel_fd = settings.cancel_fd;
            const uint64_t request_bytes = request.size();
            if (settings.pool != nullptr && !settings.pool->acquire(request_bytes, settings.cancel_fd, &run.problem)) {
                run.ran = true;
                failed = true;
                continue;
            }
            const ChildResult child = run_child_pieces(program,
                {{request.header.data(), request.header.size()}, {request.body->data(), request.body->size()}},
                options);
            if (settings.pool != nullptr)
                settings.pool->release(request_bytes);
            request.body.reset(); // the last level of a part to end frees its body

            run.ran = true;
            run.seconds = child.wall_seconds;
            if (!child.started)
                run.problem = "cannot run " + program + ": " + child.error;
            else if (child.timed_out)
                run.problem = "the filter did not finish within " + seconds_text(settings.timeout_seconds) +
                    " s (--timeout) and was ended";
            else if (child.output_capped)
                run.problem = "the filter's response is longer than the " +
                    std::to_string(options.max_stdout_bytes) + " bytes a response to this mesh can be; it was ended";
            else if (!child.succeeded()) {
                run.problem = describe_child_end(child, "the filter");
                run.vanished = left_no_triangle(child, request.extended);
            } else
                run.done = check_filter_response(child, request, run.lod, &run.problem);
            if (!run.done && !run.vanished)
                failed = true;
        }
    };
    unsigned workers = settings.workers != 0 ? settings.workers : std::max(1u, std::thread::hardware_concurrency());
    workers = unsigned(std::min<size_t>(workers, std::max<size_t>(1, requests.size())));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < workers; ++t)
        threads.emplace_back(worker);
    for (std::thread& thread : threads)
        thread.join();
    return runs;
}

PartLod take_lod(const MeshPart& part, const PartRequest& request, FilterRun& run)
{
    if (request.kept_reason.empty())
        return std::move(run.lod);
    PartLod lod;
    lod.indices = part.indices;
    lod.reached = true;
    return lod;
}

} // namespace qova

namespace qova {

bool is_executable_file(const std::string& path)
{
    std::error_code error;
    return !path.empty() && access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path, error);
}

namespace {

// `name` beside the running program, then in PATH's folders in order; "" if none.
std::string find_program(const char* name)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error && is_executable_file((self.parent_path() / name).string()))
        return (self.parent_path() / name).string();
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return "";
    const std::string folders = path;
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
        if (end > start && is_executable_file(candidate.string()))
            return candidate.string();
        start = end + 1;
    }
    return "";
}

bool check_runnable(const std::string& program, std::string* problem)
{
    if (is_executable_file(program))
        return true;
    *problem = "cannot run " + program + ": not an executable file";
    return false;
}

} // namespace

std::string find_filter()
{
    return find_program(kFilterName);
}

std::string find_ext_filter()
{
    return find_program(kExtFilterName);
}

bool choose_filters(const std::string& filter_given, const std::string& ext_filter_given, std::string* filter,
    std::string* ext_filter, std::string* problem)
{
    *filter = filter_given.empty() ? find_filter() : filter_given;
    if (filter->empty()) {
        *problem = kNoFilterLine;
        return false;
    }
    if (!check_runnable(*filter, problem))
        return false;
    // A filter named on the command line runs every request: the extended
    // program is not taken from beside the tool unless it is named too.
    if (!ext_filter_given.empty())
        *ext_filter = ext_filter_given;
    else if (filter_given.empty())
        *ext_filter = find_ext_filter();
    else {
        ext_filter->clear();
        return true;
    }
    if (ext_filter->empty()) {
        *problem = kNoExtFilterLine;
        return false;
    }
    return check_runnable(*ext_filter, problem);
}

} // namespace qova
