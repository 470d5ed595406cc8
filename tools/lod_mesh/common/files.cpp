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

// Writes all `size` bytes at `data` to `fd`, retrying when interrupted.
bool write_all(int fd, const void* data, size_t size, std::string* problem)
{
    const unsigned char* at = static_cast<const unsigned char*>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t put = write(fd, at, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            *problem = system_reason(put < 0 ? errno : ENOSPC);
            return false;
        }
        at += put;
        left -= size_t(put);
    }
    return true;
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

} // namespace

bool read_whole_file(const std::filesystem::path& path, std::vector<unsigned char>& bytes, std::string* problem)
{
    bytes.clear();
    // Not blocking on open, and regular files only: a FIFO or a device named
    // by a model would wait or read forever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *problem = system_reason(errno);
        return false;
    }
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

bool read_input_file(const std::filesystem::path& path, InputFile& file, std::string* problem)
{
    std::error_code error;
    file.named = path;
    file.path = std::filesystem::canonical(path, error);
    if (error) {
        *problem = error.message();
        return false;
    }
    return read_whole_file(file.path, file.bytes, problem);
}

bool write_whole_file(const std::filesystem::path& path, const void* data, size_t size, std::string* problem)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *problem = system_reason(errno);
        return false;
    }
    const unsigned char* at = static_cast<const unsigned char*>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t put = write(fd, at, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            *problem = system_reason(put < 0 ? errno : ENOSPC);
            close(fd);
            return false;
        }
        at += put;
        left -= size_t(put);
    }
    return sync_and_close(fd, problem);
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
    if (close(fd) != 0) {
        *problem = system_reason(errno);
        return false;
    }
    return true;
}

} // namespace qova
