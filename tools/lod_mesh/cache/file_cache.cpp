/*
 * Ties a run over a single input to the cache of finished outputs. The key step fills a
 * FileCacheUse, which serving and storing both read, so it has to succeed before either is called.
 * Serving copies an entry into the staging folder, checks it there and moves it into place
 * afterwards, so an entry that fails its checks costs a note and a normal run. Storing lists what
 * the run has staged and hands it on with the same keys.
 */
#include "cache/file_cache.h"

#include "cache/sha256.h"
#include "common/terminal_text.h"
#include "common/tool_line.h"

#include <cstdio>
#include <system_error>

#include <unistd.h>

namespace qova {

namespace fs = std::filesystem;

namespace {

// What the stored record says, as a fresh run's total line would.
std::string hit_line(const std::vector<MeshRecord>& meshes, const fs::path& output, size_t files)
{
    uint64_t before = 0;
    std::vector<uint64_t> after;
    for (const MeshRecord& mesh : meshes) {
        before += mesh.triangles;
        if (after.size() < mesh.levels.size())
            after.resize(mesh.levels.size(), 0);
        for (size_t k = 0; k < after.size(); ++k)
            after[k] += k < mesh.levels.size() ? mesh.levels[k].triangles : mesh.triangles;
    }
    std::string line = "total: " + std::to_string(before);
    for (uint64_t level : after)
        line += " -> " + std::to_string(level);
    // `files` counts the main output too: 1 adds nothing, 2 adds "and its 1 side file", 3 adds
    // "and its 2 side files".
    return line + " triangles in " + std::to_string(meshes.size()) + (meshes.size() == 1 ? " mesh" : " meshes") +
        ", from the cache; wrote " + output.string() + (files > 1 ? " and its " + std::to_string(files - 1) +
        (files == 2 ? " side file" : " side files") : std::string());
}

// --report must not be one of the files the entry places (it is written after them).
bool report_is_free(const std::string& report, const StagingFolder& staging, std::string* problem)
{
    if (report.empty())
        return true;
    std::vector<fs::path> targets;
    if (!staged_targets(staging, targets, problem))
        return false;
    std::error_code error;
    // Both sides are made absolute and have their links resolved, so another spelling of the same
    // place still matches. The weak form is used because the report may not exist yet.
    const fs::path real = fs::weakly_canonical(fs::absolute(report, error), error);
    for (const fs::path& target : targets)
        if (fs::weakly_canonical(target, error) == real) {
            *problem = "--report " + report + " is one of OUTPUT's own files: give it a file of its own";
            return false;
        }
    return true;
}

// The result of unlink is ignored: a path is listed before its copy starts, so there may be no
// file there.
void remove_placed(const std::vector<fs::path>& placed)
{
    for (const fs::path& path : placed)
        unlink(path.c_str());
}

} // namespace

bool file_cache_key(const CacheSettings& cache, const InputFile& input, const std::vector<fs::path>& read,
    const fs::path& output, FileCacheUse& use, std::string* problem)
{
    // Only the address is kept, so the CacheSettings must outlive `use`.
    use.cache = &cache;
    if (!side_file_names(input.path, read, use.side_names)) {
        *problem = "a file it reads lies outside its folder";
        return false;
    }
    Sha256 digest;
    digest.add(input.bytes.data(), input.bytes.size());
    // Just the file name of the output enters the key, so the same model written under the same
    // name to another folder can be served.
    use.lookup = cache_lookup_key(cache, digest.hex(), input.bytes.size(), output.filename().string());
    std::vector<FileDigest> side_files;
    const fs::path folder = input.path.parent_path();
    if (!digest_side_files(folder, folder, use.side_names, side_files, problem))
        return false;
    use.key = cache_entry_key(use.lookup, side_files);
    return true;
}

bool serve_file_from_cache(const FileCacheUse& use, StagingFolder& staging, const fs::path& input,
    const std::vector<fs::path>& read, const std::string& report, int* status)
{
    CacheEntry entry;
    const EntryState state = read_cache_entry(*use.cache, use.key, entry);
    if (state != EntryState::kFound) {
        if (state == EntryState::kDamaged)
            discard_cache_entry(*use.cache, use.key);
        return false;
    }
    std::vector<fs::path> placed;
    std::string problem;
    // Copies left by a failed attempt are removed, because the fresh run that follows uses the
    // same staging folder.
    if (!copy_cache_entry(entry, [&staging](const std::string& relative) { return staging.stage(relative); },
            placed, &problem)) {
        remove_placed(placed);
        discard_cache_entry(*use.cache, use.key);
        print_tool_line("note: " + problem + "; the file is made again");
        return false;
    }
    report_cache_state("hit");
    // From here on a failure ends the run: the function returns true with the failing status, and
    // the model is not made again.
    if (!report_is_free(report, staging, &problem)) {
        drop_file_report();
        *status = fail_file_run(problem);
        return true;
    }
    if (!move_into_place({{&staging, entry.last}}, input, read, &problem)) {
        *status = fail_file_run(problem);
        return true;
    }
    const fs::path output = staging.target_folder() / entry.last;
    std::printf("%s\n", printable(hit_line(entry.meshes, output, entry.files.size())).c_str());
    std::fflush(stdout);
    for (const MeshRecord& mesh : entry.meshes)
        report_mesh(mesh);
    *status = finish_file_report(true, "", &problem) ? 0 : fail_file_run(problem);
    return true;
}

void store_file_in_cache(const FileCacheUse& use, const StagingFolder& staging, const std::string& last,
    const std::vector<MeshRecord>& meshes)
{
    std::vector<StagedOutput> outputs;
    std::error_code error;
    for (fs::directory_iterator it(staging.path(), error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        // is_regular_file follows links, so a link to a file needs the second test to be passed
        // over.
        if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error))
            continue;
        outputs.push_back({staging.target_of(it->path().filename().string()).generic_string(), it->path()});
    }
    std::string problem;
    // A listing that broke off is not stored, since an entry short of some files would later be
    // served as complete.
    if (error)
        problem = "cannot list " + staging.path().string() + ": " + error.message();
    else
        store_cache_entry(*use.cache, use.lookup, use.key, use.side_names, outputs, last, meshes, &problem);
    if (!problem.empty())
        print_tool_line("note: not stored in the cache: " + problem);
}

} // namespace qova
