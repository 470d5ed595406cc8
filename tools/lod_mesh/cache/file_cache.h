// A one-file run's use of --cache: its key once the model is read, a stored
// entry placed through the run's own staging, a finished run stored.
#pragma once

#include "cache/model_cache.h"
#include "common/files.h"
#include "output/output_files.h"
#include "report/run_report.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qova {

struct FileCacheUse {
    const CacheSettings* cache = nullptr;
    std::string lookup, key;
    std::vector<std::string> side_names;
};

// The file's keys from its bytes and the side files its route read; false
// with *problem set when one of those cannot be read again.
bool file_cache_key(const CacheSettings& cache, const InputFile& input, const std::vector<std::filesystem::path>& read,
    const std::filesystem::path& output, FileCacheUse& use, std::string* problem);

// A stored entry copied into `staging` and moved into place as a fresh run's
// files are. True when the run was served, with *status its exit status (its
// line printed, its report written); false when there is no usable entry (a
// damaged one is removed), with nothing left in staging.
bool serve_file_from_cache(const FileCacheUse& use, StagingFolder& staging, const std::filesystem::path& input,
    const std::vector<std::filesystem::path>& read, const std::string& report, int* status);

// Stores what the run staged (before it is moved) under the file's keys. A
// failure is said in a note; the run stands.
void store_file_in_cache(const FileCacheUse& use, const StagingFolder& staging, const std::string& last,
    const std::vector<MeshRecord>& meshes);

} // namespace qova
