// The review page's pictures: each level drawn small by the preview's
// renderer, and their way back from a folder run's workers, which leave them
// beside their report in the run's work folder for the main line to read.
#pragma once

#include "common/preview_scene.h"
#include "review/review_page.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qova {

// Set by a folder run that makes a review page: its workers then leave each
// level's picture beside their report.
inline constexpr const char* kReviewPicturesVariable = "QOVA_LOD_MESH_REVIEW_PICTURES";
inline constexpr uint32_t kReviewPictureSize = 256;

// One level's picture, framed on LOD0 so that a model's levels line up.
// False with *problem set as the line reads.
bool draw_review_picture(const PreviewScene& level, const PreviewScene& lod0, std::vector<unsigned char>& png,
    std::string* problem);

// Whether this process is a folder run's worker asked for its pictures: the
// run names its INPUT_DIR and asks for them, and the worker has a report
// to leave them beside.
bool leaves_review_pictures(const std::string& report);

// Where a worker leaves level k's picture: beside its report, named after it.
std::filesystem::path review_picture_path(const std::filesystem::path& report, size_t level);

// Writes pictures[k] to review_picture_path(report, k). False with *problem
// set as the line reads.
bool write_review_pictures(const std::filesystem::path& report, const std::vector<std::vector<unsigned char>>& pictures,
    std::string* problem);

// Reads back the picture of each of file's levels a worker left beside
// `report`. What it left is checked as any input: a picture that is
// missing, larger than such a picture can be, or not a PNG of the size
// drawn stays empty, and the page says "no picture".
void read_review_pictures(const std::filesystem::path& report, ReviewFile& file);

// The notes a worker printed ("note: ..." on its standard output, in
// `output`), read up to a bound and at most a bounded number of them.
std::vector<std::string> worker_notes(const std::filesystem::path& output);

} // namespace qova
