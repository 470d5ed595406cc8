// Listing INPUT_DIR: which files are models, where each is written, and
// why the rest are skipped.
#include "folder/folder_internal.h"
#include "folder/folder_run.h"

#include "common/path_within.h"
#include "common/tool_line.h"
#include "gltf/gltf_model.h"
#include "output/output_files.h"
#include "route/model_route.h"

#include <assimp/BaseImporter.h>
#include <assimp/Importer.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <system_error>

#include <unistd.h>

namespace qova {

namespace folder_internal {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

namespace {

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

// Files of animation alone (MD5's clips and camera paths, motion capture):
// assimp reads them as scenes, but they hold no mesh to reduce. The MD5
// reader takes its clips beside the .md5mesh it is given.
bool is_animation_only(const std::string& extension)
{
    return extension == ".md5anim" || extension == ".md5camera" || extension == ".bvh";
}

} // namespace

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
            // This tool's staging (a run writing into INPUT_DIR, or killed there) holds no models.
            if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0)
                continue;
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
            if (file.record.line.empty() && is_animation_only(extension))
                file.record.line = "animation only, not a model";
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
                std::string ignored;
                if (!format.empty()) {
                    file.output_relative.replace_extension("." + format);
                } else if (!check_output_format(file.output_relative, &ignored)) {
                    // A model assimp reads but cannot write (MD5, MD3, IQM, ASE, ...).
                    file.output_relative.replace_extension(".glb");
                    file.note = "written as .glb, since assimp cannot write '" + extension + "' files; --format names another";
                }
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

namespace {

// What a folder run decides before any worker starts: two models bound for
// one output, and models whose format assimp cannot write, fail; the rest
// are left to be run.
void settle_before_run(std::vector<FolderFile>& files)
{
    fail_shared_outputs(files);
    for (FolderFile& file : files) {
        std::string ignored;
        if (file.is_model && file.record.status.empty() && !check_output_format(file.output_relative, &ignored)) {
            file.record.status = "failed";
            file.record.line = unwritable_format_line(file.output_relative);
        }
    }
}

} // namespace

bool folder_format(const std::string& given, std::string& format, std::string* problem)
{
    format = lower(given);
    if (!format.empty() && format[0] == '.')
        format.erase(0, 1);
    std::string ignored;
    if (format.empty() || check_output_format("x." + format, &ignored))
        return true;
    *problem = "--format " + given + ": assimp cannot write that format (try glb, gltf, fbx, obj, dae)";
    return false;
}

void fail_shared_outputs(std::vector<FolderFile>& files)
{
    std::map<fs::path, size_t> claimed;
    for (size_t k = 0; k < files.size(); ++k) {
        FolderFile& file = files[k];
        if (!file.is_model)
            continue;
        const auto taken = claimed.emplace(file.output_relative, k);
        if (!taken.second) {
            file.record.status = "failed";
            file.record.line = "its output " + file.record.output + " is also " +
                files[taken.first->second].record.path + "'s: one of the two must be renamed";
        }
    }
}

uint64_t shard_hash(const fs::path& relative)
{
    constexpr uint64_t kFnvOffset = 14695981039346656037ull, kFnvPrime = 1099511628211ull;
    uint64_t hash = kFnvOffset;
    for (unsigned char c : relative.generic_string()) {
        hash ^= c;
        hash *= kFnvPrime;
    }
    return hash;
}

void keep_shard(std::vector<FolderFile>& files, unsigned index, unsigned count)
{
    if (count == 0)
        return;
    files.erase(std::remove_if(files.begin(), files.end(),
                    [&](const FolderFile& file) { return shard_hash(file.relative) % count != index - 1; }),
        files.end());
}

std::string unwritable_format_line(const fs::path& output_relative)
{
    return "cannot write '" + output_relative.extension().string() +
        "' files: pass --format EXT (such as glb or fbx) to write them as another format";
}

} // namespace folder_internal

using namespace folder_internal;

int list_folder_run(const ToolOptions& options)
{
    std::string problem, format;
    if (!folder_format(options.format, format, &problem)) {
        print_tool_line(problem);
        return 1;
    }
    std::error_code error;
    const fs::path input = fs::canonical(options.input, error);
    if (error) {
        print_tool_line("cannot read " + options.input + ": " + error.message());
        return 1;
    }
    problem.clear();
    std::vector<FolderFile> files = list_folder(input, format, &problem);
    if (!problem.empty()) {
        print_tool_line(problem);
        return 1;
    }
    settle_before_run(files);
    keep_shard(files, options.shard_index, options.shard_count);
    RunRecord listing;
    listing.input = options.input;
    listing.output = options.output;
    if (options.shard_count != 0)
        listing.shard = std::to_string(options.shard_index) + "/" + std::to_string(options.shard_count);
    for (FolderFile& file : files) {
        if (file.is_model && file.record.status.empty())
            file.record.status = "listed";
        const std::string& status = file.record.status;
        const std::string line = status == "listed"
            ? file.record.path + ": listed, to " + file.record.output + (file.note.empty() ? "" : " (" + file.note + ")")
            : file.record.path + ": " + status + ", " + file.record.line;
        if (std::printf("%s\n", line.c_str()) < 0) {
            print_tool_line("cannot write the listing to standard output");
            return 1;
        }
        listing.files.push_back(file.record);
    }
    if (std::fflush(stdout) != 0) {
        print_tool_line("cannot write the listing to standard output");
        return 1;
    }
    if (!options.report.empty() && !write_run_report(options.report, listing, &problem)) {
        print_tool_line(problem);
        return 1;
    }
    return 0;
}

} // namespace qova
