// One model file through its worker: its staging folder and pool
// connection, what its end means, its outputs moved into place, its record
// and its line.
#include "folder/folder_internal.h"

#include "cache/sha256.h"
#include "common/path_within.h"
#include "common/tool_line.h"
#include "output/stop_signals.h"
#include "route/model_route.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qova {

namespace folder_internal {

namespace {

// How long a worker ended by a stop signal waits for the run's own stop.
constexpr int kStopWaitTicks = 25;
constexpr int kStopWaitMicroseconds = 20000;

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

// Why a worker failed: the line its record keeps as it was (names in it
// exact, for the report; printing escapes them), else its last line on
// standard error, where it printed them escaped already.
std::string failure_line(const std::string& base)
{
    FileRecord worker;
    std::string ignored;
    if (read_file_record(base + ".json", worker, &ignored) && worker.status == "failed" && !worker.line.empty())
        return worker.line;
    return last_line(base + ".err");
}

// Whether the worker's end was a stop signal's: killed by one, or its own
// stop line's status.
bool ended_by_stop_signal(int status)
{
    return WIFSIGNALED(status) ? is_stop_signal(WTERMSIG(status))
                               : WIFEXITED(status) && is_stop_signal(WEXITSTATUS(status) - 128);
}

// Whether this run was stopped, beyond what the main line has seen: a
// terminal's Ctrl-C reaches the workers too, and one may end of it before
// this process has even run its handler (the signal still pending). A worker
// ended by a stop signal therefore waits a moment for ours to show.
bool run_stop_came(bool worker_ended_by_stop)
{
    if (stop_signal() != 0)
        return true;
    for (int tick = 0; worker_ended_by_stop && tick < kStopWaitTicks; ++tick) {
        if (stop_signal() != 0 || stop_signal_pending())
            return true;
        usleep(kStopWaitMicroseconds);
    }
    return false;
}

std::string signal_text(int signal)
{
    const char* name = sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

} // namespace

void FolderRun::run_one(size_t k)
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
        record.line = unwritable_format_line(file.output_relative);
    } else if (staging.create(output / "file", &problem)) {
        std::error_code error;
        fs::create_directories((staging.path() / file.output_relative).parent_path(), error);
        if (!cache.folder.empty())
            record.cache = "miss";
        if (error)
            problem = "cannot make a folder in " + staging.path().string() + ": " + error.message();
        else if (!cache.folder.empty() && stage_from_cache(k, staging, record))
            place_outputs(k, staging, record, &problem);
        else if ((pool_fd = pool.connect_worker(&problem)) >= 0)
            pid = spawn(k, staging.path() / file.output_relative, pool_fd, &problem);
        if (pool_fd >= 0)
            close(pool_fd);
        if (pid < 0 && record.cache != "hit") {
            record.line = problem;
            // A worker the stop kept from starting is stopped, not failed.
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                record.status = "stopped";
        }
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
        was_stopped = was_stopped || run_stop_came(ended_by_stop_signal(status));
        char limit[32];
        std::snprintf(limit, sizeof(limit), "%g", options->file_timeout_seconds);
        if (timed_out && !was_stopped) {
            record.line = std::string("did not finish within ") + limit + " s (--file-timeout) and was ended";
        } else if (WIFSIGNALED(status)) {
            record.line = (was_stopped ? "stopped: its worker was ended by " : "crashed: its worker was ended by ") +
                signal_text(WTERMSIG(status));
            record.status = was_stopped ? "stopped" : "failed";
        } else if (was_stopped && is_stop_signal(WEXITSTATUS(status) - 128)) {
            // Ours to stop; a worker someone else stopped has failed, with its own line.
            record.line = "stopped before it was written";
            record.status = "stopped";
        } else if (WEXITSTATUS(status) != 0) {
            record.line = failure_line(base);
            if (record.line.empty())
                record.line = "its worker ended with status " + std::to_string(WEXITSTATUS(status)) +
                    " and no message";
        } else {
            FileRecord worker;
            if (!read_file_record(base + ".json", worker, &problem) || worker.status != "written") {
                record.line = problem.empty() ? "its worker's record says it was not written" : problem;
            } else {
                record.meshes = worker.meshes;
                if (!cache.folder.empty())
                    record.cache = worker.cache.empty() ? "miss" : worker.cache;
                place_outputs(k, staging, record, &problem);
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
        if (!file.note.empty())
            line += "; " + file.note;
        if (record.cache == "hit")
            line += "; from the cache";
        print(stdout, line);
    } else {
        print(stderr, std::string(kToolLinePrefix) + record.path + ": " +
                (record.status == "stopped" ? "" : "failed: ") + record.line);
    }
}

void FolderRun::place_outputs(size_t k, const StagingFolder& staging, FileRecord& record, std::string* problem)
{
    const FolderFile& file = files[k];
    const std::vector<StagedSet> sets {{&staging, file.output_relative.string()}};
    std::vector<fs::path> claimed;
    // Each worker kept its writes off what its model read; here nothing may
    // land in INPUT_DIR, through a link or otherwise.
    if (!claim_outputs(k, staging, claimed, problem)) {
        record.line = *problem;
    } else if (!move_into_place(sets, input / file.relative, {input}, problem)) {
        release_outputs(claimed);
        record.line = *problem;
    } else {
        record.status = "written";
    }
}

bool FolderRun::stage_from_cache(size_t k, const StagingFolder& staging, FileRecord& record)
{
    const FolderFile& file = files[k];
    std::error_code error;
    const fs::path model = fs::canonical(input / file.relative, error);
    std::string sha256, problem;
    uint64_t size = 0;
    if (error || !path_within(input, model) || !sha256_file(model, true, sha256, size, &problem))
        return false; // its worker meets the same and says so
    const std::string output_name = file.output_relative.filename().string();
    const std::string lookup = cache_lookup_key(cache, sha256, size, output_name);
    std::vector<std::string> names;
    std::vector<FileDigest> digests;
    if (!read_side_list(cache, lookup, names) ||
        !digest_side_files(model.parent_path(), input, names, digests, &problem))
        return false;
    const std::string key = cache_entry_key(lookup, digests);
    CacheEntry entry;
    const EntryState state = read_cache_entry(cache, key, entry);
    if (state != EntryState::kFound) {
        if (state != EntryState::kAbsent)
            discard_cache_entry(cache, key);
        return false;
    }
    // Where the worker's own run would have moved them.
    const fs::path folder = staging.path() / file.output_relative.parent_path();
    std::vector<fs::path> placed;
    auto place = [&folder](const std::string& relative) {
        const fs::path to = folder / relative;
        std::error_code made;
        fs::create_directories(to.parent_path(), made);
        return made ? fs::path() : to;
    };
    if (!copy_cache_entry(entry, place, placed, &problem)) {
        for (const fs::path& path : placed)
            unlink(path.c_str());
        discard_cache_entry(cache, key);
        std::lock_guard<std::mutex> lock(mutex);
        print(stderr, std::string(kToolLinePrefix) + record.path + ": note: " + problem + "; the file is made again");
        return false;
    }
    record.meshes = entry.meshes;
    record.cache = "hit";
    return true;
}

bool FolderRun::claim_outputs(size_t k, const StagingFolder& staging, std::vector<fs::path>& claimed,
    std::string* problem)
{
    std::vector<fs::path> targets;
    if (!staged_targets(staging, targets, problem))
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    for (const fs::path& target : targets) {
        std::error_code error;
        const fs::path real = fs::weakly_canonical(target, error);
        const auto other = written.find(error ? target : real);
        if (other == written.end())
            continue;
        *problem = "cannot write " + target.string() + ": " +
            (other->second.empty() ? "it is the run's --report file"
                                   : "another model of this run wrote it (" + other->second + ")");
        return false;
    }
    for (const fs::path& target : targets) {
        std::error_code error;
        const fs::path real = fs::weakly_canonical(target, error);
        if (written.emplace(error ? target : real, files[k].record.path).second)
            claimed.push_back(error ? target : real);
    }
    return true;
}

void FolderRun::release_outputs(const std::vector<fs::path>& claimed)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const fs::path& target : claimed)
        written.erase(target);
}

void FolderRun::worker_thread()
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
    const uint64_t one = 1;
    if (finished_fd >= 0 && write(finished_fd, &one, sizeof(one)) < 0) {
        // The main line still sees the count at its next tick.
    }
}

} // namespace folder_internal

} // namespace qova
