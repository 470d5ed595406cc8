#include "folder/folder_run.h"

#include "common/tool_line.h"

#include "gltf/gltf_model.h"
#include "route/model_route.h"
#include "filters/filter_pool.h"
#include "filters/filter_runs.h"
#include "output/output_files.h"
#include "common/path_within.h"
#include "report/progress_line.h"
#include "report/run_report.h"
#include "output/stop_signals.h"

#include <assimp/BaseImporter.h>
#include <assimp/Importer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qova {

namespace fs = std::filesystem;

namespace {

// The worker's descriptor for its pool connection.
constexpr int kWorkerPoolFd = 3;
// How often the main line looks for a stop and redraws the progress line.
constexpr int kTickMilliseconds = 200;
// A worker past --file-timeout gets this long to end its filters.
constexpr double kEndGraceSeconds = 5.0;
constexpr int kWaitPollMicroseconds = 20000;

int fail(const std::string& line)
{
    print_tool_line(line);
    return 1;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

fs::path real_path(const fs::path& path)
{
    std::error_code error;
    const fs::path real = fs::weakly_canonical(fs::absolute(path, error), error);
    return error ? fs::absolute(path, error) : real;
}

// Some of assimp's extensions (.xml, .txt, .bin) are shared with files that
// are no models: its readers look at the file's first bytes, as its import
// does, and a file none of them claims is no model.
bool assimp_reader_claims(const Assimp::Importer& importer, const fs::path& path)
{
    for (size_t k = 0; k < importer.GetImporterCount(); ++k) {
        const Assimp::BaseImporter* reader = importer.GetImporter(k);
        if (reader != nullptr && reader->CanRead(path.string(), importer.GetIOHandler(), false))
            return true;
    }
    return false;
}

// One entry found under INPUT_DIR.
struct FolderFile {
    fs::path relative;        // under INPUT_DIR
    fs::path output_relative; // under OUTPUT_DIR
    uint64_t bytes = 0;
    FileRecord record;
    bool is_model = false;
};

// Lists every file under `input`, models first to be run, in path order.
// Links to files inside `input` count as those files; links to folders are
// not followed (what they lead to inside `input` is walked where it is).
std::vector<FolderFile> list_folder(const fs::path& input, const std::string& format, std::string* problem)
{
    const Assimp::Importer importer;
    std::vector<FolderFile> files;
    auto skip = [&](const fs::path& path, const std::string& why) {
        FolderFile file;
        file.relative = path.lexically_relative(input);
        file.record.path = file.relative.string();
        file.record.status = "skipped";
        file.record.line = why;
        files.push_back(file);
    };
    std::vector<fs::path> folders {input};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator it(folder, error), end;
        if (error && folder == input) {
            *problem = "cannot read " + input.string() + ": " + error.message();
            return {};
        }
        // A subfolder that cannot be read is named, and the rest goes on.
        if (error) {
            skip(folder, "a folder that cannot be read: " + error.message());
            continue;
        }
        for (; !error && it != end; it.increment(error)) {
            std::error_code status_error;
            const bool link = it->is_symlink(status_error);
            if (!link && it->is_directory(status_error)) {
                folders.push_back(it->path());
                continue;
            }
            FolderFile file;
            file.relative = it->path().lexically_relative(input);
            file.record.path = file.relative.string();
            if (link) {
                std::error_code link_error;
                const fs::path target = fs::canonical(it->path(), link_error);
                if (link_error)
                    file.record.line = "a link that leads nowhere";
                else if (!path_within(input, target))
                    file.record.line = "a link that leads out of INPUT_DIR, not followed";
                else if (fs::is_directory(target, link_error))
                    file.record.line = "a link to a folder, not followed (the folder is walked where it is)";
            }
            if (file.record.line.empty() && !it->is_regular_file(status_error))
                file.record.line = "not a regular file";
            const std::string extension = lower(file.relative.extension().string());
            const bool gltf = has_gltf_extension(file.relative);
            if (file.record.line.empty() && !gltf && (extension.empty() || !importer.IsExtensionSupported(extension)))
                file.record.line = "not a model file assimp or the glTF reader takes";
            // A file it cannot open goes on to its worker, whose line says why.
            if (file.record.line.empty() && !gltf && access(it->path().c_str(), R_OK) == 0 &&
                !assimp_reader_claims(importer, it->path()))
                file.record.line = "no model: none of assimp's readers takes what it holds";
            if (!file.record.line.empty()) {
                file.record.status = "skipped";
            } else {
                file.is_model = true;
                file.bytes = it->file_size(status_error);
                file.output_relative = file.relative;
                if (!format.empty())
                    file.output_relative.replace_extension("." + format);
                file.record.output = file.output_relative.string();
            }
            files.push_back(file);
        }
        if (error)
            skip(folder, "a folder that could not be read to its end: " + error.message());
    }
    std::sort(files.begin(), files.end(),
        [](const FolderFile& a, const FolderFile& b) { return a.relative < b.relative; });
    return files;
}

// The last line a worker wrote on standard error, without the tool's prefix.
std::string last_line(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t start = text.rfind('\n');
    if (start != std::string::npos)
        text.erase(0, start + 1);
    if (text.compare(0, std::strlen(kToolLinePrefix), kToolLinePrefix) == 0)
        text.erase(0, std::strlen(kToolLinePrefix));
    return text;
}

std::string signal_text(int signal)
{
    const char* name = sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

std::string triangle_counts(const FileRecord& record, uint64_t* before, uint64_t* after, size_t* short_meshes)
{
    *before = *after = 0;
    *short_meshes = 0;
    std::vector<uint64_t> levels;
    for (const MeshRecord& mesh : record.meshes) {
        *before += mesh.triangles;
        bool reached = true;
        if (levels.size() < mesh.levels.size())
            levels.resize(mesh.levels.size(), 0);
        for (size_t k = 0; k < levels.size(); ++k)
            levels[k] += k < mesh.levels.size() ? mesh.levels[k].triangles : mesh.triangles;
        for (const LevelRecord& level : mesh.levels)
            reached = reached && level.reached;
        *short_meshes += reached ? 0 : 1;
    }
    if (levels.empty())
        levels.push_back(*before);
    *after = levels.back();
    std::string text = std::to_string(*before) + " ->";
    for (size_t k = 0; k < levels.size(); ++k)
        text += (k == 0 ? " " : ", ") + std::to_string(levels[k]);
    return text + " triangles";
}

// Everything the workers share with the main line.
struct FolderRun {
    const ToolOptions* options = nullptr;
    fs::path input, output, self, filter;
    std::vector<FolderFile> files;
    std::vector<size_t> models; // indices into files
    FilterPoolServer pool;
    StagingFolder work; // the workers' records and streams

    std::mutex mutex; // guards everything below, and the lines
    size_t next_model = 0;
    std::set<pid_t> running; // not yet reaped
    bool stopping = false;
    size_t finished_threads = 0;
    Progress progress;
    ProgressLine progress_line;

    void print(FILE* stream, const std::string& line)
    {
        progress_line.clear();
        std::fprintf(stream, "%s\n", line.c_str());
        std::fflush(stream);
        progress_line.draw(progress);
    }

    // Starts the worker for one file; returns its pid, or -1 with *problem set.
    pid_t spawn(size_t k, const fs::path& staged_output, int pool_fd, std::string* problem)
    {
        const std::string base = (work.path() / std::to_string(k)).string();
        std::vector<std::string> arguments;
        arguments.push_back(self.string());
        arguments.insert(arguments.end(), options->per_file_arguments.begin(), options->per_file_arguments.end());
        // Ours last, so that they win over any the user gave.
        for (const std::string& argument : {std::string("--report"), base + ".json", std::string("--filter"),
                 filter.string(), std::string("--"), (input / files[k].relative).string(), staged_output.string()})
            arguments.push_back(argument);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        std::vector<std::string> environment;
        const std::string prefix = std::string(kFilterPoolFdVariable) + "=";
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
                environment.push_back(*entry);
        environment.push_back(prefix + std::to_string(kWorkerPoolFd));
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // Open standard streams whatever this process was given; the worker's
        // lines go to files, read once it has ended.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (base + ".out").c_str(),
            O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (base + ".err").c_str(),
            O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, pool_fd, kWorkerPoolFd);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        pid_t pid = -1;
        // Under the lock, so that a stop sees every worker that was started.
        std::lock_guard<std::mutex> lock(mutex);
        const int error = stopping ? ECANCELED
                                   : posix_spawn(&pid, self.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            *problem = error == ECANCELED ? "stopped before it started" : "cannot start its worker: " +
                    std::string(std::strerror(error));
            return -1;
        }
        running.insert(pid);
        return pid;
    }

    // Waits for the worker, ending it past the file's time limit (SIGTERM, so
    // that it ends its own filters; SIGKILL if it has not gone a while later).
    // Its pid is not let go before it leaves `running`, so a stop never
    // signals a pid that was reused.
    int wait_for(pid_t pid, bool* timed_out)
    {
        const double limit = options->file_timeout_seconds;
        const auto started = std::chrono::steady_clock::now();
        bool ended = false, killed = false;
        for (;;) {
            siginfo_t info {};
            const int flags = WEXITED | WNOWAIT | (limit > 0.0 ? WNOHANG : 0);
            const int result = waitid(P_PID, id_t(pid), &info, flags);
            if ((result == 0 && info.si_pid == pid) || (result != 0 && errno != EINTR))
                break;
            if (limit <= 0.0 || result != 0)
                continue;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (!ended && seconds >= limit) {
                kill(pid, SIGTERM);
                ended = *timed_out = true;
            } else if (ended && !killed && seconds >= limit + kEndGraceSeconds) {
                kill(pid, SIGKILL);
                killed = true;
            }
            usleep(kWaitPollMicroseconds);
        }
        std::lock_guard<std::mutex> lock(mutex);
        running.erase(pid);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    void run_one(size_t k)
    {
        FolderFile& file = files[k];
        FileRecord& record = file.record;
        const auto started = std::chrono::steady_clock::now();
        std::string problem;
        const bool writable = check_output_format(file.output_relative, &problem);

        // The worker writes into a staging folder of its own inside OUTPUT_DIR;
        // only a worker that succeeded has its files moved into place.
        StagingFolder staging;
        pid_t pid = -1;
        int pool_fd = -1;
        if (!writable) {
            record.line = "cannot write '" + file.output_relative.extension().string() +
                "' files: pass --format EXT (such as glb or fbx) to write them as another format";
        } else if (staging.create(output / "file", &problem)) {
            std::error_code error;
            fs::create_directories((staging.path() / file.output_relative).parent_path(), error);
            if (error)
                problem = "cannot make a folder in " + staging.path().string() + ": " + error.message();
            else if ((pool_fd = pool.connect_worker(&problem)) >= 0)
                pid = spawn(k, staging.path() / file.output_relative, pool_fd, &problem);
            if (pool_fd >= 0)
                close(pool_fd);
            if (pid < 0)
                record.line = problem;
        } else {
            record.line = problem;
        }

        if (pid >= 0) {
            bool timed_out = false;
            const int status = wait_for(pid, &timed_out);
            const std::string base = (work.path() / std::to_string(k)).string();
            bool was_stopped = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                was_stopped = stopping;
            }
            char limit[32];
            std::snprintf(limit, sizeof(limit), "%g", options->file_timeout_seconds);
            if (timed_out && !was_stopped) {
                record.line = std::string("did not finish within ") + limit + " s (--file-timeout) and was ended";
            } else if (WIFSIGNALED(status)) {
                record.line = (was_stopped ? "stopped: its worker was ended by " : "crashed: its worker was ended by ") +
                    signal_text(WTERMSIG(status));
                record.status = was_stopped ? "stopped" : "failed";
            } else if (was_stopped && (WEXITSTATUS(status) == 128 + SIGINT || WEXITSTATUS(status) == 128 + SIGTERM)) {
                // Ours to stop; a worker someone else stopped has failed, with its own line.
                record.line = "stopped before it was written";
                record.status = "stopped";
            } else if (WEXITSTATUS(status) != 0) {
                record.line = last_line(base + ".err");
                if (record.line.empty())
                    record.line = "its worker ended with status " + std::to_string(WEXITSTATUS(status)) +
                        " and no message";
            } else {
                FileRecord worker;
                if (!read_file_record(base + ".json", worker, &problem) || worker.status != "written") {
                    record.line = problem.empty() ? "its worker's record says it was not written" : problem;
                } else {
                    record.meshes = worker.meshes;
                    const std::vector<StagedSet> sets {{&staging, file.output_relative.string()}};
                    // Each worker kept its writes off what its model read; here
                    // nothing may land in INPUT_DIR, through a link or otherwise.
                    if (!move_into_place(sets, input / file.relative, {input}, &problem))
                        record.line = problem;
                    else
                        record.status = "written";
                }
            }
        }
        if (record.status.empty())
            record.status = "failed";
        record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        uint64_t before = 0, after = 0;
        size_t short_meshes = 0;
        std::lock_guard<std::mutex> lock(mutex);
        ++progress.files_done;
        progress.bytes_done += file.bytes;
        if (record.status == "written") {
            const std::string counts = triangle_counts(record, &before, &after, &short_meshes);
            progress.triangles_in += before;
            progress.triangles_out += after;
            char seconds[32];
            std::snprintf(seconds, sizeof(seconds), ", %.2f s", record.seconds);
            std::string line = record.path + (record.output != record.path ? " -> " + record.output : "") + ": " +
                std::to_string(record.meshes.size()) + (record.meshes.size() == 1 ? " mesh, " : " meshes, ") +
                counts + seconds;
            if (short_meshes != 0)
                line += "; " + std::to_string(short_meshes) + (short_meshes == 1 ? " mesh" : " meshes") +
                    " stopped short of the ratio";
            print(stdout, line);
        } else {
            print(stderr, std::string(kToolLinePrefix) + record.path + ": " +
                    (record.status == "stopped" ? "" : "failed: ") + record.line);
        }
    }

    void worker_thread()
    {
        for (;;) {
            size_t k = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping || next_model >= models.size())
                    break;
                k = models[next_model++];
            }
            run_one(k);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++finished_threads;
    }
};

