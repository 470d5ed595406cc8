// assimp's exporters write through this: files in the staging folder only,
// and every write, flush, sync and close checked, so that a full disk or a
// file-size limit fails the run instead of leaving a short file to move into place.
#include "assimp/assimp_internal.h"
#include "common/files.h"

#include <assimp/IOStream.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qova::assimp_internal {

namespace fs = std::filesystem;

namespace {

// Writes are gathered up to this before they reach the file.
constexpr size_t kStreamBufferBytes = size_t(1) << 20;

// One file an exporter writes. Its first failure is kept; the file is
// synced and closed when the exporter lets it go (exporters delete their
// streams rather than closing them), and its size on disk compared with the
// bytes it was given.
class StagedStream : public Assimp::IOStream {
public:
    StagedStream(int fd, std::string name, StagedWrites& writes) : fd_(fd), name_(std::move(name)), writes_(writes) {}

    ~StagedStream() override
    {
        flush_buffer();
        if (fsync(fd_) != 0 && errno != EINVAL)
            note_error(errno);
        struct stat info {};
        if (fstat(fd_, &info) != 0)
            note_error(errno);
        else if (error_ == 0 && uint64_t(info.st_size) != uint64_t(end_))
            writes_.fail(name_, "it holds " + std::to_string(info.st_size) + " of the " + std::to_string(end_) +
                " bytes written");
        if (close(fd_) != 0)
            note_error(errno);
    }

    size_t Read(void*, size_t, size_t) override { return 0; }

    size_t Write(const void* data, size_t size, size_t count) override
    {
        if (data == nullptr || size == 0 || count == 0 || error_ != 0)
            return 0;
        const size_t bytes = size * count;
        if (buffer_.size() + bytes > kStreamBufferBytes && !flush_buffer())
            return 0;
        if (bytes >= kStreamBufferBytes) {
            int error = 0;
            if (!write_fully(fd_, static_cast<const char*>(data), bytes, &error)) {
                note_error(error);
                return 0;
            }
        } else {
            const char* at = static_cast<const char*>(data);
            buffer_.insert(buffer_.end(), at, at + bytes);
        }
        position_ += bytes;
        end_ = std::max(end_, position_);
        return count;
    }

    aiReturn Seek(size_t offset, aiOrigin origin) override
    {
        if (!flush_buffer())
            return AI_FAILURE;
        const off_t to = lseek(fd_, off_t(offset), origin == aiOrigin_SET ? SEEK_SET
                : origin == aiOrigin_CUR                                   ? SEEK_CUR
                                                                           : SEEK_END);
        if (to < 0) {
            note_error(errno);
            return AI_FAILURE;
        }
        position_ = size_t(to);
        return AI_SUCCESS;
    }

    size_t Tell() const override { return position_; }
    size_t FileSize() const override { return end_; }
    void Flush() override { flush_buffer(); }

private:
    bool flush_buffer()
    {
        if (buffer_.empty() || error_ != 0)
            return error_ == 0;
        int error = 0;
        const bool written = write_fully(fd_, buffer_.data(), buffer_.size(), &error);
        buffer_.clear();
        if (!written)
            note_error(error);
        return written;
    }

    void note_error(int error)
    {
        if (error_ == 0)
            error_ = error;
        writes_.fail(name_, std::strerror(error));
    }

    int fd_;
    std::string name_;
    StagedWrites& writes_;
    std::vector<char> buffer_;
    size_t position_ = 0, end_ = 0;
    int error_ = 0;
};

} // namespace

void StagedWrites::fail(const std::string& file, const std::string& reason)
{
    if (failure.empty())
        failure = file + ": " + reason;
}

StagedIOSystem::StagedIOSystem(const fs::path& folder, StagedWrites& writes) : writes_(writes)
{
    std::error_code error;
    folder_ = fs::weakly_canonical(fs::absolute(folder, error), error);
}

bool StagedIOSystem::Exists(const char* file) const
{
    struct stat info {};
    return file != nullptr && !inside(file).empty() && stat(file, &info) == 0;
}

Assimp::IOStream* StagedIOSystem::Open(const char* file, const char* mode)
{
    if (file == nullptr || mode == nullptr)
        return nullptr;
    const fs::path real = inside(file);
    if (real.empty()) {
        writes_.fail(file, "outside the folder being written");
        return nullptr;
    }
    // An exporter only writes; nothing it reads back belongs to this run.
    if (std::strpbrk(mode, "wa+") == nullptr)
        return nullptr;
    const int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        writes_.fail(real.filename().string(), std::strerror(errno));
        return nullptr;
    }
    return new StagedStream(fd, real.filename().string(), writes_);
}

void StagedIOSystem::Close(Assimp::IOStream* stream)
{
    delete stream;
}

// The file with links and dots resolved when it lies directly in the
// folder, else empty.
fs::path StagedIOSystem::inside(const char* file) const
{
    std::error_code error;
    const fs::path real = fs::weakly_canonical(fs::absolute(file, error), error);
    return !error && !folder_.empty() && real.parent_path() == folder_ ? real : fs::path();
}

} // namespace qova::assimp_internal
