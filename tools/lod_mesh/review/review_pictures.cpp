/*
 * Carries a level's picture and a worker's notes from the process that made them to the one that
 * builds the page. The writer and the reader both get a picture's name from review_picture_path,
 * so index k means the same level on both sides. Writing reports its first failure, while reading
 * back has no failure to report: a bad picture stays empty, and an output that cannot be opened
 * gives no notes.
 */
#include "review/review_pictures.h"

#include "common/files.h"
#include "preview/preview.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace qova {

namespace fs = std::filesystem;

namespace {

// A 256 x 256 RGB PNG stored without any compression is about 200 KiB.
constexpr uint64_t kPictureMaxBytes = 1 << 20;
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The header chunk follows the signature: its length, "IHDR", then width and height.
constexpr size_t kPngWidthOffset = 16;
constexpr uint64_t kNotesMaxBytes = 1 << 20;
constexpr size_t kNotesMax = 200;
constexpr size_t kNoteMaxLength = 2000;
constexpr char kNotePrefix[] = "note: ";

// Needs at + 3 to be inside `bytes`; the caller checks the size first.
uint32_t big_endian(const std::vector<unsigned char>& bytes, size_t at)
{
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
        uint32_t(bytes[at + 3]);
}

bool is_review_png(const std::vector<unsigned char>& bytes)
{
    // The size test comes first because the later tests read up to byte 23. Only the signature and
    // the header's width and height are looked at, not the pixel data.
    return bytes.size() >= kPngWidthOffset + 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0 &&
        std::memcmp(&bytes[12], "IHDR", 4) == 0 && big_endian(bytes, kPngWidthOffset) == kReviewPictureSize &&
        big_endian(bytes, kPngWidthOffset + 4) == kReviewPictureSize;
}

} // namespace

bool draw_review_picture(const PreviewScene& level, const PreviewScene& lod0, std::vector<unsigned char>& png,
    std::string* problem)
{
    if (draw_level_picture(level, lod0, kReviewPictureSize, png, problem))
        return true;
    *problem = "cannot draw a level for the review page: " + *problem;
    return false;
}

bool leaves_review_pictures(const std::string& report)
{
    const char* asked = std::getenv(kReviewPicturesVariable);
    const char* input_dir = std::getenv(kInputDirVariable);
    // The variable must be exactly "1"; a value such as "0" or "yes" counts as not asked.
    return !report.empty() && asked != nullptr && std::strcmp(asked, "1") == 0 && input_dir != nullptr &&
        *input_dir != '\0';
}

fs::path review_picture_path(const fs::path& report, size_t level)
{
    fs::path path = report;
    // Replaces the report's extension: run.json at level 2 gives run.lod2.png.
    path.replace_extension(".lod" + std::to_string(level) + ".png");
    return path;
}

bool write_review_pictures(const fs::path& report, const std::vector<std::vector<unsigned char>>& pictures,
    std::string* problem)
{
    for (size_t k = 0; k < pictures.size(); ++k) {
        const fs::path path = review_picture_path(report, k);
        // Pictures written before a failure stay on disk.
        if (!write_whole_file(path, pictures[k].data(), pictures[k].size(), problem)) {
            *problem = "cannot write the review picture " + path.string() + ": " + *problem;
            return false;
        }
    }
    return true;
}

void read_review_pictures(const fs::path& report, ReviewFile& file)
{
    for (size_t k = 0; k < file.levels.size(); ++k) {
        const fs::path path = review_picture_path(report, k);
        std::error_code error;
        // The size is asked before reading so that a huge file is not loaded, and tested again on
        // the bytes read in case the file grew in between.
        const uint64_t size = fs::file_size(path, error);
        std::vector<unsigned char> bytes;
        std::string ignored; // a picture that cannot be read is shown as none
        if (error || size > kPictureMaxBytes || !read_whole_file(path, bytes, &ignored) ||
            bytes.size() > kPictureMaxBytes || !is_review_png(bytes))
            continue;
        file.levels[k].picture = std::move(bytes);
    }
}

std::vector<std::string> worker_notes(const fs::path& output)
{
    // Only the first part of a long output is read: a name a model gave can make any line long.
    std::ifstream stream(output, std::ios::binary);
    std::string text(kNotesMaxBytes, '\0');
    stream.read(text.data(), std::streamsize(text.size()));
    // A short or failed read leaves gcount at what arrived, so the zero filling is cut off here.
    text.resize(size_t(stream.gcount()));
    std::vector<std::string> notes;
    for (size_t at = 0; at < text.size() && notes.size() < kNotesMax;) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, std::strlen(kNotePrefix), kNotePrefix) == 0) {
            const size_t start = at + std::strlen(kNotePrefix);
            // The prefix holds no newline, so a match means end is at least start and the
            // subtraction cannot wrap.
            notes.push_back(text.substr(start, std::min(end - start, kNoteMaxLength)));
        }
        at = end + 1;
    }
    return notes;
}

} // namespace qova
