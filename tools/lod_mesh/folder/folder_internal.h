// What the folder room's files share: the files found under INPUT_DIR and
// the run its worker threads and main line share. Not for other rooms.
#pragma once

#include "cache/model_cache.h"
#include "filters/filter_pool.h"
#include "output/output_files.h"
#include "report/progress_line.h"
#include "report/run_report.h"
#include "run/command_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qova {

namespace folder_internal {

namespace fs = std::filesystem;

// One entry found under INPUT_DIR.
struct FolderFile {
    fs::path relative;        // under INPUT_DIR
    fs::path output_relative; // under OUTPUT_DIR
    uint64_t bytes = 0;
    FileRecord record;
    bool is_model = false;
    std::string note; // said beside its line, such as why it is written as another format
};

// `text` in lower case, for file extensions and --format.
std::string lower(std::string text);

// Every file under `input` with its record's path: a model has its output
// path (its extension --format's, when given) and no status yet, anything
// else is "skipped" with the reason. Empty with *problem set when `input`
// itself cannot be read.
std::vector<FolderFile> list_folder(const fs::path& input, const std::string& format, std::string* problem);

// --format as the listing takes it: lower case, without a leading dot; false
// with *problem set when assimp cannot write it.
bool folder_format(const std::string& given, std::string& format, std::string* problem);

// Two models bound for one output: the first in path order keeps it, the
// others fail, before any worker starts.
void fail_shared_outputs(std::vector<FolderFile>& files);

// --shard K/N: only the entries whose path's hash falls to share K of N
// stay (kept, a listing's skipped files too, so N shards' reports together
// are one run's). Count 0 keeps everything.
void keep_shard(std::vector<FolderFile>& files, unsigned index, unsigned count);
// FNV-1a (64 bits) over the path's bytes, '/' between folders: the same on every machine.
uint64_t shard_hash(const fs::path& relative);

// GLIBC_TUNABLES for the worker of a model file under 16 MiB, from this
// process's (null: none): glibc is asked to back the worker's large
// allocations with transparent huge pages.
// Without it, faulting in fresh buffers 4 KiB at a time (assimp's OBJ reader
// alone zeroes 32 MiB a read) was a third of a folder run's CPU. The user's
// own tunables are kept, and one of theirs that sets glibc.malloc.hugetlb wins.
std::string worker_tunables(const char* inherited);

// The failure line of a model whose output format no route writes.
std::string unwritable_format_line(const fs::path& output_relative);

// The record's triangles as the lines show them ("1200 -> 600, 300
// triangles"): *before in all, *after at the last level, and *short_meshes
// the meshes that stopped short of a level's ratio.
std::string triangle_counts(const FileRecord& record, uint64_t* before, uint64_t* after, size_t* short_meshes);

// Everything the workers share with the main line.
struct FolderRun {
    const ToolOptions* options = nullptr;
    fs::path input, output, self, filter;
    fs::path ext_filter; // empty: the workers run every request with `filter`
    std::vector<FolderFile> files;
    std::vector<size_t> models; // indices into files
    FilterPoolServer pool;
    StagingFolder work; // the workers' records and streams
    CacheSettings cache; // with --cache

    std::mutex mutex; // guards everything below, and the lines
    size_t next_model = 0;
    std::set<pid_t> running; // not yet reaped
    // Every file the run has moved into place, resolved, with the model that
    // wrote it (empty: the run's --report), so two models' side files
    // (hero 1.gltf and hero_1.gltf both writing hero_1.bin) never replace each other.
    std::map<fs::path, std::string> written;
    bool stopping = false;
    size_t finished_threads = 0;
    int finished_fd = -1; // an eventfd each worker thread signals as it ends, so the main line wakes at once
    Progress progress;
    ProgressLine progress_line;

    // A line above the progress line, which is drawn again below it.
    void print(FILE* stream, const std::string& line);
    // Starts the worker for one file; returns its pid, or -1 with *problem set.
    pid_t spawn(size_t k, const fs::path& staged_output, int pool_fd, std::string* problem);
    // Waits for the worker to end, within --file-timeout; returns its wait status.
    int wait_for(pid_t pid, bool* timed_out);
    // One model file through its worker, to its record, its outputs and its line.
    void run_one(size_t k);
    // With --cache: model k's stored outputs copied into `staging` where its
    // worker would have left them, and its record's meshes taken; false when
    // there is no usable entry (a damaged one removed), nothing left staged.
    bool stage_from_cache(size_t k, const StagingFolder& staging, FileRecord& record);
    // Model k's staged outputs claimed and moved into place: its record
    // "written", or its line set to why not.
    void place_outputs(size_t k, const StagingFolder& staging, FileRecord& record, std::string* problem);
    // Claims every file staged for model k in `written`; false with *problem
    // set, and nothing claimed, when another model of the run (or the report)
    // already has one of them.
    bool claim_outputs(size_t k, const StagingFolder& staging, std::vector<fs::path>& claimed, std::string* problem);
    void release_outputs(const std::vector<fs::path>& claimed);
    // Runs the next model until none is left or the run stops.
    void worker_thread();
};

} // namespace folder_internal

} // namespace qova
