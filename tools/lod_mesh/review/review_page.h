// The review page (--report-html FILE): one static HTML file a person reads
// to judge a run at a glance. Per model file, LOD0 and each level side by
// side as pictures with their triangles, vertices and deviation, the notes
// and the failure line; failed files first, then files with a level that
// stopped short, then by largest deviation. A click on a column header sorts
// by it. The pictures are embedded, so the page is one file that needs
// nothing else: no network, no other file.
#pragma once

#include "report/run_report.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qova {

// One level of a file as the page shows it; LOD0 (the model as it was read)
// is level 0.
struct ReviewLevel {
    double ratio = 1.0;
    uint64_t triangles = 0;
    uint64_t vertices = 0;
    // The largest distance of its meshes' surfaces from LOD0's, as a share of
    // the model's size, at rest and posed; unset when not measured.
    std::optional<double> deviation, posed_deviation;
    bool reached = true;             // every mesh reached the ratio
    std::vector<unsigned char> picture; // PNG bytes; empty: no picture
};

struct ReviewFile {
    std::string path, output;
    std::string status; // as in the report: "written", "failed", "stopped", "skipped"
    std::string line;   // the failure line, or why it was skipped
    double seconds = 0.0;
    size_t meshes = 0;
    std::vector<ReviewLevel> levels; // LOD0 first; empty unless written
    std::vector<std::string> notes;
};

struct ReviewRun {
    std::string input, output;
    std::vector<ReviewFile> files;
};

// A file's row from its report record: the levels' sums over its meshes (a
// mesh kept as it was, or with fewer levels, counts whole in each level),
// and a note for each mesh kept as it was. Pictures are left to the caller.
ReviewFile review_file(const FileRecord& record);

// The order the page lists files in: failed, then stopped, then written
// files with a level that stopped short, then the rest, each group by
// largest deviation (largest first) and then by path; skipped files last.
std::vector<size_t> review_order(const std::vector<ReviewFile>& files);

// The page, as text.
std::string review_page_html(const ReviewRun& run);

// `text` made safe in HTML text and in a quoted attribute: & < > " ' as
// entities, bytes that are not UTF-8 and control characters as U+FFFD.
std::string html_escaped(const std::string& text);

// Whether `page` can take the page, checked before any work: not a folder,
// nothing but a regular file where it stands (a device would become a file),
// in a folder this process can write in, and not inside `input_folder` when
// one is given. False with *problem set as the line reads.
bool check_review_page_path(const std::filesystem::path& page, const std::filesystem::path& input_folder,
    std::string* problem);

// Writes the page to a temporary file beside `page`, then renames it over
// `page`, so a reader sees the old page or the whole new one; checked again
// first to be no special file. False with *problem set as the line reads.
bool write_review_page(const std::filesystem::path& page, const std::string& html, std::string* problem);

} // namespace qova
