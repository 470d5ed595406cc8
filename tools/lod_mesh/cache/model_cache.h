// --cache DIR: a content-addressed store of finished files, shared by runs
// on one or several machines.
//
// A file's key is a SHA-256 over every byte its model reads (the file and
// each side file), the options that change the output, the output's file
// name (a glTF names its .bin after it) and the build (this program's and
// its filter's own digests). Two layers:
//   DIR/ab/<lookup>.read   the side files the model read, by name: the lookup
//                          key covers everything but their bytes, so a folder
//                          run can find an entry without opening the model
//   DIR/cd/<key>/          the entry: `manifest` (each stored file's size and
//                          digest, the model file's name, a digest of the
//                          manifest itself), `record` (the file's report
//                          record) and the outputs as 0, 1, 2, ...
// Entries and lists appear by one rename of a finished, synced temporary in
// DIR, so a reader never meets half of one and concurrent writers need no
// lock: a rename that loses to an identical entry leaves that one. Nothing
// read back is trusted: sizes are bounded, names are plain relative paths,
// and every byte is checked against the manifest as it is copied.
#pragma once

#include "report/run_report.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qova {

struct ToolOptions;

struct CacheSettings {
    std::filesystem::path folder; // absolute
    std::string build;            // digest of the programs that make the output
    std::string settings;         // the options that change the output, normalized
};

// The options that change what a file's run writes, as one line: paths,
// --jobs, --cache, --report, time limits and folder-run options are not in
// it (--format shows in the output's name).
std::string cache_settings_text(const ToolOptions& options);

// --cache DIR made ready: the folder made if missing and checked writable,
// the build's digest taken from this program and `programs` (its filters).
bool open_cache(const std::string& folder, const std::vector<std::filesystem::path>& programs,
    const std::string& settings, CacheSettings& cache, std::string* problem);

struct FileDigest {
    std::string name; // relative to the model's folder, '/' between folders
    std::string sha256;
    uint64_t size = 0;
};

// The key before the side files are known, from the model file's digest.
std::string cache_lookup_key(const CacheSettings& cache, const std::string& input_sha256, uint64_t input_size,
    const std::string& output_name);
// The entry's key: the lookup key and every side file's digest.
std::string cache_entry_key(const std::string& lookup, const std::vector<FileDigest>& side_files);

// Whether `name` is a plain relative path an entry may hold: no "..", ".",
// empty or absolute part, no control character, not too long.
bool is_cache_name(const std::string& name);

// The side files among `read` (the input excluded), named relative to the
// input's folder; false when one lies outside it.
bool side_file_names(const std::filesystem::path& input, const std::vector<std::filesystem::path>& read,
    std::vector<std::string>& names);
// Each named file under `folder` hashed, followed through links only while
// they stay inside `within`; false with *problem set when one cannot be read.
bool digest_side_files(const std::filesystem::path& folder, const std::filesystem::path& within,
    const std::vector<std::string>& names, std::vector<FileDigest>& digests, std::string* problem);

// The side files the last store under `lookup` read; false when none is
// known or the list is unusable.
bool read_side_list(const CacheSettings& cache, const std::string& lookup, std::vector<std::string>& names);

struct StoredFile {
    std::string relative; // under the model file's folder
    uint64_t size = 0;
    std::string sha256;
};

struct CacheEntry {
    std::filesystem::path folder;
    std::vector<StoredFile> files;
    std::string last; // the model file, placed after its side files
    std::vector<MeshRecord> meshes;
};

enum class EntryState { kFound, kAbsent, kDamaged };

// The entry's manifest and record, checked (the outputs are checked as they
// are copied).
EntryState read_cache_entry(const CacheSettings& cache, const std::string& key, CacheEntry& entry);

// Copies each stored file to where `place` says (an empty path: it may not
// be written), checking its size and digest; false with *problem set when
// one does not match or cannot be copied. `placed` gets every file made,
// for the caller to remove when it fails.
bool copy_cache_entry(const CacheEntry& entry,
    const std::function<std::filesystem::path(const std::string& relative)>& place,
    std::vector<std::filesystem::path>& placed, std::string* problem);

// Moves a damaged entry out of the way and removes it, so the run that redoes
// the file can store its own. Best effort.
void discard_cache_entry(const CacheSettings& cache, const std::string& key);

struct StagedOutput {
    std::string relative; // under the model file's folder
    std::filesystem::path path;
};

// Stores a finished file's outputs and record under `key`, and its side
// files' names under `lookup`; false with *problem set when it could not
// (the run itself stands).
bool store_cache_entry(const CacheSettings& cache, const std::string& lookup, const std::string& key,
    const std::vector<std::string>& side_names, const std::vector<StagedOutput>& outputs, const std::string& last,
    const std::vector<MeshRecord>& meshes, std::string* problem);

} // namespace qova
