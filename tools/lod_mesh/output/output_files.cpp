#include "output/output_files.h"

#include "common/path_within.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qova {

namespace fs = std::filesystem;

namespace {

// Inside a staging folder: what a move replaced, kept until the run is over,
// and files bound for subfolders.
constexpr char kReplacedPrefix[] = ".replaced-";
constexpr char kSubfolderFilePrefix[] = ".in-subfolder-";

bool starts_with(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Relative, and once normal, every component a name: no root, nothing
// that climbs out with "..", not the folder itself.
bool is_plain_relative(const fs::path& path)
{
    if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory())
        return false;
    const fs::path normal = path.lexically_normal();
    for (const fs::path& part : normal)
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

// Same file: the same device and inode when both exist (a symlink or hard
// link to the other counts), else the same name in the same real folder.
bool same_file(const fs::path& a, const fs::path& b)
{
    struct stat sa {}, sb {};
    const bool a_exists = stat(a.c_str(), &sa) == 0, b_exists = stat(b.c_str(), &sb) == 0;
    if (a_exists && b_exists)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_exists != b_exists)
        return false;
    std::error_code error_a, error_b;
    const fs::path real_a = fs::weakly_canonical(a.parent_path(), error_a) / a.filename();
    const fs::path real_b = fs::weakly_canonical(b.parent_path(), error_b) / b.filename();
    return !error_a && !error_b && real_a == real_b;
}

// What stands at a path that is not a regular file, for a line.
const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

bool check_readable_file(const fs::path& input, std::string* problem)
{
    struct stat info {};
    if (stat(input.c_str(), &info) != 0) {
        *problem = "cannot read " + input.string() + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno));
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *problem = "cannot read " + input.string() + ": it is a folder, not a model file";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *problem = "cannot read " + input.string() + ": not a regular file";
        return false;
    }
    const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *problem = "cannot read " + input.string() + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// Whether a move may replace what stands at `target`: nothing, a regular
