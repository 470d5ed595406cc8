/*
 * Keeps finished outputs on disk under digests, so that a later run with the same programs,
 * settings and files can copy them. open_cache comes first, because the build digest and settings
 * it fills in are part of each key. The lookup key covers the input and names a list of side
 * files; the entry key adds the digests of those files, so a caller holding just the input can
 * read the list, digest what it names and reach the entry. Entries and lists are put together
 * under temporary names in the cache folder and renamed into place, which lets several runs share
 * it without a lock. Readers check digests before they use what they find.
 */
#include "cache/model_cache.h"

#include "cache/sha256.h"
#include "common/files.h"
#include "common/path_within.h"
#include "run/chain_options.h"
#include "run/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qova {

namespace fs = std::filesystem;

namespace {

// Part of both the build digest and the lookup key, so changing this text puts existing entries
// out of reach.
constexpr char kKeyVersion[] = "qova-lod-mesh cache key 1";
constexpr char kManifestHeader[] = "qova-lod-mesh cache entry 1";
constexpr char kSideListHeader[] = "qova-lod-mesh cache reads 1";
constexpr char kManifestName[] = "manifest";
constexpr char kRecordName[] = "record";
constexpr char kSideListSuffix[] = ".read";
// Key folders have two hex digits as their name, so a temporary name can't clash with one.
constexpr char kTemporaryPrefix[] = ".tmp-";
// What an entry may hold, read back: anything beyond is no entry of ours.
constexpr uint64_t kMaxManifestBytes = 4 << 20;
constexpr uint64_t kMaxRecordBytes = 64 << 20;
// The cast comes before the shift because 64 << 30 does not fit in a 32-bit int.
constexpr uint64_t kMaxStoredFileBytes = uint64_t(64) << 30;
constexpr size_t kMaxStoredFiles = 100000;
constexpr size_t kMaxNameBytes = 4096;
constexpr size_t kCopyBytes = 1 << 16;

// Seventeen significant digits tell any two different doubles apart, so settings that differ in
// the last bit get different keys. 0.1 becomes "0.10000000000000001".
std::string number_text(double value)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%.17g", value);
    return text;
}

// {0.5, 0.25} becomes "0.5,0.25", and an empty list becomes an empty text.
std::string list_text(const std::vector<double>& values)
{
    std::string text;
    for (double value : values)
        text += (text.empty() ? "" : ",") + number_text(value);
    return text;
}

// Entries are spread over subfolders by the first two characters of the key: "ab12..." lives in
// "ab/ab12...".
fs::path fan_out(const CacheSettings& cache, const std::string& key)
{
    return cache.folder / key.substr(0, 2);
}

