// The folder run's main line: its options checked, INPUT_DIR listed, the
// worker threads started and stopped, the final lines and the merged report.
#include "folder/folder_run.h"

#include "folder/folder_internal.h"

#include "common/path_within.h"
#include "common/terminal_text.h"
#include "common/tool_line.h"
#include "filters/filter_runs.h"
#include "output/stop_signals.h"
#include "review/review_pictures.h"
#include "route/model_route.h"

#include <assimp/Importer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qova {

namespace folder_internal {

// Sums a record's meshes into the text used by both a file's own line and the run's closing total.
// `before` is the input count and `after` the last entry of the level totals. One mesh of 1000
// triangles with levels of 500 and 250 gives "1000 -> 500, 250 triangles", before 1000 and after
// 250.
std::string triangle_counts(const FileRecord& record, uint64_t* before, uint64_t* after, size_t* short_meshes)
{
    *before = *after = 0;
    *short_meshes = 0;
    std::vector<uint64_t> levels;
    for (const MeshRecord& mesh : record.meshes) {
        *before += mesh.triangles;
        // Starts true, so a mesh without levels is not counted as stopping short; one level that
        // missed its target is enough to count the mesh, and it counts once however many levels
        // missed.
        bool reached = true;
        if (levels.size() < mesh.levels.size())
            levels.resize(mesh.levels.size(), 0);
        for (size_t k = 0; k < levels.size(); ++k)
            levels[k] += k < mesh.levels.size() ? mesh.levels[k].triangles : mesh.triangles;
        for (const LevelRecord& level : mesh.levels)
            reached = reached && level.reached;
        *short_meshes += reached ? 0 : 1;
    }
    // With no levels at all the input total stands in as the only one, which keeps back() valid.
    // An empty record therefore gives "0 -> 0 triangles".
    if (levels.empty())
        levels.push_back(*before);
    *after = levels.back();
    std::string text = std::to_string(*before) + " ->";
    for (size_t k = 0; k < levels.size(); ++k)
        text += (k == 0 ? " " : ", ") + std::to_string(levels[k]);
    return text + " triangles";
}

// The progress line is wiped before the text goes out and drawn again after it, so the two never
// share a line. It reads the shared progress, so callers hold the mutex once worker threads run;
// run_folder may call it without the lock only before it starts them.
void FolderRun::print(FILE* stream, const std::string& line)
{
    progress_line.clear();
    std::fprintf(stream, "%s\n", printable(line).c_str());
    std::fflush(stream);
    progress_line.draw(progress);
}

} // namespace folder_internal

using namespace folder_internal;

namespace {

// How often the main line looks for a stop and redraws the progress line.
constexpr int kTickMilliseconds = 200;
// --file-timeout when none is given: a file whose import or export never ends
// must not hold the run forever.
constexpr double kDefaultFileTimeoutSeconds = 3600.0;

// Returns the exit status 1 so that a check can end with `return fail(...)`. The end of run_folder
// also calls it just to print, and ignores the value.
int fail(const std::string& line)
{
    print_tool_line(line);
    return 1;
}

// The form in which paths are compared here. Links are resolved in the part that exists and the
// rest is kept, so an output or report not yet made can be compared too. If resolving fails, the
// plain absolute path is used.
fs::path real_path(const fs::path& path)
{
    std::error_code error;
    const fs::path real = fs::weakly_canonical(fs::absolute(path, error), error);
    return error ? fs::absolute(path, error) : real;
}

// In bytes. A machine with 4194304 pages of 4096 bytes has 16 GiB, so the budget is 8 GiB; where
// the system does not tell, it is 4 GiB.
uint64_t default_memory_budget()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return uint64_t(4) << 30;
    // Half: the importers, exporters and the rest of the machine need the other.
    return uint64_t(pages) * uint64_t(page_size) / 2;
}

