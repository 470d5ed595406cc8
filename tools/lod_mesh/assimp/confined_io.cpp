#include "assimp/assimp_internal.h"
#include "common/path_within.h"

#include <assimp/IOStream.hpp>

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

namespace qova::assimp_internal {

namespace fs = std::filesystem;

namespace {

// The input's bytes as a read-only file. The bytes stay with the caller's
// InputFile; a stream only reads them.
class InputBytesStream : public Assimp::IOStream {
public:
    explicit InputBytesStream(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}

    size_t Read(void* buffer, size_t size, size_t count) override
    {
        if (buffer == nullptr || size == 0 || count == 0)
            return 0;
        const size_t whole = std::min(count, (bytes_.size() - at_) / size);
        std::memcpy(buffer, bytes_.data() + at_, whole * size);
        at_ += whole * size;
        return whole;
    }

    size_t Write(const void*, size_t, size_t) override { return 0; }

    aiReturn Seek(size_t offset, aiOrigin origin) override
    {
        const size_t size = bytes_.size();
        size_t to = 0;
        if (origin == aiOrigin_SET && offset <= size)
            to = offset;
        else if (origin == aiOrigin_CUR && offset <= size - at_)
            to = at_ + offset;
        else if (origin == aiOrigin_END && offset <= size)
            to = size - offset;
        else
            return AI_FAILURE;
        at_ = to;
        return AI_SUCCESS;
    }

    size_t Tell() const override { return at_; }
    size_t FileSize() const override { return bytes_.size(); }
    void Flush() override {}

private:
    const std::vector<unsigned char>& bytes_;
    size_t at_ = 0;
};

// A file's bytes, read whole when it was opened, as a read-only file.
struct OwnedBytes {
    std::vector<unsigned char> bytes;
};

class FileBytesStream : private OwnedBytes, public InputBytesStream {
public:
    explicit FileBytesStream(std::vector<unsigned char>&& bytes)
        : OwnedBytes {std::move(bytes)}, InputBytesStream(OwnedBytes::bytes)
    {
    }
};

bool is_writing(const char* mode)
{
    return std::strpbrk(mode, "wa+") != nullptr;
}

} // namespace

ConfinedIOSystem::ConfinedIOSystem(const InputFile& input)
    : input_(input), input_name_(input.path.string()), folder_(input.path.parent_path())
{
}

// Importers ask for the input by the name they were given; a name only like
// it (case-folded, relative) is some other file as far as the disk knows.
bool ConfinedIOSystem::is_input(const char* file) const
{
    return input_name_ == file;
}

bool ConfinedIOSystem::Exists(const char* file) const
{
    if (file == nullptr)
        return false;
    if (is_input(file))
        return true;
    // By stat, never by opening: opening a FIFO waits for a writer.
    struct stat info {};
    return !resolve(file).empty() && stat(file, &info) == 0;
}

Assimp::IOStream* ConfinedIOSystem::Open(const char* file, const char* mode)
{
    if (file == nullptr || mode == nullptr)
        return nullptr;
    if (is_input(file) && !is_writing(mode)) {
        note_opened(input_.path);
        return new InputBytesStream(input_.bytes);
    }
    const fs::path real = resolve(file);
    // A reader never writes.
    if (real.empty() || is_writing(mode)) {
        std::error_code error;
        if (refused_.empty() && fs::exists(fs::absolute(file, error), error)) {
            refused_ = file;
            refused_why_ = "which leads outside the model's folder (only files inside it are read)";
        }
        return nullptr;
    }
    // Read whole, regular files only: a FIFO or a device named by the
    // model would leave the import waiting or reading without end.
    std::vector<unsigned char> bytes;
    std::string reason;
    if (!read_whole_file(real, bytes, &reason)) {
        struct stat info {};
        if (refused_.empty() && stat(real.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            refused_ = file;
            refused_why_ = "which is not a regular file (only regular files are read)";
        }
        return nullptr;
    }
    note_opened(real);
    return new FileBytesStream(std::move(bytes));
}

// The file with links and dots resolved, or empty when outside the folder.
fs::path ConfinedIOSystem::resolve(const char* file) const
{
    std::error_code error;
    const fs::path real = fs::weakly_canonical(fs::absolute(file, error), error);
    return !error && path_within(folder_, real) && real != folder_ ? real : fs::path();
}

void ConfinedIOSystem::note_opened(const fs::path& real)
{
    if (std::find(opened_.begin(), opened_.end(), real) == opened_.end())
        opened_.push_back(real);
}

} // namespace qova::assimp_internal
