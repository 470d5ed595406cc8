// assimp's glTF exporter reserves some streams larger than it fills them (a
// skin's joints are sized as floats and stored as 16-bit integers), and the
// bytes left over hold whatever its heap held: this process's pointers,
// different on every run. They are cleared in the written file, so that it
// holds nothing but the model and the same model always gives the same bytes.
#include "assimp/assimp_internal.h"

#include <nlohmann/json.hpp>

namespace qova {
namespace assimp_internal {

namespace {

using json = nlohmann::json;

constexpr uint32_t kGlbMagic = 0x46546C67; // "glTF"
constexpr uint32_t kJsonChunk = 0x4E4F534A;
constexpr uint32_t kBinChunk = 0x004E4942;
constexpr size_t kGlbHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;

uint32_t read_u32le(const std::vector<unsigned char>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
        uint32_t(bytes[at + 3]) << 24;
}

size_t view_number(const json& view, const char* key)
{
    const auto found = view.find(key);
    return found != view.end() && found->is_number_unsigned() ? found->get<size_t>() : 0;
}

// Zeroes the bytes of buffer `buffer` (its `length` bytes at `data`) that no
// buffer view of `document` covers; true when any was not zero already.
bool clear_unviewed(const json& document, size_t buffer, unsigned char* data, size_t length)
{
    std::vector<char> covered(length, 0);
    const auto views = document.find("bufferViews");
    if (views != document.end() && views->is_array())
        for (const json& view : *views) {
            if (!view.is_object() || view_number(view, "buffer") != buffer)
                continue;
            const size_t offset = std::min(view_number(view, "byteOffset"), length);
            const size_t size = std::min(view_number(view, "byteLength"), length - offset);
            std::fill(covered.begin() + std::ptrdiff_t(offset), covered.begin() + std::ptrdiff_t(offset + size), 1);
        }
    bool changed = false;
    for (size_t i = 0; i < length; ++i)
        if (!covered[i] && data[i] != 0) {
            data[i] = 0;
            changed = true;
        }
    return changed;
}

bool clear_glb(const std::filesystem::path& path, std::vector<unsigned char>& bytes, std::string* problem)
{
    if (bytes.size() < kGlbHeaderBytes + kChunkHeaderBytes || read_u32le(bytes, 0) != kGlbMagic ||
        read_u32le(bytes, kGlbHeaderBytes + 4) != kJsonChunk)
        return true; // not a GLB this code knows: the read-back judges it
    const size_t json_length = read_u32le(bytes, kGlbHeaderBytes);
    const size_t json_start = kGlbHeaderBytes + kChunkHeaderBytes;
    if (json_length > bytes.size() - json_start)
        return true;
    const size_t bin_header = json_start + json_length;
    if (bytes.size() - bin_header < kChunkHeaderBytes || read_u32le(bytes, bin_header + 4) != kBinChunk)
        return true; // no binary chunk: nothing to clear
    const size_t bin_length = std::min<size_t>(read_u32le(bytes, bin_header), bytes.size() - bin_header - kChunkHeaderBytes);
    const json document = json::parse(bytes.begin() + std::ptrdiff_t(json_start),
        bytes.begin() + std::ptrdiff_t(bin_header), nullptr, false);
    if (document.is_discarded() ||
        !clear_unviewed(document, 0, bytes.data() + bin_header + kChunkHeaderBytes, bin_length))
        return true;
    if (!write_whole_file(path, bytes.data(), bytes.size(), problem)) {
        *problem = path.filename().string() + ": " + *problem;
        return false;
    }
    return true;
}

bool clear_gltf_buffers(const std::filesystem::path& path, const std::vector<unsigned char>& bytes, std::string* problem)
{
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    const auto buffers = document.is_object() ? document.find("buffers") : document.end();
    if (document.is_discarded() || buffers == document.end() || !buffers->is_array())
        return true;
    for (size_t b = 0; b < buffers->size(); ++b) {
        const json& buffer = (*buffers)[b];
        const auto uri = buffer.is_object() ? buffer.find("uri") : buffer.end();
        if (uri == buffer.end() || !uri->is_string())
            continue;
        // assimp writes its buffers beside the file under plain names; any
        // other URI (data:, a folder) is not one of those.
        const std::string name = uri->get<std::string>();
        if (name.empty() || name.find_first_of("/\\:%") != std::string::npos || name == "." || name == "..")
            continue;
        const std::filesystem::path side = path.parent_path() / name;
        std::vector<unsigned char> data;
        if (!read_whole_file(side, data, problem)) {
            *problem = name + ": " + *problem;
            return false;
        }
        if (clear_unviewed(document, b, data.data(), data.size()) &&
            !write_whole_file(side, data.data(), data.size(), problem)) {
            *problem = name + ": " + *problem;
            return false;
        }
    }
    return true;
}

} // namespace

bool clear_unviewed_bytes(const std::filesystem::path& path, bool glb, std::string* problem)
{
    std::vector<unsigned char> bytes;
    if (!read_whole_file(path, bytes, problem)) {
        *problem = path.filename().string() + ": " + *problem;
        return false;
    }
    return glb ? clear_glb(path, bytes, problem) : clear_gltf_buffers(path, bytes, problem);
}

} // namespace assimp_internal
} // namespace qova