// Refuses folders that are the same or nested either way, so outputs cannot mix with the models
// being read. An OUTPUT_DIR that does not exist yet passes the first test, since stat fails;
// run_folder creates it later.
bool check_folders(const fs::path& input, const fs::path& output, std::string* problem)
{
    struct stat info {};
    if (stat(output.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        *problem = "OUTPUT_DIR " + output.string() + " is not a folder: a folder run writes into a folder";
        return false;
    }
    // Compared with links resolved: a link in OUTPUT_DIR's path that leads into INPUT_DIR is
    // caught as well.
    const fs::path real_input = real_path(input), real_output = real_path(output);
    if (real_output == real_input) {
        *problem = "OUTPUT_DIR " + output.string() + " is INPUT_DIR: write the LODs to another folder";
        return false;
    }
    if (path_within(real_input, real_output)) {
        *problem = "OUTPUT_DIR " + output.string() + " is inside INPUT_DIR: write the LODs to a folder outside it";
        return false;
    }
    if (path_within(real_output, real_input)) {
        *problem = "INPUT_DIR " + input.string() + " is inside OUTPUT_DIR: write the LODs to a folder outside it";
        return false;
    }
    return true;
}

// Runs before any model work, so a report that could not be written is refused at the start and
// not after a long run. A report that does not exist yet is fine, but its folder must.
bool check_report(const fs::path& report, const fs::path& input_folder, std::string* problem)
{
    const fs::path real = real_path(report);
    struct stat info {};
    if (stat(real.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        *problem = "cannot write the report " + report.string() + ": it is a folder";
        return false;
    }
    // The report is renamed over what stands there: a device, a FIFO or a
    // socket (/dev/null, as root) would become a file.
    if (stat(report.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        *problem = "cannot write the report " + report.string() + ": it is not a regular file";
        return false;
    }
    // The parent folder is not created here: it has to exist and be writable already.
    if (stat(real.parent_path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(real.parent_path().c_str(), W_OK) != 0) {
        *problem = "cannot write the report " + report.string() + ": " + real.parent_path().string() +
            " is not a folder it can write in";
        return false;
    }
    // The one-file run passes an empty input_folder, which leaves this test out.
    if (!input_folder.empty() && path_within(real_path(input_folder), real)) {
        *problem = "--report " + report.string() + " is inside INPUT_DIR: write it outside the models' folder";
        return false;
    }
    return true;
}

// The cache is no input and no output of the run: inside either, its entries
// would be listed as models or mixed with the outputs.
bool check_cache_folder(const fs::path& cache, const fs::path& input, const fs::path& output, std::string* problem)
{
    const fs::path real = real_path(cache), real_input = real_path(input), real_output = real_path(output);
    // Both directions are tested for each folder. With --cache /data and OUTPUT_DIR /data/out, the
    // second test matches and the line says that the cache "holds OUTPUT_DIR".
    for (const fs::path& folder : {real_input, real_output})
        if (path_within(folder, real) || path_within(real, folder)) {
            *problem = "--cache " + cache.string() + (path_within(folder, real) ? " is inside " : " holds ") +
                (folder == real_input ? "INPUT_DIR" : "OUTPUT_DIR") + ": give the cache a folder of its own";
            return false;
        }
    return true;
}

// The report is written last, over whatever a model put there: it may not be
// a model's output, and no model's side file may take its place later.
// `option` names it in the line: --report or --report-html.
bool reserve_report(FolderRun& run, const std::string& report, std::string* problem,
    const std::string& option = "--report")
{
    // Needs run.models filled, so it comes after the listing, and it touches `written` without the
    // mutex, so it comes before the threads start.
    const fs::path real = real_path(report);
    // Only each model's main output is known at this point. Side files appear when a worker has
    // run, and claim_outputs checks those against the entry made below.
    for (size_t k : run.models)
        if (real_path(run.output / run.files[k].output_relative) == real) {
            *problem = option + " " + report + " is one of OUTPUT's own files (" + run.files[k].record.output +
                "): give it a file of its own";
            return false;
        }
    // The empty string in place of a model's path marks the entry as a report; claim_outputs
    // chooses its message by it.
    run.written.emplace(real, std::string());
    return true;
}

// --report-html, before any work: a regular file of its own, and none of
// the run's other files.
bool check_review_page(const ToolOptions& options, const fs::path& input_folder, std::string* problem)
{
    if (!check_review_page_path(options.report_html, input_folder, problem))
        return false;
    const fs::path real = real_path(options.report_html);
    // Two spellings of one path, or a link to it, count as the same file, because both sides are
    // resolved first.
    if (!options.report.empty() && real == real_path(options.report)) {
        *problem = "--report-html " + options.report_html + " is the --report file: give each a file of its own";
        return false;
    }
    return true;
}

// The --report-html part of check_one_file_options. Without the option there is nothing to check
// and it succeeds.
bool check_one_file_review_page(const ToolOptions& options, std::string* problem)
{
    if (options.report_html.empty())
        return true;
    if (!options.cache.empty()) {
        *problem = "--cache keeps model files, not pictures: leave out --report-html or --cache";
        return false;
    }
    // The empty path says that there is no INPUT_DIR to keep the page out of.
    if (!check_review_page(options, fs::path(), problem))
        return false;
    const fs::path real = real_path(options.report_html);
    if (real == real_path(options.input) || real == real_path(options.output) ||
        (!options.preview.empty() && real == real_path(options.preview))) {
        *problem = "--report-html " + options.report_html +
            " is INPUT, OUTPUT or the preview: give it a file of its own";
        return false;
    }
    return true;
}

// The folder run's page from every file's record and what its worker left
// in the work folder: its pictures and the notes it printed.
bool write_folder_review(const FolderRun& run, const RunRecord& record, std::string* problem)
{
    ReviewRun review;
    review.input = record.input;
    review.output = record.output;
    // run_folder fills record.files in the order of run.files, so k names the same file in both,
    // and it is also the name of that file's entries in the work folder.
    for (size_t k = 0; k < run.files.size() && k < record.files.size(); ++k) {
        const FolderFile& file = run.files[k];
        ReviewFile row = review_file(record.files[k]);
        // Only written models have their work folder entries read. Failed, stopped and skipped
        // files still get a row, made from their record and note alone.
        if (file.is_model && file.record.status == "written") {
            const fs::path base = run.work.path() / std::to_string(k);
            read_review_pictures(base.string() + ".json", row);
            const std::vector<std::string> notes = worker_notes(base.string() + ".out");
            row.notes.insert(row.notes.end(), notes.begin(), notes.end());
            if (file.record.cache == "hit")
                row.notes.push_back("placed from the cache, so its levels are not drawn");
        }
        if (!file.note.empty())
            row.notes.push_back(file.note);
        review.files.push_back(std::move(row));
    }
    return write_review_page(run.options->report_html, review_page_html(review), problem);
}

} // namespace

// Decides between a folder run and a one-file run. INPUT must be a folder. An OUTPUT that exists
// decides by what it is; one that does not exist decides by its name, so "lods" and "lods/" mean a
// folder run, while a name with a model file's extension does not.
bool is_folder_run(const ToolOptions& options)
{
    struct stat info {};
    if (stat(options.input.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (stat(options.output.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    // A new OUTPUT named like a model file means a folder was given as INPUT
    // by mistake: the one-file run names it as a folder.
    const fs::path output = fs::path(options.output).lexically_normal();
    // Lowercased before the lookup below, so that the case of the extension does not change the
    // kind of run.
    const std::string extension = lower(output.extension().string());
    if (output.filename().empty() || extension.empty())
        return true;
    const Assimp::Importer importer;
    std::string ignored;
    // Either test is enough to make it a file's name: an extension that can be imported, or one
    // that can be written. Only an extension unknown to both is taken as part of a folder's name.
    return !importer.IsExtensionSupported(extension) && !check_output_format(output, &ignored);
}

// Refuses options that only a folder run uses, instead of ignoring them, then checks the files the
// one-file run would write besides OUTPUT. The first problem found is the one reported.
bool check_one_file_options(const ToolOptions& options, std::string* problem)
{
    if (!options.format.empty()) {
        *problem = "--format is for folder runs (INPUT_DIR OUTPUT_DIR); for one file, OUTPUT's extension names it";
        return false;
    }
    // Zero means that the option was not given. If both were given, the line names
    // --memory-budget.
    if (options.memory_budget_mib != 0 || options.file_timeout_seconds > 0.0) {
        *problem = std::string(options.memory_budget_mib != 0 ? "--memory-budget" : "--file-timeout") +
            " is for folder runs (INPUT_DIR OUTPUT_DIR)";
        return false;
    }
    if (options.shard_count != 0) {
        *problem = "--shard is for folder runs (INPUT_DIR OUTPUT_DIR)";
        return false;
    }
    if (!options.cache.empty() && !options.preview.empty()) {
        *problem = "--cache keeps model files, not pictures: leave out --preview or --cache";
        return false;
    }
    if (!check_one_file_review_page(options, problem))
        return false;
    if (options.report.empty())
        return true;
    if (!check_report(options.report, fs::path(), problem))
        return false;
    // The report is written over what stands at its path, so sharing a path with INPUT would
    // destroy the model, and sharing one with OUTPUT or the preview would lose that result.
    const fs::path real = real_path(options.report);
    if (real == real_path(options.input) || real == real_path(options.output) ||
        (!options.preview.empty() && real == real_path(options.preview))) {
        *problem = "--report " + options.report + " is INPUT, OUTPUT or the preview: give it a file of its own";
        return false;
    }
    return true;
}

// Options and paths are checked before anything is created in OUTPUT_DIR, and setup that touches
// the shared run ends before the threads start. Returns 0 when no model failed and the reports
// were written, 128 plus the signal number after a stop, and 1 otherwise.
int run_folder(const ToolOptions& options)
{
    std::string problem;
    if (!options.preview.empty())
        return fail("--preview draws one model: it is not for folder runs");
    std::string format;
    if (!folder_format(options.format, format, &problem))
        return fail(problem);

    // A copy, so that the default timeout can be filled in. The run keeps a pointer to it, which
    // stays valid because the threads are joined before this function returns.
    ToolOptions run_options = options;
    if (run_options.file_timeout_seconds <= 0.0)
        run_options.file_timeout_seconds = kDefaultFileTimeoutSeconds;
    FolderRun run;
    run.options = &run_options;
    // Resolved, because stage_from_cache tests a model's canonical path against it; with a link
    // left in it, models could seem to lie outside.
    run.input = real_path(options.input);
    run.output = fs::absolute(options.output);
    std::error_code error;
    run.self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("cannot find this program to run it per file: " + error.message());
    std::string filter, ext_filter;
    if (!choose_filters(options.filter, options.ext_filter, &filter, &ext_filter, &problem))
        return fail(problem);
    run.filter = fs::absolute(filter);
    if (!ext_filter.empty())
        run.ext_filter = fs::absolute(ext_filter);
    if (!check_folders(run.input, run.output, &problem))
        return fail(problem);
    if (!options.report.empty() && !check_report(options.report, run.input, &problem))
        return fail(problem);
    if (!options.report_html.empty() && !check_review_page(options, run.input, &problem))
        return fail(problem);
    std::vector<fs::path> programs {run.filter};
    if (!run.ext_filter.empty())
        programs.push_back(run.ext_filter);
    // The order matters: open_cache is reached only once the folder is known to lie apart from
    // INPUT_DIR and OUTPUT_DIR.
    if (!options.cache.empty() &&
        (!check_cache_folder(options.cache, run.input, run.output, &problem) ||
            !open_cache(options.cache, programs, cache_settings_text(options), run.cache, &problem)))
        return fail(problem);

    if (!install_stop_signals(&problem))
        return fail(problem);
    // The main line below winds every stop down itself: workers ended, staging removed.
    defer_stop();
    // Makes one level only: OUTPUT_DIR's parent must exist already, or the run ends here.
    if (!fs::exists(run.output, error)) {
        fs::create_directory(run.output, error);
        if (error)
            return fail("cannot create OUTPUT_DIR " + run.output.string() + ": " + error.message());
    }
    clear_stale_staging(run.output); // left by a run that was killed
    // Proves OUTPUT_DIR writable before any work.
    if (!run.work.create(run.output / "work", &problem))
        return fail(problem);

    // A failed listing shows in `problem`, not in the returned list.
    run.files = list_folder(run.input, format, &problem);
    if (!problem.empty())
        return fail(problem);
    // Done on the whole listing, before keep_shard cuts it down, so outputs that clash across two
    // shards are still seen.
    fail_shared_outputs(run.files);
    keep_shard(run.files, options.shard_index, options.shard_count);
    for (size_t k = 0; k < run.files.size(); ++k) {
        FolderFile& file = run.files[k];
        if (!file.is_model || file.record.status == "failed")
            continue;
        // Models are kept as indexes into run.files, and workers name their files by them, so
        // run.files must not be reordered or resized from here on. Files that failed already stay
        // in run.files for the report but are never handed to a thread.
        run.models.push_back(k);
        run.progress.bytes_total += file.bytes;
    }
    run.progress.files_total = run.models.size();
    if (!options.report.empty() && !reserve_report(run, options.report, &problem))
        return fail(problem);
    if (!options.report_html.empty() && !reserve_report(run, options.report_html, &problem, "--report-html"))
        return fail(problem);
    // Asks the workers for their levels' pictures; set before any thread starts.
    if (options.report_html.empty())
        unsetenv(kReviewPicturesVariable);
    else
        setenv(kReviewPicturesVariable, "1", 1);

    // hardware_concurrency may return 0 when it cannot tell; at least one job is used then.
    const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    // The option is in MiB and the pool takes bytes: 512 becomes 512 << 20, or 536870912.
    const uint64_t budget = options.memory_budget_mib != 0 ? options.memory_budget_mib << 20 : default_memory_budget();
    if (!run.pool.start(jobs, budget, &problem))
        return fail(problem);

    const auto started = std::chrono::steady_clock::now();
    // Files settled by the listing never reach run_one, so their lines are printed here.
    for (const FolderFile& file : run.files)
        if (!file.is_model || file.record.status == "failed")
            run.print(file.is_model ? stderr : stdout,
                file.is_model ? kToolLinePrefix + file.record.path + ": failed: " + file.record.line
                              : file.record.path + ": skipped, " + file.record.line);
    // Non-blocking, so reading it cannot hold up the main line. If it cannot be made, the
    // descriptor is negative: poll passes over it, worker_thread does not write to it, and the
    // count is seen at the next tick.
    run.finished_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // No more threads than models: 8 jobs and 3 models give 3 threads. With no models one thread
    // still starts, finds nothing to do and ends the loop below by being counted.
    const size_t thread_count = std::min<size_t>(jobs, std::max<size_t>(1, run.models.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < thread_count; ++t)
        threads.emplace_back([&run] { run.worker_thread(); });
    for (;;) {
        // The stop pipe stays readable once a stop came: from then on, only wait.
        pollfd wake[2] = {{stop_fd(), POLLIN, 0}, {run.finished_fd, POLLIN, 0}};
        if (stop_signal() != 0)
            wake[0].fd = -1; // negative: poll leaves it out
        // Waits without holding the mutex, so workers can go on reporting. It wakes for a stop,
        // for a finished thread, or after the tick to redraw the progress line.
        poll(wake, 2, kTickMilliseconds);
        uint64_t finished = 0;
        if ((wake[1].revents & POLLIN) != 0 && read(run.finished_fd, &finished, sizeof(finished)) < 0) {
            // Read only to clear it; the count is the mutex's.
        }
        std::lock_guard<std::mutex> lock(run.mutex);
        // Entered once, as `stopping` stays set. From then on worker_thread takes no further
        // model, and run_one records interrupted files as stopped.
        if (stop_signal() != 0 && !run.stopping) {
            run.stopping = true;
            // Each worker ends its own filters and removes what it staged.
            for (pid_t pid : run.running)
                kill(pid, SIGTERM);
        }
        if (run.finished_threads == threads.size())
            break;
        run.progress_line.draw(run.progress);
    }
    // Joined before finished_fd is closed: a thread raises the count before it writes there, so
    // the loop can end while that write is still to come.
    for (std::thread& thread : threads)
        thread.join();
    if (run.finished_fd >= 0)
        close(run.finished_fd);
    run.progress_line.clear();

    RunRecord record;
    record.input = options.input;
    record.output = options.output;
    record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (options.shard_count != 0)
        record.shard = std::to_string(options.shard_index) + "/" + std::to_string(options.shard_count);
    size_t written = 0, skipped = 0;
    FileRecord all_written; // every written mesh, for the summary's triangles per level
    std::vector<std::string> failed;
    for (FolderFile& file : run.files) {
        // An empty status after the join means that no thread took the model, which happens only
        // when a stop came first. It must be set before the record is copied below, or the report
        // would lack it.
        if (file.is_model && file.record.status.empty()) {
            file.record.status = "stopped";
            file.record.line = "not started before the stop";
        }
        if (file.record.status == "written") {
            ++written;
            all_written.meshes.insert(all_written.meshes.end(), file.record.meshes.begin(), file.record.meshes.end());
        }
        skipped += file.record.status == "skipped";
        if (file.record.status == "failed")
            failed.push_back(file.record.path);
        record.files.push_back(file.record);
    }
    // Written after a stop or failures too, so the report shows how far the run came.
    const bool report_written = options.report.empty() || write_run_report(options.report, record, &problem);
    // Kept apart from `problem`, so that if both writes fail, each line printed below has its own
    // reason.
    std::string page_problem;
    const bool page_written = options.report_html.empty() || write_folder_review(run, record, &page_problem);

    // What was not skipped is a model: written, failed and stopped ones all count, within this
    // shard if there is one.
    const size_t model_count = run.files.size() - skipped;
    uint64_t before = 0, after = 0;
    size_t short_meshes = 0;
    const std::string counts = triangle_counts(all_written, &before, &after, &short_meshes);
    size_t hits = 0;
    for (const FolderFile& file : run.files)
        hits += file.record.cache == "hit";
    const std::string from_cache = options.cache.empty() ? "" : ", " + std::to_string(hits) + " from the cache";
    const std::string shard = record.shard.empty() ? "" : " (shard " + record.shard + ")";
    std::printf("total%s: %zu of %zu model files written%s, %zu failed, %zu other files skipped; %s in %.1f s "
                "(%.2f files a second)\n",
        shard.c_str(), written, model_count, from_cache.c_str(), failed.size(), skipped, counts.c_str(),
        record.seconds, record.seconds > 0.0 ? double(model_count) / record.seconds : 0.0);
    std::fflush(stdout);
    if (!report_written)
        fail(problem);
    if (!page_written)
        fail(page_problem);
    // Comes before the test for failed files, so a stopped run returns the signal's status even if
    // some models failed too.
    if (stop_signal() != 0) {
        fail(std::string("stopped by ") + stop_signal_name(stop_signal()) +
            "; files not finished were not written, and their workers and filters were ended");
        // The shell's convention for a signal's end: SIGINT, 2, gives 130. run_one takes 128 off a
        // worker's status to recognise the same thing.
        return 128 + stop_signal();
    }
    if (!failed.empty()) {
        std::string names;
        for (const std::string& name : failed)
            names += (names.empty() ? "" : ", ") + name;
        // Names each failed model again, since their own lines may be far up in a long run's
        // output.
        return fail(std::to_string(failed.size()) + " of " + std::to_string(model_count) + " model files failed: " +
            names);
    }
    return report_written && page_written ? 0 : 1;
}

} // namespace qova
