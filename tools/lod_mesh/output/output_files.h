// Where the tool may write, and writing so that nothing at OUTPUT or beside it
// changes unless the whole run succeeds: everything goes into a private
// staging folder beside its target, and moves into place in one step at the end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qova {

// Staging folders start with this, so a test (or a person) can tell one;
// the creating process's id follows (".qova-lod-mesh-1234-XXXXXX"), so a
// folder left by a killed run can be told from one a live run is using.
inline constexpr char kStagingPrefix[] = ".qova-lod-mesh-";

// Removes the staging folders in `folder` whose creating process is gone (a
// run that was killed). Those of live processes, and any whose creator
// cannot be told, are left alone. Best effort: nothing it meets is an error.
void clear_stale_staging(const std::filesystem::path& folder);

// Before any work: INPUT a readable file and not a folder; OUTPUT (and the
// preview, if any) in an existing folder, not a folder, device, FIFO or
// socket itself (a link to a regular file is fine: the link is replaced),
// and none of the three the same file as another (same path, symlink or hard link).
bool check_paths(const std::filesystem::path& input, const std::filesystem::path& output,
    const std::filesystem::path& preview, std::string* problem);

// A private folder beside a target, removed with all it holds when this goes.
// It holds files only, never a folder: whatever ends the run (a crash
// included) clears it with one listing. A file bound for a subfolder of the
// target folder is staged under a name of its own and remembered.
class StagingFolder {
public:
    StagingFolder() = default;
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Creates the folder beside `target`; proves the target's folder writable.
    bool create(const std::filesystem::path& target, std::string* problem);
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target_folder() const { return target_folder_; }

    // Where to write the file that goes to `relative` under the target folder.
    // A plain name is staged as itself (writers name side files after their
    // main file); one under folders gets a numbered name, the same each time
    // that file is asked for. Empty when
    // `relative` is not a plain relative path (absolute, "..", ".").
    std::filesystem::path stage(const std::filesystem::path& relative);
    // Where a staged file goes, relative to the target folder.
    std::filesystem::path target_of(const std::string& staged_name) const;

private:
    std::filesystem::path path_;
    std::filesystem::path target_folder_;
    std::vector<std::pair<std::string, std::filesystem::path>> renamed_; // staged name, relative target
};

// What a staging folder holds and where it goes; `last` (a name in it) moves
// after everything else, so the main file appears only once its side files are there.
struct StagedSet {
    const StagingFolder* folder = nullptr;
    std::string last;
};

// Moves every staged file into its target folder, sets in the order given.
// First checks that every move can happen: no target is a folder, a device,
// FIFO or socket, or in a folder that resolves outside the target folder
// (a link in it), INPUT, a
// file the input was read from (`read`: files, or folders read from as a
// whole), or the target of another move; a staged file with the very bytes
// of the file read at its target leaves that file in place. A move that fails
// midway puts back every file replaced so far. False with *problem set when
// nothing was changed.
bool move_into_place(const std::vector<StagedSet>& sets, const std::filesystem::path& input,
    const std::vector<std::filesystem::path>& read, std::string* problem);

// Where every file staged in `folder` goes (its target folder joined), in
// no particular order; false with *problem set when it cannot be listed.
bool staged_targets(const StagingFolder& folder, std::vector<std::filesystem::path>& targets, std::string* problem);

// Once the model is read: false with *problem set when the preview would
// replace one of the files it was read from.
bool check_preview_target(const std::filesystem::path& preview, const std::vector<std::filesystem::path>& read,
    std::string* problem);

// Before the preview is written into the staging folder that holds the model:
// false with *problem set when the model already wrote a file of that name
// (a texture it copies, say), which the picture would replace.
bool preview_is_free(const std::filesystem::path& staged_preview, const std::filesystem::path& preview,
    std::string* problem);

} // namespace qova
