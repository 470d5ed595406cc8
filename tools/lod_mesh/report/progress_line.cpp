/*
 * Turns progress counters into one status line and redraws it in place on standard error, with
 * elapsed time counted from the ProgressLine's construction.
 */
#include "report/progress_line.h"

#include <cstdio>

#include <unistd.h>

namespace qova {

namespace {

std::string clock_text(double seconds)
{
    // Rounded before the split into fields, so 59.6 seconds reads 1:00, not 0:60.
    const long whole = long(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof(text), "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

} // namespace

// The time left assumes a steady byte rate: 100 of 400 bytes done in 30 seconds gives 30 * 300 /
// 100, about 1:30 left. It is omitted until some bytes are done, which avoids dividing by zero.
std::string progress_text(const Progress& progress, double elapsed_seconds)
{
    std::string text = std::to_string(progress.files_done) + "/" + std::to_string(progress.files_total) +
        " files, " + std::to_string(progress.triangles_in) + " -> " + std::to_string(progress.triangles_out) +
        " triangles, " + clock_text(elapsed_seconds) + " elapsed";
    // Left time by input bytes: the files differ too much in size for a count of files to say.
    if (progress.bytes_done > 0 && progress.bytes_total > progress.bytes_done)
        text += ", about " +
            clock_text(elapsed_seconds * double(progress.bytes_total - progress.bytes_done) /
                double(progress.bytes_done)) +
            " left";
    return text;
}

ProgressLine::ProgressLine() : terminal_(isatty(STDERR_FILENO) == 1), started_(std::chrono::steady_clock::now()) {}

void ProgressLine::draw(const Progress& progress)
{
    if (!terminal_)
        return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Erasing after the text removes the tail of a longer previous line.
    std::fprintf(stderr, "\r%s\033[K", progress_text(progress, elapsed).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressLine::clear()
{
    // Without a drawn line nothing is written, so repeated calls are harmless.
    if (!terminal_ || !drawn_)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace qova