// file, or a link to one (the move replaces the link). A device, a FIFO or a
// socket would become a file, and as root that may be /dev/null. False with
// *problem set to what it is.
bool replaceable(const fs::path& target, std::string* problem)
{
    struct stat info {};
    if (stat(target.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return true;
    *problem = std::string("it is ") + kind_of(info.st_mode) + ", not a regular file";
    return false;
}

bool check_writable_target(const fs::path& target, std::string* problem)
{
    if (target.filename().empty()) {
        *problem = "cannot write " + target.string() + ": it names a folder, not a file";
        return false;
    }
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        const bool missing = errno == ENOENT;
        *problem = "cannot write " + target.string() + ": " +
            (missing ? "no such folder " + folder.string() : folder.string() + " is not a folder");
        return false;
    }
    if (stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        *problem = "cannot write " + target.string() + ": it is a folder";
        return false;
    }
    if (!replaceable(target, problem)) {
        *problem = "cannot write " + target.string() + ": " + *problem;
        return false;
    }
    return true;
}

// Whether two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b)
{
    std::error_code error_a, error_b;
    if (fs::file_size(a, error_a) != fs::file_size(b, error_b) || error_a || error_b)
        return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::vector<char> block_a(1 << 16), block_b(1 << 16);
    while (in_a && in_b) {
        in_a.read(block_a.data(), std::streamsize(block_a.size()));
        in_b.read(block_b.data(), std::streamsize(block_b.size()));
        if (in_a.gcount() != in_b.gcount() || std::memcmp(block_a.data(), block_b.data(), size_t(in_a.gcount())) != 0)
            return false;
    }
    return in_a.eof() && in_b.eof();
}

// Whether writing `to` would replace what the run read as `read`: that file
// itself, or, for a folder the run reads from, anything inside it.
bool replaces_read(const fs::path& to, const fs::path& read)
{
    std::error_code error;
    if (!fs::is_directory(read, error))
        return same_file(to, read);
    const fs::path folder = fs::weakly_canonical(read, error);
    if (error)
        return false;
    const fs::path real = fs::weakly_canonical(to.parent_path(), error) / to.filename();
    if (error)
        return false;
    return path_within(folder, real);
}

struct Move {
    fs::path from, to;
    fs::path replaced; // where what was at `to` went, or empty
    bool moved = false;
};

// The folders `relative` needs under `target`, outermost first, that are not
// there yet; false with *problem set when one of them is a file.
bool folders_needed(const fs::path& target, const fs::path& relative, std::vector<fs::path>& folders_to_make,
    std::string* problem)
{
    fs::path folder = target;
    for (const fs::path& part : relative.parent_path()) {
        folder /= part;
        std::error_code error;
        const fs::file_status there = fs::status(folder, error);
        if (fs::exists(there) && !fs::is_directory(there)) {
            *problem = "cannot write into " + folder.string() + ": it is not a folder";
            return false;
        }
        if (!fs::exists(there) && std::find(folders_to_make.begin(), folders_to_make.end(), folder) ==
                folders_to_make.end())
            folders_to_make.push_back(folder);
    }
    return true;
}

// Whether `to` lands inside `real_target` (the target folder, resolved) once
// the links in the folders on its way are followed: a link in OUTPUT's
// folder (tex -> /elsewhere) must not carry a write out of it. The file's
// own name may be a link; the move replaces the link, not what it names.
bool stays_inside(const fs::path& real_target, const fs::path& to, std::string* problem)
{
    std::error_code error;
    const fs::path real_folder = fs::weakly_canonical(fs::absolute(to.parent_path(), error), error);
    if (!error && path_within(real_target, real_folder))
        return true;
    *problem = error ? error.message()
                     : "its folder leads to " + real_folder.string() + ", outside " + real_target.string() +
            " (a link): nothing is written outside OUTPUT's folder";
    return false;
}

// Every file staged in the set's folder, `last` after the others. A one-file
// run stages files only; a folder run's staging for one model holds what
// that model's run moved into it, folders included, and those are made at
// the target too.
bool plan_set(const StagedSet& set, const fs::path& input, const std::vector<fs::path>& read,
    std::vector<fs::path>& folders_to_make, std::vector<Move>& moves, std::string* problem)
{
    const fs::path& staging = set.folder->path();
    const fs::path& target = set.folder->target_folder();
    std::error_code real_error;
    const fs::path real_target = fs::weakly_canonical(fs::absolute(target, real_error), real_error);
    if (real_error) {
        *problem = "cannot write in " + target.string() + ": " + real_error.message();
        return false;
    }
    std::vector<Move> files;
    Move last;
    bool has_last = false;
    std::error_code error;
    fs::recursive_directory_iterator it(staging, error), end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path inside = it->path().lexically_relative(staging);
        const bool top = !inside.has_parent_path();
        const std::string name = it->path().filename().string();
        if (top && starts_with(name, kReplacedPrefix))
            continue;
        std::error_code kind_error;
        if (it->is_directory(kind_error) && !it->is_symlink(kind_error))
            continue; // made at the target as the files in it need
        if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error)) {
            *problem = "cannot move " + it->path().string() + " into place: only files are staged";
            return false;
        }
        const fs::path relative = top ? set.folder->target_of(name) : inside;
        const fs::path to = target / relative;
        if (!folders_needed(target, relative, folders_to_make, problem))
            return false;
        std::error_code status_error;
        if (fs::is_directory(fs::status(to, status_error))) {
            *problem = "cannot write " + to.string() + ": it is a folder";
            return false;
        }
        if (!replaceable(to, problem)) {
            *problem = "cannot write " + to.string() + ": " + *problem;
            return false;
        }
        if (same_file(to, input)) {
            *problem = "cannot write " + to.string() + ": it is INPUT";
            return false;
        }
        bool unchanged = false;
        for (const fs::path& file : read) {
            if (!replaces_read(to, file))
                continue;
            // A texture copied onto the very file it came from leaves that
            // file as it is; anything else would replace what the input reads.
            if (fs::is_regular_file(to, status_error) && same_bytes(it->path(), to)) {
                unchanged = true;
                break;
            }
            *problem = fs::is_directory(file, kind_error)
                ? "cannot write " + to.string() + ": it lies inside " + file.string() + ", which the models are read from"
                : "cannot write " + to.string() + ": it is a file INPUT reads; write OUTPUT to another folder or under "
                  "another name";
            return false;
        }
        if (unchanged)
            continue;
        if (!stays_inside(real_target, to, problem)) {
            *problem = "cannot write " + to.string() + ": " + *problem;
            return false;
        }
        for (const Move& other : moves)
            if (other.to == to || same_file(other.to, to)) {
                *problem = "cannot write " + to.string() + " twice: the picture and the model would both go there";
                return false;
            }
        Move move {it->path(), to, {}, false};
        if (relative == set.last) {
            last = move;
            has_last = true;
        } else {
            files.push_back(move);
        }
    }
    if (error) {
        *problem = "cannot read " + staging.string() + ": " + error.message();
        return false;
    }
    // The same order on every run, whatever order the folder lists.
    std::sort(files.begin(), files.end(), [](const Move& a, const Move& b) { return a.to < b.to; });
    moves.insert(moves.end(), files.begin(), files.end());
    if (has_last)
        moves.push_back(last);
    return true;
}