uint64_t default_memory_budget()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return uint64_t(4) << 30;
    // Half: the importers, exporters and the rest of the machine need the other.
    return uint64_t(pages) * uint64_t(page_size) / 2;
}

bool check_folders(const fs::path& input, const fs::path& output, std::string* problem)
{
    struct stat info {};
    if (stat(output.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        *problem = "OUTPUT_DIR " + output.string() + " is not a folder: a folder run writes into a folder";
        return false;
    }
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

bool check_report(const fs::path& report, const fs::path& input_folder, std::string* problem)
{
    const fs::path real = real_path(report);
    struct stat info {};
    if (stat(real.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        *problem = "cannot write the report " + report.string() + ": it is a folder";
        return false;
    }
    if (stat(real.parent_path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(real.parent_path().c_str(), W_OK) != 0) {
        *problem = "cannot write the report " + report.string() + ": " + real.parent_path().string() +
            " is not a folder it can write in";
        return false;
    }
    if (!input_folder.empty() && path_within(real_path(input_folder), real)) {
        *problem = "--report " + report.string() + " is inside INPUT_DIR: write it outside the models' folder";
        return false;
    }
    return true;
}

} // namespace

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
    const std::string extension = lower(output.extension().string());
    if (output.filename().empty() || extension.empty())
        return true;
    const Assimp::Importer importer;
    std::string ignored;
    return !importer.IsExtensionSupported(extension) && !check_output_format(output, &ignored);
}

bool check_one_file_options(const ToolOptions& options, std::string* problem)
{
    if (!options.format.empty()) {
        *problem = "--format is for folder runs (INPUT_DIR OUTPUT_DIR); for one file, OUTPUT's extension names it";
        return false;
    }
    if (options.memory_budget_mib != 0 || options.file_timeout_seconds > 0.0) {
        *problem = std::string(options.memory_budget_mib != 0 ? "--memory-budget" : "--file-timeout") +
            " is for folder runs (INPUT_DIR OUTPUT_DIR)";
        return false;
    }
    if (options.report.empty())
        return true;
    if (!check_report(options.report, fs::path(), problem))
        return false;
    const fs::path real = real_path(options.report);
    if (real == real_path(options.input) || real == real_path(options.output) ||
        (!options.preview.empty() && real == real_path(options.preview))) {
        *problem = "--report " + options.report + " is INPUT, OUTPUT or the preview: give it a file of its own";
        return false;
    }
    return true;
}

int run_folder(const ToolOptions& options)
{
    std::string problem;
    if (!options.preview.empty())
        return fail("--preview draws one model: it is not for folder runs");
    std::string format = lower(options.format);
    if (!format.empty() && format[0] == '.')
        format.erase(0, 1);
    std::string ignored;
    if (!format.empty() && !check_output_format("x." + format, &ignored))
        return fail("--format " + options.format + ": assimp cannot write that format (try glb, gltf, fbx, obj, dae)");

    FolderRun run;
    run.options = &options;
    run.input = real_path(options.input);
    run.output = fs::absolute(options.output);
    std::error_code error;
    run.self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("cannot find this program to run it per file: " + error.message());
    const std::string filter = options.filter.empty() ? find_filter() : options.filter;
    if (filter.empty())
        return fail("cannot find qova-character-lod beside this tool or on PATH: pass --filter PATH");
    if (!is_executable_file(filter))
        return fail("cannot run " + filter + ": not an executable file");
    run.filter = fs::absolute(filter);
    if (!check_folders(run.input, run.output, &problem))
        return fail(problem);
    if (!options.report.empty() && !check_report(options.report, run.input, &problem))
        return fail(problem);

    if (!install_stop_signals(&problem))
        return fail(problem);
    // The main line below winds every stop down itself: workers ended, staging removed.
    defer_stop();
    if (!fs::exists(run.output, error)) {
        fs::create_directory(run.output, error);
        if (error)
            return fail("cannot create OUTPUT_DIR " + run.output.string() + ": " + error.message());
    }
    // Proves OUTPUT_DIR writable before any work.
    if (!run.work.create(run.output / "work", &problem))
        return fail(problem);

    run.files = list_folder(run.input, format, &problem);
    if (!problem.empty())
        return fail(problem);
    // Two models that would be written to the same place: the first in path order keeps it.
    std::map<fs::path, size_t> claimed;
    for (size_t k = 0; k < run.files.size(); ++k) {
        FolderFile& file = run.files[k];
        if (!file.is_model)
            continue;
        const auto taken = claimed.emplace(file.output_relative, k);
        if (!taken.second) {
            file.record.status = "failed";
            file.record.line = "its output " + file.record.output + " is also " +
                run.files[taken.first->second].record.path + "'s: one of the two must be renamed";
            continue;
        }
        run.models.push_back(k);
        run.progress.bytes_total += file.bytes;
    }
    run.progress.files_total = run.models.size();

    const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    const uint64_t budget = options.memory_budget_mib != 0 ? options.memory_budget_mib << 20 : default_memory_budget();
    if (!run.pool.start(jobs, budget, &problem))
        return fail(problem);

    const auto started = std::chrono::steady_clock::now();
    for (const FolderFile& file : run.files)
        if (!file.is_model || file.record.status == "failed")
            run.print(file.is_model ? stderr : stdout,
                file.is_model ? kToolLinePrefix + file.record.path + ": failed: " + file.record.line
                              : file.record.path + ": skipped, " + file.record.line);
    const size_t thread_count = std::min<size_t>(jobs, std::max<size_t>(1, run.models.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < thread_count; ++t)
        threads.emplace_back([&run] { run.worker_thread(); });
    for (;;) {
        // The stop pipe stays readable once a stop came: from then on, only wait.
        pollfd stop = {stop_fd(), POLLIN, 0};
        poll(&stop, stop_signal() != 0 ? 0 : 1, kTickMilliseconds);
        std::lock_guard<std::mutex> lock(run.mutex);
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
    for (std::thread& thread : threads)
        thread.join();
    run.progress_line.clear();

    RunRecord record;
    record.input = options.input;
    record.output = options.output;
    record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t written = 0, skipped = 0;
    FileRecord all_written; // every written mesh, for the summary's triangles per level
    std::vector<std::string> failed;
    for (FolderFile& file : run.files) {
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
    const bool report_written = options.report.empty() || write_run_report(options.report, record, &problem);

    const size_t model_count = run.files.size() - skipped;
    uint64_t before = 0, after = 0;
    size_t short_meshes = 0;
    const std::string counts = triangle_counts(all_written, &before, &after, &short_meshes);
    std::printf("total: %zu of %zu model files written, %zu failed, %zu other files skipped; %s in %.1f s "
                "(%.2f files a second)\n",
        written, model_count, failed.size(), skipped, counts.c_str(), record.seconds,
        record.seconds > 0.0 ? double(model_count) / record.seconds : 0.0);
    std::fflush(stdout);
    if (!report_written)
        fail(problem);
    if (stop_signal() != 0) {
        fail(std::string("stopped by ") + (stop_signal() == SIGINT ? "SIGINT" : "SIGTERM") +
            "; files not finished were not written, and their workers and filters were ended");
        return 128 + stop_signal();
    }
    if (!failed.empty()) {
        std::string names;
        for (const std::string& name : failed)
            names += (names.empty() ? "" : ", ") + name;
        return fail(std::to_string(failed.size()) + " of " + std::to_string(model_count) + " model files failed: " +
            names);
    }
    return report_written ? 0 : 1;
}

} // namespace qova