// Syncing the folder makes a rename inside it last through a crash. close stands on the left of &&
// so that it runs even when the sync failed.
bool sync_folder(const fs::path& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

// A file of ours read whole, no link followed, at most `limit` bytes.
bool read_bounded(const fs::path& path, uint64_t limit, std::string& text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info {};
    // The checks use the open descriptor, so they hold for the very file that is read, even if the
    // path is replaced meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > limit) {
        close(fd);
        return false;
    }
    text.assign(size_t(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A file that shrank since fstat ends the loop early, and the length test at the end then
        // refuses it.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    return done == text.size();
}

// A text of lines ending in "sum <digest of what came before>": the lines
// before it when the digest matches.
bool checked_lines(const std::string& text, const char* header, std::vector<std::string>& lines)
{
    // The last "sum " is the one that counts, so a stored name containing those letters does no
    // harm. It must also start a line.
    const size_t sum_at = text.rfind("sum ");
    if (sum_at == std::string::npos || (sum_at != 0 && text[sum_at - 1] != '\n'))
        return false;
    const std::string body = text.substr(0, sum_at);
    // The comparison runs to the end of the text, so a missing final newline or anything after the
    // digest fails.
    if (text.compare(sum_at, std::string::npos, "sum " + sha256_hex(body) + "\n") != 0)
        return false;
    std::istringstream stream(body);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    // The header stays in `lines` as element 0, which is why callers start reading at index 1 or
    // later.
    return !lines.empty() && lines.front() == header;
}

// `body` must end with a newline, because checked_lines accepts the sum only at the start of a
// line.
std::string with_sum(const std::string& body)
{
    return body + "sum " + sha256_hex(body) + "\n";
}

// Takes decimal digits only: an empty text, a sign or a space is refused. `value` may have been
// changed even when the result is false.
bool parse_count(const std::string& text, uint64_t limit, uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return value <= limit;
}

// "size digest name" as the manifest writes them; the name may hold spaces.
bool parse_stored(const std::string& rest, uint64_t limit, StoredFile& file, bool with_name)
{
    // For "12 <64 hex digits> a b.bin", `first` is 2, the digest fills positions 3 to 66, the
    // second space is at 67 and the name "a b.bin" runs from 68 to the end.
    const size_t first = rest.find(' ');
    if (first == std::string::npos || !parse_count(rest.substr(0, first), limit, file.size))
        return false;
    file.sha256 = rest.substr(first + 1, 64);
    if (!is_sha256_hex(file.sha256))
        return false;
    // The record line carries no name, so the text has to stop right after the digest.
    if (!with_name)
        return rest.size() == first + 1 + 64;
    // The extra 2 stands for the space and at least one character of name.
    if (rest.size() < first + 1 + 64 + 2 || rest[first + 1 + 64] != ' ')
        return false;
    file.relative = rest.substr(first + 1 + 64 + 1);
    return is_cache_name(file.relative);
}

// Copies `from` to a new `to`, digesting what it copies; synced when `sync`.
bool copy_digesting(const fs::path& from, const fs::path& to, uint64_t limit, bool sync, std::string& sha256,
    uint64_t& size, std::string* problem)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        *problem = "cannot read " + from.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > limit) {
        *problem = from.string() + " is not a regular file of a size the cache holds";
        close(in);
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        *problem = "cannot write " + to.string() + ": " + std::strerror(errno);
        close(in);
        return false;
    }
    Sha256 digest;
    std::vector<unsigned char> buffer(kCopyBytes);
    size = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *problem = "cannot read " + from.string() + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        int error = 0;
        if (!write_fully(out, buffer.data(), size_t(n), &error)) {
            *problem = "cannot write " + to.string() + ": " + std::strerror(error);
            ok = false;
            break;
        }
        // The digest is taken from the buffer just written, so it describes the copy even if the
        // source changes during the loop.
        digest.add(buffer.data(), size_t(n));
        size += uint64_t(n);
        // The size was checked at opening, but the source may grow while it is read, so the limit
        // is applied again to the bytes copied.
        if (size > limit) {
            *problem = from.string() + " grew past what the cache holds";
            ok = false;
            break;
        }
    }
    close(in);
    if (ok && sync && fsync(out) != 0) {
        *problem = "cannot write " + to.string() + ": " + std::strerror(errno);
        ok = false;
    }
    // A write error may show up only at close. `ok` is tested so that an earlier message is not
    // overwritten.
    if (close(out) != 0 && ok) {
        *problem = "cannot write " + to.string() + ": " + std::strerror(errno);
        ok = false;
    }
    // Set after a failure too, when it covers only part of the file, so callers must look at the
    // result first.
    sha256 = digest.hex();
    return ok;
}