// Puts back what the moves so far changed; returns what could not be put back.
std::string undo(std::vector<Move>& moves, const std::vector<fs::path>& made_folders)
{
    std::string left;
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        std::error_code error;
        if (move->moved)
            fs::rename(move->to, move->from, error);
        if (!error && !move->replaced.empty())
            fs::rename(move->replaced, move->to, error);
        if (error)
            left += (left.empty() ? "" : ", ") + move->to.string();
    }
    for (auto folder = made_folders.rbegin(); folder != made_folders.rend(); ++folder) {
        std::error_code ignored;
        fs::remove(*folder, ignored);
    }
    return left;
}

} // namespace

bool check_paths(const fs::path& input, const fs::path& output, const fs::path& preview, std::string* problem)
{
    if (!check_readable_file(input, problem) || !check_writable_target(output, problem))
        return false;
    if (same_file(output, input)) {
        *problem = "OUTPUT " + output.string() + " is INPUT: write the LOD to another file";
        return false;
    }
    if (preview.empty())
        return true;
    if (!check_writable_target(preview, problem))
        return false;
    if (same_file(preview, output)) {
        *problem = "--preview " + preview.string() + " is OUTPUT: give the picture a file of its own";
        return false;
    }
    if (same_file(preview, input)) {
        *problem = "--preview " + preview.string() + " is INPUT: give the picture a file of its own";
        return false;
    }
    return true;
}

StagingFolder::~StagingFolder()
{
    std::error_code ignored;
    if (!path_.empty())
        fs::remove_all(path_, ignored);
}

namespace {

// The id of the process that made a staging folder named `name`; 0 when the
// name does not carry one.
pid_t staging_owner(const std::string& name)
{
    const size_t prefix = std::strlen(kStagingPrefix);
    if (name.compare(0, prefix, kStagingPrefix) != 0)
        return 0;
    const size_t dash = name.find('-', prefix);
    if (dash == std::string::npos || dash == prefix || dash - prefix > 9)
        return 0;
    pid_t pid = 0;
    for (size_t k = prefix; k < dash; ++k) {
        if (name[k] < '0' || name[k] > '9')
            return 0;
        pid = pid * 10 + (name[k] - '0');
    }
    return pid;
}

} // namespace

void clear_stale_staging(const fs::path& folder)
{
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        const pid_t owner = staging_owner(it->path().filename().string());
        // kill(owner, 0) failing with ESRCH: no such process. EPERM means one lives.
        if (owner > 0 && !it->is_symlink(status_error) && it->is_directory(status_error) && kill(owner, 0) != 0 &&
            errno == ESRCH)
            stale.push_back(it->path());
    }
    for (const fs::path& path : stale)
        fs::remove_all(path, error);
}

