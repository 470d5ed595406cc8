#include "common/files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qova {

namespace {

std::string system_reason(int error)
{
    return std::strerror(error);
}

// Writes all `size` bytes at `data` to `fd`, the system's reason on failure.
bool write_all(int fd, const void* data, size_t size, std::string* problem)
{
    int error = 0;
    if (write_fully(fd, data, size, &error))
        return true;
    *problem = system_reason(error);
    return false;
}

// Flushed to the disk before it is closed, both checked: a full disk may
// only say so here, and a staged file must be known complete before it moves.
bool sync_and_close(int fd, std::string* problem)
{
    if (fsync(fd) != 0 && errno != EINVAL) { // EINVAL: a file that cannot be synced, such as a pipe
        *problem = system_reason(errno);
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        *problem = system_reason(errno);
        return false;
    }
    return true;
}

// Reads the open regular file `fd` to its end into `bytes`, and closes it.
bool read_open_file(int fd, std::vector<unsigned char>& bytes, std::string* problem)
{
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *problem = "not a regular file";
        close(fd);
        return false;
    }
    if (info.st_size > 0)
        bytes.reserve(size_t(info.st_size));
    unsigned char block[1 << 16];
    while (true) {
        const ssize_t got = read(fd, block, sizeof(block));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *problem = system_reason(errno);
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        bytes.insert(bytes.end(), block, block + got);
    }
    close(fd);
    return true;
}

// Not blocking on open: a FIFO or a device named by a model would wait or
// read forever, and is refused as no regular file once open.
int open_for_reading(const std::filesystem::path& path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Where the open file `fd` is, every link resolved, as the system knows it.
bool opened_path(int fd, std::filesystem::path* path)
{
    std::error_code error;
    *path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return !error && path->is_absolute();
}

bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& path)
{
    const std::filesystem::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

} // namespace

bool write_fully(int fd, const void* data, size_t size, int* error)
{
    const unsigned char* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = write(fd, at, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            *error = put < 0 ? errno : ENOSPC;
            return false;
        }
        at += put;
        size -= size_t(put);
    }
    return true;
}

bool read_whole_file(const std::filesystem::path& path, std::vector<unsigned char>& bytes, std::string* problem)
{
    bytes.clear();
    const int fd = open_for_reading(path);
    if (fd < 0) {
        *problem = system_reason(errno);
        return false;
    }
    return read_open_file(fd, bytes, problem);
}

bool read_input_file(const std::filesystem::path& path, InputFile& file, std::string* problem,
    const std::filesystem::path& inside)
{
    file.named = path;
    file.path.clear();
    file.bytes.clear();
    const int fd = open_for_reading(path);
    if (fd < 0) {
        *problem = system_reason(errno);
        return false;
    }
    std::filesystem::path real;
    if (!opened_path(fd, &real)) {
        // No /proc: resolved by name, as before.
        std::error_code error;
        real = std::filesystem::canonical(path, error);
        if (error) {
            *problem = error.message();
            close(fd);
            return false;
        }
    }
    file.path = real;
    if (!inside.empty() && !is_inside(inside, real)) {
        *problem = "it leads out of INPUT_DIR (to " + real.string() + "), which a folder run does not follow";
        close(fd);
        return false;
    }
    return read_open_file(fd, file.bytes, problem);
}

bool write_whole_file(const std::filesystem::path& path, const void* data, size_t size, std::string* problem)
{
    return write_file_pieces(path, {FilePiece {data, size}}, problem);
}

bool write_file_pieces(const std::filesystem::path& path, const std::vector<FilePiece>& pieces,
    std::string* problem)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *problem = system_reason(errno);
        return false;
    }
    for (const FilePiece& piece : pieces)
        if (!write_all(fd, piece.data, piece.size, problem)) {
            close(fd);
            return false;
        }
    return sync_and_close(fd, problem);
}

} // namespace qova
