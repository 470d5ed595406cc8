// qova-lod-mesh: a model file in, the same model with reduced levels of
// detail of every triangle mesh out, and a before/after picture if asked;
// or every model of a folder, each in a worker process of its own.
//
// main reads the command line, makes the checks that come before any work,
// reads the model through its route and hands it to the pipeline (run/).
#include "cache/file_cache.h"
#include "common/files.h"
#include "common/tool_line.h"
#include "filters/filter_pool.h"
#include "filters/filter_runs.h"
#include "folder/folder_run.h"
#include "output/output_files.h"
#include "output/stop_signals.h"
#include "report/run_report.h"
#include "route/model_route.h"
#include "run/chain_options.h"
#include "run/command_line.h"
#include "run/file_pipeline.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <malloc.h>

namespace {

namespace fs = std::filesystem;
using qova::fail_file_run;

// A chain's levels are large buffers that each come and go once: mapped on
// their own from this size up, they go back to the system when freed. (The
// allocator's default threshold grows after the first such free, and then
// keeps them in the heap: a chain's peak grew with its levels.) A run of one
// level keeps the default, for its buffers reused from the heap spare it the
// page faults of fresh mappings (docs/performance.md has the figures).
constexpr int kOwnMappingBytes = 128 * 1024;

fs::path absolute_path(const std::string& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return error ? fs::path(path) : absolute;
}

bool same_folder(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return fs::equivalent(a, b, error);
}

} // namespace

int main(int argc, char** argv)
{
    // Past a file-size limit a write fails with EFBIG, which the run reports
    // as one line, instead of the signal ending the tool without one.
    signal(SIGXFSZ, SIG_IGN);
    qova::ToolOptions options;
    std::string problem;
    switch (qova::parse_command_line(argc, argv, options, &problem)) {
    case qova::CommandLine::kHelp:
        std::fputs(qova::kToolUsage, stdout);
        return 0;
    case qova::CommandLine::kWrong:
        return fail_file_run(problem);
    case qova::CommandLine::kRun:
        break;
    }
    if (options.lods.size() > 1)
        mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    if (qova::is_folder_run(options))
        return options.list_only ? qova::list_folder_run(options) : qova::run_folder(options);
    if (options.list_only)
        return fail_file_run("--list is for folder runs (INPUT_DIR OUTPUT_DIR)");
    if (!qova::check_one_file_options(options, &problem))
        return fail_file_run(problem);
    // Set when a folder run started this process for one of its files.
    qova::FilterPoolClient* pool = qova::filter_pool_from_environment(&problem);
    if (!problem.empty())
        return fail_file_run(problem);
    std::string filter, ext_filter;
    if (!qova::choose_filters(options.filter, options.ext_filter, &filter, &ext_filter, &problem))
        return fail_file_run(problem);

    const fs::path input = absolute_path(options.input), output = absolute_path(options.output);
    const fs::path preview = options.preview.empty() ? fs::path() : absolute_path(options.preview);
    if (!qova::check_paths(input, output, preview, &problem) ||
        !qova::check_chain_paths(options, input, output, preview, &problem))
        return fail_file_run(problem);
    if (!options.report.empty())
        qova::begin_file_report(options.report, options.input, options.output);
    // The input is read once; every later step works from these bytes.
    qova::InputFile input_file;
    // A folder run's worker reads nothing outside the run's INPUT_DIR.
    const char* input_dir = std::getenv(qova::kInputDirVariable);
    const bool input_read = qova::read_input_file(input, input_file, &problem,
        input_dir != nullptr && *input_dir != '\0' ? fs::path(input_dir) : fs::path());
    if (!qova::check_output_format(output, &problem))
        return fail_file_run(problem);

    if (!qova::install_stop_signals(&problem))
        return fail_file_run(problem);
    // Until the pipeline winds a stop down itself, a stop ends the run at once,
    // and its report comes from these: set before anything is staged, so a
    // stop that finds a staging folder also finds its report.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        qova::report_when_stopped(signal, options.report,
            qova::stopped_file_report_pieces(qova::immediate_stop_line(signal)));
    // Staging first: an output folder we cannot write in is found before any work.
    qova::StagingFolder staging, preview_staging;
    const bool preview_apart = !preview.empty() && !same_folder(preview.parent_path(), output.parent_path());
    {
        const qova::StopSignalsHeld held; // no stop between making a folder and naming it for removal
        if (!staging.create(output, &problem) || (preview_apart && !preview_staging.create(preview, &problem)))
            return fail_file_run(problem);
        qova::remove_when_stopped({staging.path().string(), preview_staging.path().string()});
    }
    if (!input_read)
        return fail_file_run("cannot import " + options.input + ": " + problem);
    // The reader finds the parts on the run's threads, as the later steps work
    // on them; a folder run's worker on one (the others have other files).
    input_file.threads = qova::file_run_threads(options, pool != nullptr);
    std::unique_ptr<qova::ModelRoute> model = qova::open_model(input_file, output, &problem);
    if (!model)
        return fail_file_run("cannot import " + options.input + ": " + problem);
    if (!preview.empty() && !qova::check_preview_target(preview, model->files_read(), &problem))
        return fail_file_run(problem);
    // --cache: keyed by every file the route read; an entry found is this run's output.
    qova::CacheSettings cache;
    qova::FileCacheUse cache_use;
    if (!options.cache.empty()) {
        std::vector<fs::path> programs {filter};
        if (!ext_filter.empty())
            programs.push_back(ext_filter);
        if (!qova::open_cache(options.cache, programs, qova::cache_settings_text(options), cache, &problem))
            return fail_file_run(problem);
        qova::report_cache_state("miss");
        int status = 0;
        if (!qova::file_cache_key(cache, input_file, model->files_read(), output, cache_use, &problem)) {
            qova::print_tool_line("note: not cached: " + problem);
            qova::report_cache_state("off");
        } else if (qova::serve_file_from_cache(cache_use, staging, input, model->files_read(), options.report,
                       &status)) {
            return status;
        }
    }
    std::vector<unsigned char>().swap(input_file.bytes); // the readers keep what they need
    std::vector<std::string> notes;
    std::vector<qova::MeshPart> parts = model->parts(&notes);
    if (parts.empty())
        return fail_file_run(options.input + " has no triangles" + (notes.empty() ? "" : ": " + notes.front()));

    // From here on a stop signal is only recorded; the run winds down in the
    // pipeline, its filters ended and its staging removed.
    qova::defer_stop();
    qova::FileJob job;
    job.options = &options;
    job.run_settings.filter = filter;
    job.run_settings.ext_filter = ext_filter;
    job.run_settings.timeout_seconds = options.timeout_seconds;
    job.run_settings.cancel_fd = qova::stop_fd();
    job.run_settings.workers = options.jobs;
    job.run_settings.pool = pool;
    job.input = input;
    job.output = output;
    job.preview = preview;
    job.staging = &staging;
    job.preview_staging = &preview_staging;
    job.preview_apart = preview_apart;
    job.model = model.get();
    job.parts = &parts;
    job.notes = &notes;
    if (!cache_use.key.empty())
        job.before_move = [&cache_use](const qova::StagingFolder& staged, const std::string& last,
                              const std::vector<qova::MeshRecord>& meshes) {
            qova::store_file_in_cache(cache_use, staged, last, meshes);
        };
    return qova::run_file_levels(job);
}