bool StagingFolder::create(const fs::path& target, std::string* problem)
{
    target_folder_ = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string pattern =
        (target_folder_ / (std::string(kStagingPrefix) + std::to_string(getpid()) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        *problem = "cannot write in " + target_folder_.string() + ": " + std::strerror(errno);
        return false;
    }
    path_ = pattern;
    return true;
}

fs::path StagingFolder::stage(const fs::path& relative)
{
    if (!is_plain_relative(relative))
        return fs::path();
    const fs::path normal = relative.lexically_normal();
    if (!normal.has_parent_path())
        return path_ / normal;
    // Written again (the same texture for each level of a split chain): the same staged file.
    for (const auto& [name, target] : renamed_)
        if (target == normal)
            return path_ / name;
    const std::string name = kSubfolderFilePrefix + std::to_string(renamed_.size()) + "-" +
        relative.filename().string();
    renamed_.emplace_back(name, normal);
    return path_ / name;
}

fs::path StagingFolder::target_of(const std::string& staged_name) const
{
    for (const auto& [name, relative] : renamed_)
        if (name == staged_name)
            return relative;
    return staged_name;
}

bool move_into_place(const std::vector<StagedSet>& sets, const fs::path& input, const std::vector<fs::path>& read,
    std::string* problem)
{
    std::vector<fs::path> folders_to_make;
    std::vector<Move> moves;
    for (const StagedSet& set : sets)
        if (!plan_set(set, input, read, folders_to_make, moves, problem))
            return false;

    std::vector<fs::path> made_folders;
    auto fail = [&](const std::string& what) {
        const std::string left = undo(moves, made_folders);
        *problem = what + (left.empty() ? "; nothing was changed" : "; could not put back " + left);
        return false;
    };
    for (const fs::path& folder : folders_to_make) {
        std::error_code error;
        fs::create_directory(folder, error);
        if (error)
            return fail("cannot create " + folder.string() + ": " + error.message());
        made_folders.push_back(folder);
    }
    size_t replaced_count = 0;
    for (Move& move : moves) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(move.to, error))) {
            // Kept inside the staging folder the file came from, which sits on the target's file system.
            const fs::path keep =
                move.from.parent_path() / (kReplacedPrefix + std::to_string(replaced_count++));
            fs::rename(move.to, keep, error);
            if (error)
                return fail("cannot replace " + move.to.string() + ": " + error.message());
            move.replaced = keep;
        }
        fs::rename(move.from, move.to, error);
        if (error)
            return fail("cannot move " + move.to.filename().string() + " into " + move.to.parent_path().string() + ": " +
                error.message());
        move.moved = true;
    }
    return true;
}

bool staged_targets(const StagingFolder& folder, std::vector<fs::path>& targets, std::string* problem)
{
    std::error_code error;
    fs::recursive_directory_iterator it(folder.path(), error), end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path inside = it->path().lexically_relative(folder.path());
        const bool top = !inside.has_parent_path();
        const std::string name = it->path().filename().string();
        std::error_code kind_error;
        if ((top && starts_with(name, kReplacedPrefix)) || (it->is_directory(kind_error) && !it->is_symlink(kind_error)))
            continue;
        targets.push_back(folder.target_folder() / (top ? folder.target_of(name) : inside));
    }
    if (error) {
        *problem = "cannot read " + folder.path().string() + ": " + error.message();
        return false;
    }
    return true;
}

bool check_preview_target(const fs::path& preview, const std::vector<fs::path>& read, std::string* problem)
{
    for (const fs::path& file : read)
        if (same_file(preview, file)) {
            *problem = "--preview " + preview.string() + " is a file INPUT reads (" + file.filename().string() +
                "): give the picture a file of its own";
            return false;
        }
    return true;
}

bool preview_is_free(const fs::path& staged_preview, const fs::path& preview, std::string* problem)
{
    std::error_code error;
    if (!fs::exists(fs::symlink_status(staged_preview, error)))
        return true;
    *problem = "--preview " + preview.string() + " is one of OUTPUT's own files: give the picture a file of its own";
    return false;
}

} // namespace qova
