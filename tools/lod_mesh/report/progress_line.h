// The folder run's progress on a terminal: one line on standard error,
// redrawn in place (files done of total, triangles in and out, elapsed,
// time left). Nothing at all when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qova {

struct Progress {
    size_t files_done = 0, files_total = 0;
    uint64_t bytes_done = 0, bytes_total = 0; // of the input files, for the time left
    uint64_t triangles_in = 0, triangles_out = 0;
};

// The line's text, without the redraw codes.
std::string progress_text(const Progress& progress, double elapsed_seconds);

class ProgressLine {
public:
    ProgressLine(); // looks at standard error once
    bool shown() const { return terminal_; }
    void draw(const Progress& progress);
    // Takes the line away, so that other lines can be printed in its place.
    void clear();

private:
    bool terminal_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_;
};

} // namespace qova
