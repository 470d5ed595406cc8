// Whole files in and out, every I/O result checked.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qova {

// A model file read once: its bytes are kept for every step that looks at it
// (the route's choice, the checks, the reader), so none opens it again.
struct InputFile {
    std::filesystem::path named; // as the user gave it: its extension names the format
    std::filesystem::path path;  // as resolved (canonical)
    std::vector<unsigned char> bytes;
    unsigned threads = 1; // how many threads its reader may work on
};

// Reads `path` whole. False with *problem set to the system's reason (no path, no prefix).
bool read_whole_file(const std::filesystem::path& path, std::vector<unsigned char>& bytes, std::string* problem);

// Reads a model file whole. Its resolved path is the opened file's own, so it
// names what was read even when a link on the way changes meanwhile. With
// `inside` (a canonical folder), a file whose resolved path is not inside it
// is refused after it is opened and before it is read: a folder run's worker
// follows no link out of INPUT_DIR, however late one is put in place.
bool read_input_file(const std::filesystem::path& path, InputFile& file, std::string* problem,
    const std::filesystem::path& inside = {});

// The environment variable a folder run names its INPUT_DIR in (canonical)
// for its workers, which read their input only inside it.
inline constexpr const char* kInputDirVariable = "QOVA_LOD_MESH_INPUT_DIR";

// Writes all `size` bytes to `fd`, retrying when interrupted; false with
// *error set to the errno (a write that takes nothing counts as ENOSPC).
bool write_fully(int fd, const void* data, size_t size, int* error);

// Creates or truncates `path` and writes `size` bytes, closing it checked. False
// with *problem set to the system's reason (no path, no prefix).
bool write_whole_file(const std::filesystem::path& path, const void* data, size_t size, std::string* problem);

// One run of bytes of a file written in pieces.
struct FilePiece {
    const void* data = nullptr;
    size_t size = 0;
};

// Creates or truncates `path` and writes the pieces one after another, so a
// file made of large parts is never put together in memory first; closes it
// checked. False with *problem set to the system's reason (no path, no prefix).
bool write_file_pieces(const std::filesystem::path& path, const std::vector<FilePiece>& pieces,
    std::string* problem);

// Where a writer puts a file it writes beside its main file, named by its
// path relative to the main file's folder ("model.bin", "tex/skin.png"); an
// empty path when that file may not be written.
using SideFilePlacer = std::function<std::filesystem::path(const std::filesystem::path& relative)>;

// `value` rounded up to a multiple of `multiple` (above 0).
inline size_t round_up(size_t value, size_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace qova