bool write_synced(const fs::path& path, const std::string& text, std::string* problem)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    int error = 0;
    // write_fully reports its failure through `error`, while open and fsync leave theirs in errno.
    // The message takes errno when there is no descriptor or `error` is still 0.
    if (fd < 0 || !write_fully(fd, text.data(), text.size(), &error) || fsync(fd) != 0) {
        *problem = "cannot write " + path.string() + ": " + std::strerror(fd < 0 || error == 0 ? errno : error);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (close(fd) != 0) {
        *problem = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// A private temporary folder in DIR, where an entry is put together.
bool make_temporary(const CacheSettings& cache, fs::path& folder, std::string* problem)
{
    // The folder is made inside the cache folder so that the later rename stays on one file
    // system. mkdtemp replaces the X's in the buffer itself, hence the non-const string.
    std::string name = (cache.folder / (kTemporaryPrefix + std::to_string(getpid()) + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) {
        *problem = "cannot make a folder in the cache " + cache.folder.string() + ": " + std::strerror(errno);
        return false;
    }
    folder = name;
    return true;
}

bool make_fan_out(const fs::path& folder, std::string* problem)
{
    // An existing folder is no failure: another key with the same first two characters, or another
    // run, may have made it.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        *problem = "cannot make " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The record file: a one-file report, read back with the report's own checks.
bool write_record(const fs::path& path, const std::vector<MeshRecord>& meshes, std::string* problem)
{
    RunRecord run;
    FileRecord file;
    // read_cache_entry accepts a record with this status and no other.
    file.status = "written";
    file.meshes = meshes;
    run.files.push_back(file);
    return write_run_report(path, run, problem);
}

bool store_side_list(const CacheSettings& cache, const std::string& lookup, const std::vector<std::string>& names,
    std::string* problem)
{
    std::string body = std::string(kSideListHeader) + "\n";
    for (const std::string& name : names)
        body += "file " + name + "\n";
    const fs::path folder = fan_out(cache, lookup);
    if (!make_fan_out(folder, problem))
        return false;
    std::string temporary = (cache.folder / (kTemporaryPrefix + std::to_string(getpid()) + "-XXXXXX")).string();
    // mkstemp is used to reserve a unique name; write_synced then opens that file again by path
    // and fills it.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *problem = "cannot write in the cache " + cache.folder.string() + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    if (!write_synced(temporary, with_sum(body), problem) ||
        rename(temporary.c_str(), (folder / (lookup + kSideListSuffix)).c_str()) != 0) {
        // write_synced sets a message when it fails, so an empty one here means the rename failed
        // and errno is its reason. This needs `problem` to be empty on entry.
        if (problem->empty())
            *problem = "cannot write in the cache " + folder.string() + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    sync_folder(folder);
    return true;
}

} // namespace

std::string cache_settings_text(const ToolOptions& options)
{
    // An option that changes the output has to appear in this text, or a run could be served files
    // made with another value. The last three switches add text only when on, so a run without
    // them has the same key as if they were not listed.
    return "ratio=" + number_text(options.ratio) + " target-error=" + number_text(options.target_error) +
        " normal-weight=" + number_text(options.normal_weight) + " uv-weight=" + number_text(options.uv_weight) +
        " pose-weight=" + number_text(options.pose_weight) +
        " options=" + std::to_string(options.options) + " lods=" + list_text(options.lods) +
        " screen-coverage=" + list_text(options.screen_coverage) + " split=" + (options.split ? "1" : "0") +
        " quality=" + (options.quality ? "1" : "0") + " ignore-skeleton=" + (options.ignore_skeleton ? "1" : "0") + lod_budget_key(options) +
        skin_reduction_key(options)
        + std::string(options.keep_morphs ? " keep-morphs=1" : "")
        + std::string(options.drop_vanishing ? " drop-vanishing=1" : "")
        + std::string(options.parts_apart ? " parts-apart=1" : "");
}

bool open_cache(const std::string& folder, const std::vector<fs::path>& programs, const std::string& settings,
    CacheSettings& cache, std::string* problem)
{
    std::error_code error;
    cache.folder = fs::absolute(folder, error);
    if (!error)
        fs::create_directories(cache.folder, error);
    struct stat info {};
    // Making and renaming things in a folder takes both write and search permission, so both are
    // asked for before any work is done.
    if (error || stat(cache.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(cache.folder.c_str(), W_OK | X_OK) != 0) {
        *problem = "--cache " + folder + ": " +
            (error ? error.message() : std::string("not a folder this run can write in"));
        return false;
    }
    Sha256 build;
    build.add(std::string(kKeyVersion) + "\n");
    // The running program is digested along with `programs`, so a rebuilt binary gets new keys.
    // The order of `programs` counts, since the digests are added one after the other.
    std::vector<fs::path> all {"/proc/self/exe"};
    all.insert(all.end(), programs.begin(), programs.end());
    for (const fs::path& program : all) {
        std::string digest, reason;
        uint64_t size = 0;
        if (!sha256_file(program, true, digest, size, &reason)) {
            *problem = "--cache: cannot read " + program.string() + " for its digest: " + reason;
            return false;
        }
        build.add("program " + digest + "\n");
    }
    cache.build = build.hex();
    cache.settings = settings;
    return true;
}

std::string cache_lookup_key(const CacheSettings& cache, const std::string& input_sha256, uint64_t input_size,
    const std::string& output_name)
{
    // Each field has its own labelled line, which keeps neighbouring values from running together
    // into the same text.
    return sha256_hex(std::string(kKeyVersion) + "\nbuild " + cache.build + "\nsettings " + cache.settings +
        "\noutput " + output_name + "\ninput " + input_sha256 + " " + std::to_string(input_size) + "\n");
}

std::string cache_entry_key(const std::string& lookup, const std::vector<FileDigest>& side_files)
{
    Sha256 key;
    key.add("lookup " + lookup + "\n");
    // The order of the files is part of the key, so they must be digested in the order of the
    // stored list. The name comes last on its line because it may hold spaces; is_cache_name rules
    // out a newline in it.
    for (const FileDigest& file : side_files)
        key.add("file " + file.sha256 + " " + std::to_string(file.size) + " " + file.name + "\n");
    return key.hex();
}

bool is_cache_name(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/')
        return false;
    // Manifests and side lists are read line by line, so a newline in a name would split its
    // entry. The unsigned type keeps bytes of 0x80 and up from counting as negative and being
    // refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\')
            return false;
    // Checks the parts between slashes one at a time. "tex/a.png" passes as "tex" and "a.png",
    // while "a//b" and "a/" fail on an empty part and "a/../b" on its middle one.
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

bool side_file_names(const fs::path& input, const std::vector<fs::path>& read, std::vector<std::string>& names)
{
    const fs::path folder = input.parent_path();
    for (const fs::path& file : read) {
        // The input has its own digest in the lookup key, so it is not listed as a side file.
        if (file == input)
            continue;
        // Worked out from the paths alone, without the disk: "/m/tex/b.png" read for "/m/a.bin"
        // gives "tex/b.png". On a refusal, names found earlier stay in `names`.
        const std::string name = file.lexically_relative(folder).generic_string();
        if (!path_within(folder, file) || !is_cache_name(name))
            return false;
        names.push_back(name);
    }
    return true;
}

bool digest_side_files(const fs::path& folder, const fs::path& within, const std::vector<std::string>& names,
    std::vector<FileDigest>& digests, std::string* problem)
{
    for (const std::string& name : names) {
        std::error_code error;
        // canonical resolves links and fails on a missing file, so a link inside the folder that
        // points outside `within` is refused by where it leads.
        const fs::path real = fs::canonical(folder / name, error);
        if (error || !path_within(within, real)) {
            *problem = error ? name + ": " + error.message() : name + " leads out of the models' folder";
            return false;
        }
        FileDigest digest;
        // The name as listed is kept, not the resolved path, so the key does not depend on where
        // the folder lies.
        digest.name = name;
        std::string reason;
        if (!sha256_file(real, true, digest.sha256, digest.size, &reason)) {
            *problem = name + ": " + reason;
            return false;
        }
        digests.push_back(digest);
    }
    return true;
}

bool read_side_list(const CacheSettings& cache, const std::string& lookup, std::vector<std::string>& names)
{
    std::string text;
    std::vector<std::string> lines;
    if (!read_bounded(fan_out(cache, lookup) / (lookup + kSideListSuffix), kMaxManifestBytes, text) ||
        !checked_lines(text, kSideListHeader, lines) || lines.size() > kMaxStoredFiles)
        return false;
    // Element 0 is the header. A bad line further down returns false with the earlier names
    // already added, so the caller must not use `names` then.
    for (size_t k = 1; k < lines.size(); ++k) {
        if (lines[k].compare(0, 5, "file ") != 0 || !is_cache_name(lines[k].substr(5)))
            return false;
        names.push_back(lines[k].substr(5));
    }
    return true;
}

EntryState read_cache_entry(const CacheSettings& cache, const std::string& key, CacheEntry& entry)
{
    entry = CacheEntry();
    entry.folder = fan_out(cache, key) / key;
    struct stat info {};
    // lstat does not follow a link, so a link in the entry's place is seen as something other than
    // a folder and counts as damaged.
    if (lstat(entry.folder.c_str(), &info) != 0)
        return EntryState::kAbsent;
    std::string text;
    std::vector<std::string> lines;
    // The four fixed lines are the header, key, last and record; the lines after them each
    // describe one stored file.
    if (!S_ISDIR(info.st_mode) || !read_bounded(entry.folder / kManifestName, kMaxManifestBytes, text) ||
        !checked_lines(text, kManifestHeader, lines) || lines.size() < 4 || lines.size() > kMaxStoredFiles + 4)
        return EntryState::kDamaged;
    StoredFile record;
    // The manifest repeats its key, so an entry that ended up in the folder of another key is
    // refused.
    if (lines[1] != "key " + key || lines[2].compare(0, 5, "last ") != 0 || !is_cache_name(lines[2].substr(5)) ||
        lines[3].compare(0, 7, "record ") != 0 || !parse_stored(lines[3].substr(7), kMaxRecordBytes, record, false))
        return EntryState::kDamaged;
    entry.last = lines[2].substr(5);
    bool has_last = false;
    for (size_t k = 4; k < lines.size(); ++k) {
        StoredFile file;
        if (lines[k].compare(0, 5, "file ") != 0 || !parse_stored(lines[k].substr(5), kMaxStoredFileBytes, file, true))
            return EntryState::kDamaged;
        // Two files with the same name would be copied to the same place, the second over the
        // first.
        for (const StoredFile& other : entry.files)
            if (other.relative == file.relative)
                return EntryState::kDamaged;
        has_last = has_last || file.relative == entry.last;
        entry.files.push_back(file);
    }
    // The record is checked by its digest before its JSON is read.
    std::string record_text;
    // `last` has to be one of the stored files, because the caller builds the output path from it.
    if (!has_last || !read_bounded(entry.folder / kRecordName, kMaxRecordBytes, record_text) ||
        record_text.size() != record.size || sha256_hex(record_text) != record.sha256)
        return EntryState::kDamaged;
    FileRecord file;
    std::string ignored;
    if (!read_file_record(entry.folder / kRecordName, file, &ignored) || file.status != "written")
        return EntryState::kDamaged;
    entry.meshes = file.meshes;
    // The stored files themselves have not been read yet; copy_cache_entry checks their sizes and
    // digests as it copies.
    return EntryState::kFound;
}

bool copy_cache_entry(const CacheEntry& entry, const std::function<fs::path(const std::string& relative)>& place,
    std::vector<fs::path>& placed, std::string* problem)
{
    for (size_t k = 0; k < entry.files.size(); ++k) {
        const StoredFile& file = entry.files[k];
        const fs::path to = place(file.relative);
        // An empty path is how `place` refuses a name.
        if (to.empty()) {
            *problem = "the cache entry names " + file.relative + ", which may not be written";
            return false;
        }
        std::string sha256;
        uint64_t size = 0;
        // Listed before the copy starts, so the caller can also remove a file that was only partly
        // written.
        placed.push_back(to);
        // Stored files are named by their position in the manifest: "0", "1" and so on. The size
        // from the manifest serves as the limit, so a longer file stops the copy early.
        if (!copy_digesting(entry.folder / std::to_string(k), to, file.size, false, sha256, size, problem))
            return false;
        if (size != file.size || sha256 != file.sha256) {
            *problem = "the cache entry's " + file.relative + " does not match its manifest";
            return false;
        }
    }
    return true;
}

void discard_cache_entry(const CacheSettings& cache, const std::string& key)
{
    fs::path aside;
    std::string ignored;
    // Without a temporary folder the entry stays where it is, and the next reader will find it
    // damaged again.
    if (!make_temporary(cache, aside, &ignored))
        return;
    // Renamed first: from then on no reader finds it, and a store may take its place.
    const fs::path moved = aside / "damaged";
    std::error_code error;
    // If the rename fails, the entry is deleted where it stands. ENOENT means it is already gone,
    // for instance because another run discarded it.
    if (rename((fan_out(cache, key) / key).c_str(), moved.c_str()) != 0 && errno != ENOENT)
        fs::remove_all(fan_out(cache, key) / key, error);
    fs::remove_all(aside, error);
}

bool store_cache_entry(const CacheSettings& cache, const std::string& lookup, const std::string& key,
    const std::vector<std::string>& side_names, const std::vector<StagedOutput>& outputs, const std::string& last,
    const std::vector<MeshRecord>& meshes, std::string* problem)
{
    fs::path temporary;
    if (!make_temporary(cache, temporary, problem))
        return false;
    std::error_code error;
    // Returns false so that each failing step can clean up and leave in one statement.
    auto give_up = [&]() {
        fs::remove_all(temporary, error);
        return false;
    };
    // `last` must equal the relative name of one of `outputs`, or read_cache_entry will call the
    // entry damaged.
    std::string body = std::string(kManifestHeader) + "\nkey " + key + "\nlast " + last + "\n";
    if (!write_record(temporary / kRecordName, meshes, problem))
        return give_up();
    std::string record_sha;
    uint64_t record_size = 0;
    if (!sha256_file(temporary / kRecordName, false, record_sha, record_size, problem))
        return give_up();
    body += "record " + std::to_string(record_size) + " " + record_sha + "\n";
    // The index names the stored file and also sets the order of the "file" lines, which is how
    // copy_cache_entry pairs the two again.
    for (size_t k = 0; k < outputs.size(); ++k) {
        std::string sha256;
        uint64_t size = 0;
        if (!is_cache_name(outputs[k].relative)) {
            *problem = "cannot store " + outputs[k].relative + ": not a plain relative name";
            return give_up();
        }
        if (!copy_digesting(outputs[k].path, temporary / std::to_string(k), kMaxStoredFileBytes, true, sha256, size,
                problem))
            return give_up();
        body += "file " + std::to_string(size) + " " + sha256 + " " + outputs[k].relative + "\n";
    }
    const fs::path folder = fan_out(cache, key);
    // The manifest is written after the files it describes, and it and the folder are synced
    // before the rename, so the final name appears only once the entry is complete.
    if (!write_synced(temporary / kManifestName, with_sum(body), problem) || !sync_folder(temporary) ||
        !make_fan_out(folder, problem))
        return give_up();
    // Renaming a folder onto one that is not empty fails, so an entry already in place is never
    // overwritten.
    if (rename(temporary.c_str(), (folder / key).c_str()) != 0) {
        // Another run stored the same entry first: its bytes are these.
        if (errno != EEXIST && errno != ENOTEMPTY) {
            *problem = "cannot store in the cache " + folder.string() + ": " + std::strerror(errno);
            return give_up();
        }
        fs::remove_all(temporary, error);
    }
    sync_folder(folder);
    // The side list follows even when another run's entry was kept. If writing it fails, the
    // result is false although the entry itself stays in the cache.
    return store_side_list(cache, lookup, side_names, problem);
}

} // namespace qova
