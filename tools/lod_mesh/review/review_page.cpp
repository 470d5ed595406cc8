/*
 * Builds one self-contained HTML page for looking over a run's levels, and writes it by rename.
 * review_file condenses a FileRecord into sums per level, review_order ranks the files so that
 * those needing attention come first, and review_page_html joins the table rows, the list of
 * skipped files, the styles and the script. Text from the records passes through html_escaped once
 * on its way into the markup, while the helpers' finished HTML is inserted as it stands.
 * review_file sets no pictures, and a level without one gets a placeholder.
 */
#include "review/review_page.h"

#include "common/files.h"
#include "common/path_within.h"
#include "common/terminal_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace qova {

namespace fs = std::filesystem;

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
// Shown at this size, half the pictures' own, so that a row of levels fits a screen.
constexpr int kShownPictureSize = 192;

// What the page may load: its own styles, its own script and its embedded
// pictures. Nothing from the network or from other files, whatever a name
// in it says.
constexpr char kContentPolicy[] =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'";

// The row classes are the ones file_row gives, and the arrows follow the aria-sort attribute that
// kScript sets. The 192px sizes repeat kShownPictureSize and must change with it. The raw string
// keeps the backslashes of \25B2 and \25BC for CSS to read.
constexpr char kStyle[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .3em; word-break: break-all; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 4px 8px; vertical-align: top; text-align: left; }
th { background: #e8e8ec; position: sticky; top: 0; }
th[data-key] { cursor: pointer; user-select: none; }
th[aria-sort=ascending]::after { content: " \25B2"; }
th[aria-sort=descending]::after { content: " \25BC"; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
td.file { min-width: 12em; max-width: 24em; overflow-wrap: anywhere; }
tr.failed td.status, tr.stopped td.status { background: #f6d3d3; }
tr.short td.status { background: #f8ecc4; }
.levels { display: flex; gap: 6px; }
figure { margin: 0; text-align: center; font-size: 12px; }
figure img, figure .none { width: 192px; height: 192px; display: block; background: #24262c; }
figure .none { color: #aaa; line-height: 192px; }
.warn { color: #9a6700; font-weight: 600; }
.failure { color: #b00020; white-space: pre-wrap; overflow-wrap: anywhere; min-width: 16em; }
ul.notes { margin: 0; padding-left: 1.1em; min-width: 16em; max-width: 36em; overflow-wrap: anywhere; }
)";

// Sorts the table by a clicked header (again: the other way); #sort=KEY-asc
// or -desc in the address sorts it on load, so a view can be linked to.
constexpr char kScript[] = R"(
(function () {
  var table = document.getElementById("files");
  if (!table) return;
  var body = table.tBodies[0], heads = table.tHead.rows[0].cells;
  function order(row) { return parseInt(row.getAttribute("data-order"), 10); }
  function sortBy(column, descending) {
    var numeric = heads[column].getAttribute("data-type") === "number";
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = a.cells[column].getAttribute("data-v"), y = b.cells[column].getAttribute("data-v");
      if (numeric) { x = parseFloat(x); y = parseFloat(y); }
      var c = x < y ? -1 : x > y ? 1 : 0;
      return (descending ? -c : c) || order(a) - order(b);
    });
    for (var i = 0; i < rows.length; ++i) body.appendChild(rows[i]);
    for (var k = 0; k < heads.length; ++k) heads[k].removeAttribute("aria-sort");
    heads[column].setAttribute("aria-sort", descending ? "descending" : "ascending");
  }
  for (var k = 0; k < heads.length; ++k) {
    if (!heads[k].hasAttribute("data-key")) continue;
    heads[k].addEventListener("click", function (event) {
      var head = event.currentTarget, descending = head.getAttribute("aria-sort") === "ascending";
      sortBy(head.cellIndex, descending);
      location.hash = "sort=" + head.getAttribute("data-key") + (descending ? "-desc" : "-asc");
    });
  }
  var asked = /^#sort=([a-z]+)-(asc|desc)$/.exec(location.hash);
  if (!asked) return;
  for (var c = 0; c < heads.length; ++c)
    if (heads[c].getAttribute("data-key") === asked[1]) sortBy(c, asked[2] === "desc");
})();
)";

// Tab and newline pass; a carriage return, DEL and the range 0x80 to 0x9F count as controls.
bool is_control(uint32_t code)
{
    return (code < 0x20 && code != '\t' && code != '\n') || (code >= 0x7F && code <= 0x9F);
}

// Packs three bytes into 24 bits and cuts them into four 6-bit digits. A short last group is
// filled with zero bits: 0x4D 0x61 gives the group 0x4D6100 and the digits 19, 22 and 4, so the
// text is "TWE=".
std::string base64(const std::vector<unsigned char>& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t k = 0; k < bytes.size(); k += 3) {
        const size_t left = std::min<size_t>(3, bytes.size() - k);
        const uint32_t group = uint32_t(bytes[k]) << 16 | (left > 1 ? uint32_t(bytes[k + 1]) << 8 : 0) |
            (left > 2 ? uint32_t(bytes[k + 2]) : 0);
        // A group of `left` bytes yields left + 1 digits, and the rest is padding: one byte gives
        // two digits and "==".
        for (size_t d = 0; d < 4; ++d)
            text += d <= left ? kDigits[(group >> (18 - 6 * d)) & 0x3F] : '=';
    }
    return text;
}

// `format` must hold exactly one conversion for a double; text past 63 characters is cut off.
std::string number_text(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// %g drops trailing zeros, so 0.5 reads "50%" and 0.125 reads "12.5%".
std::string percent_text(double ratio)
{
    return number_text("%g%%", 100.0 * ratio);
}

void keep_larger(std::optional<double>& largest, const std::optional<double>& value)
{
    if (value && (!largest || *value > *largest))
        largest = value;
}

// Takes the posed figures as well as those at rest. It stays empty when no level was measured,
// which the callers treat differently from a deviation of 0.
std::optional<double> largest_deviation(const ReviewFile& file)
{
    std::optional<double> largest;
    for (const ReviewLevel& level : file.levels) {
        keep_larger(largest, level.deviation);
        keep_larger(largest, level.posed_deviation);
    }
    return largest;
}

size_t short_levels(const ReviewFile& file)
{
    return size_t(std::count_if(file.levels.begin(), file.levels.end(), [](const ReviewLevel& l) { return !l.reached; }));
}

// The group a file is listed in: lower first.
int review_rank(const ReviewFile& file)
{
    if (file.status == "failed")
        return 0;
    if (file.status == "stopped")
        return 1;
    if (file.status == "written")
        return short_levels(file) != 0 ? 2 : 3;
    // Any other status, "skipped" among them, is listed below the table instead of in it.
    return 4;
}

// A share of the model's size as a percentage; one too small for two
// decimals is not shown as none.
std::string deviation_text(const std::optional<double>& deviation)
{
    if (!deviation)
        return "-";
    // A share of 0.00003 is 0.003% and would print as 0.00%. The result is finished HTML, hence
    // the entity for the less-than sign.
    if (*deviation > 0.0 && *deviation < 0.00005)
        return "&lt;0.01%";
    return number_text("%.2f%%", 100.0 * *deviation);
}

// A sortable cell: its text shown and the value it sorts by.
std::string cell(const std::string& css_class, const std::string& sort_value, const std::string& shown)
{
    // Only the sort value is escaped here. `shown` goes in as HTML, so the caller must have
    // escaped any text from a record in it.
    return "<td class=\"" + css_class + "\" data-v=\"" + html_escaped(sort_value) + "\">" + shown + "</td>";
}

// Level 0 is the mesh before reduction, so its caption has neither a ratio nor a deviation.
std::string level_figure(const ReviewFile& file, size_t k)
{
    const ReviewLevel& level = file.levels[k];
    const std::string name = "LOD" + std::to_string(k);
    const std::string size = std::to_string(kShownPictureSize);
    std::string html = "<figure>";
    if (level.picture.empty())
        html += "<div class=\"none\">no picture</div>";
    else
        html += "<img width=\"" + size + "\" height=\"" + size + "\" alt=\"" + html_escaped(name + " of " + file.path) +
            "\" src=\"data:image/png;base64," + base64(level.picture) + "\">";
    html += "<figcaption><b>" + name + "</b>" + (k == 0 ? "" : " at " + percent_text(level.ratio)) + "<br>" +
        std::to_string(level.triangles) + " triangles<br>" + std::to_string(level.vertices) + " vertices";
    if (k != 0)
        html += "<br>deviation " + deviation_text(level.deviation) +
            (level.posed_deviation ? ", posed " + deviation_text(level.posed_deviation) : "");
    if (!level.reached)
        html += "<br><span class=\"warn\">stopped short</span>";
    return html + "</figcaption></figure>";
}

// `order` is the row's place in the page as built. The script falls back on it when two cells are
// equal, so ties keep the page's own order.
std::string file_row(const ReviewFile& file, size_t order)
{
    const int rank = review_rank(file);
    const char* row_class = rank == 0 ? "failed" : rank == 1 ? "stopped" : rank == 2 ? "short" : "written";
    // review_file gives levels only to files with status "written". The flag also guards front()
    // and back(), which need at least one level.
    const bool written = !file.levels.empty();
    const uint64_t before = written ? file.levels.front().triangles : 0;
    const uint64_t after = written ? file.levels.back().triangles : 0;
    // The share of triangles left in the last level: 1000 before and 250 after give 0.25, shown as
    // 25.0%. With no triangles before, it is 0 instead of a division by zero.
    const double kept = before == 0 ? 0.0 : double(after) / double(before);
    const std::optional<double> deviation = largest_deviation(file);

    std::string html = "<tr class=\"" + std::string(row_class) + "\" data-order=\"" + std::to_string(order) + "\">";
    // Sorts by rank and not by the word, so an ascending sort puts failed files first.
    html += cell("status", std::to_string(rank), html_escaped(file.status));
    std::string shown = html_escaped(file.path);
    // The output is named only when it differs from the path, which saves a second line for files
    // with the same name on both sides.
    if (!file.output.empty() && file.output != file.path)
        shown += "<br><small>&rarr; " + html_escaped(file.output) + "</small>";
    html += cell("file", file.path, shown);
    html += cell("number", std::to_string(file.meshes), std::to_string(file.meshes));
    html += cell("number", std::to_string(before), written ? std::to_string(before) : "-");
    html += cell("number", number_text("%.6f", kept), written ? number_text("%.1f%%", 100.0 * kept) : "-");
    // -1 places files without a figure below a measured 0. The sort value has nine significant
    // digits, so two rows that both show 0.12% can still be told apart.
    html += cell("number", deviation ? number_text("%.9g", *deviation) : "-1", deviation_text(deviation));
    html += cell("number", std::to_string(short_levels(file)), std::to_string(short_levels(file)));
    html += cell("number", number_text("%.3f", file.seconds), number_text("%.2f", file.seconds));
    // This cell and the next have no data-v; their headers carry no data-key, so the script does
    // not sort by them.
    html += "<td><div class=\"levels\">";
    for (size_t k = 0; k < file.levels.size(); ++k)
        html += level_figure(file, k);
    html += "</div></td><td>";
    if (!file.line.empty())
        html += "<div class=\"failure\">" + html_escaped(file.line) + "</div>";
    if (!file.notes.empty()) {
        html += "<ul class=\"notes\">";
        for (const std::string& note : file.notes)
            html += "<li>" + html_escaped(note) + "</li>";
        html += "</ul>";
    }
    return html + "</td></tr>\n";
}

// With one failed file, two written of which one stopped short, and one skipped, the text is "3
// model files: 2 written (1 with a level stopped short), 1 failed; 1 other file skipped." Stopped
// files count as model files but are named only when there are some.
std::string summary(const ReviewRun& run)
{
    size_t counts[5] = {0, 0, 0, 0, 0};
    for (const ReviewFile& file : run.files)
        ++counts[review_rank(file)];
    const size_t models = counts[0] + counts[1] + counts[2] + counts[3];
    std::string text = std::to_string(models) + (models == 1 ? " model file: " : " model files: ") +
        std::to_string(counts[2] + counts[3]) + " written (" + std::to_string(counts[2]) +
        " with a level stopped short), " + std::to_string(counts[0]) + " failed";
    if (counts[1] != 0)
        text += ", " + std::to_string(counts[1]) + " stopped";
    if (counts[4] != 0)
        text += "; " + std::to_string(counts[4]) + (counts[4] == 1 ? " other file" : " other files") + " skipped";
    return text + ".";
}

// Picks the files of group 4 in the page's order. With none, it returns an empty string, so the
// page has no empty section.
std::string skipped_list(const ReviewRun& run, const std::vector<size_t>& order)
{
    std::string items;
    size_t count = 0;
    for (size_t k : order) {
        const ReviewFile& file = run.files[k];
        if (review_rank(file) != 4)
            continue;
        ++count;
        items += "<li>" + html_escaped(file.path) + (file.line.empty() ? "" : ": " + html_escaped(file.line)) + "</li>\n";
    }
    if (count == 0)
        return "";
    return "<details id=\"skipped\"><summary>" + std::to_string(count) + (count == 1 ? " other file" : " other files") +
        " skipped</summary><ul>\n" +
        items + "</ul></details>\n";
}

} // namespace

// Makes text fit for both element content and quoted attributes, since both kinds of quote are
// replaced. Invalid bytes and control characters become U+FFFD, so the page stays valid UTF-8
// whatever bytes a file name has.
std::string html_escaped(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t code = 0;
        const size_t length = utf8_sequence(text, at, &code);
        if (length == 0 || is_control(code)) {
            escaped += kReplacement;
            // A length of 0 marks a byte that begins no valid sequence; stepping over at least one
            // byte keeps the loop moving. A control character of two bytes is skipped whole and
            // leaves one replacement.
            at += std::max<size_t>(length, 1);
            continue;
        }
        switch (code) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.append(text, at, length);
        }
        at += length;
    }
    return escaped;
}

// Adds up a file's meshes level by level. Meshes of 100 triangles with levels of 50 and 25, and of
// 40 kept as it was, give 140, 90 and 65.
ReviewFile review_file(const FileRecord& record)
{
    ReviewFile file;
    file.path = record.path;
    file.output = record.output;
    file.status = record.status;
    file.line = record.line;
    file.seconds = record.seconds;
    file.meshes = record.meshes.size();
    for (const MeshRecord& mesh : record.meshes)
        if (!mesh.kept_reason.empty())
            file.notes.push_back(mesh.name + ": kept as it was (" + mesh.kept_reason + ")");
    // A file that was not written keeps `levels` empty, which file_row relies on to show dashes.
    if (record.status != "written")
        return file;
    size_t level_count = 0;
    for (const MeshRecord& mesh : record.meshes)
        level_count = std::max(level_count, mesh.levels.size());
    // One entry more than the longest chain, as entry 0 holds the meshes before reduction; a
    // mesh's level k therefore goes to entry k + 1.
    file.levels.assign(level_count + 1, ReviewLevel());
    for (const MeshRecord& mesh : record.meshes) {
        file.levels[0].triangles += mesh.triangles;
        file.levels[0].vertices += mesh.vertices;
        for (size_t k = 0; k < level_count; ++k) {
            ReviewLevel& level = file.levels[k + 1];
            // A mesh without this level counts with its full size, because it is still part of the
            // model at that distance of the chain.
            if (k >= mesh.levels.size()) {
                level.triangles += mesh.triangles;
                level.vertices += mesh.vertices;
                continue;
            }
            const LevelRecord& made = mesh.levels[k];
            // The ratio is overwritten and not combined, so the last mesh that has this level
            // decides what the caption shows.
            level.ratio = made.ratio;
            level.triangles += made.triangles;
            level.vertices += made.vertices;
            // One mesh that stopped short marks the level for the whole file, and a later mesh
            // cannot clear it.
            level.reached = level.reached && made.reached;
            if (made.measured) {
                // Deviations are shares, so they are not summed: the file shows its worst mesh.
                // Unmeasured levels are passed over and do not count as 0.
                keep_larger(level.deviation, made.deviation.max);
                if (made.deviation.posed)
                    keep_larger(level.posed_deviation, made.deviation.posed_max);
            }
        }
    }
    return file;
}

// Returns indexes into `files` and leaves the files where they are. Within a group the largest
// deviation comes first, then files without a figure, and equal ones go by path.
std::vector<size_t> review_order(const std::vector<ReviewFile>& files)
{
    std::vector<size_t> order(files.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&files](size_t a, size_t b) {
        const int rank_a = review_rank(files[a]), rank_b = review_rank(files[b]);
        if (rank_a != rank_b)
            return rank_a < rank_b;
        const std::optional<double> deviation_a = largest_deviation(files[a]), deviation_b = largest_deviation(files[b]);
        // Once this test is passed, both files have a figure or neither has, so checking
        // `deviation_a` alone is enough before both are read.
        if (deviation_a.has_value() != deviation_b.has_value())
            return deviation_a.has_value();
        if (deviation_a && *deviation_a != *deviation_b)
            return *deviation_a > *deviation_b;
        return files[a].path < files[b].path;
    });
    return order;
}

std::string review_page_html(const ReviewRun& run)
{
    // Already escaped and holding an entity for the arrow, so it must not be escaped again.
    const std::string title = html_escaped(run.input) + " &rarr; " + html_escaped(run.output);
    const std::vector<size_t> order = review_order(run.files);
    // The policy stands before the styles and the script because a policy in a meta element
    // governs only what follows it. The header cells must keep the order of file_row's cells,
    // since the script matches them by index.
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
        std::string(kContentPolicy) + "\">\n<title>qova-lod-mesh review: " + html_escaped(run.input) + "</title>\n<style>" + kStyle +
        "</style></head>\n<body>\n<h1>" + title + "</h1>\n<p id=\"summary\">" + html_escaped(summary(run)) +
        " Click a column's header to sort by it.</p>\n"
        "<table id=\"files\"><thead><tr><th data-key=\"status\" data-type=\"number\">Status</th>"
        "<th data-key=\"file\" data-type=\"text\">File</th><th data-key=\"meshes\" data-type=\"number\">Meshes</th>"
        "<th data-key=\"triangles\" data-type=\"number\">Triangles</th>"
        "<th data-key=\"kept\" data-type=\"number\">Last level</th>"
        "<th data-key=\"deviation\" data-type=\"number\">Largest deviation</th>"
        "<th data-key=\"short\" data-type=\"number\">Stopped short</th>"
        "<th data-key=\"seconds\" data-type=\"number\">Seconds</th><th>Levels</th><th>Notes and failures</th>"
        "</tr></thead>\n<tbody>\n";
    size_t row = 0;
    for (size_t k : order)
        if (review_rank(run.files[k]) != 4)
            html += file_row(run.files[k], row++);
    // The script runs as soon as it is read and looks up the table by its id, so it has to come
    // after the table.
    html += "</tbody></table>\n" + skipped_list(run, order) + "<script>" + kScript + "</script>\n</body></html>\n";
    return html;
}

bool check_review_page_path(const fs::path& page, const fs::path& input_folder, std::string* problem)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(page, error);
    // Resolves links and ".." as far as the path exists and accepts a missing end, so a page that
    // is yet to be written can be checked too.
    const fs::path real = fs::weakly_canonical(absolute, error);
    auto refuse = [&](const std::string& why) {
        *problem = "cannot write the review page " + page.string() + ": " + why;
        return false;
    };
    struct stat info {};
    if (stat(real.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return refuse("it is a folder");
    // The page is renamed over what stands there: a device, a FIFO or a
    // socket would become a file.
    if (stat(page.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return refuse("it is not a regular file");
    const fs::path folder = real.parent_path();
    // The page is made as a new file and renamed, which takes write permission on the folder and
    // not on an existing page.
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || access(folder.c_str(), W_OK) != 0)
        return refuse(folder.string() + " is not a folder it can write in");
    if (!input_folder.empty()) {
        // Resolved the same way as the page, so that a link or ".." in either path does not hide
        // that one lies inside the other. An empty `input_folder` skips this test.
        const fs::path input = fs::weakly_canonical(fs::absolute(input_folder, error), error);
        if (path_within(input, real)) {
            *problem = "--report-html " + page.string() + " is inside INPUT_DIR: write it outside the models' folder";
            return false;
        }
    }
    return true;
}

bool write_review_page(const fs::path& page, const std::string& html, std::string* problem)
{
    auto refuse = [&](const std::string& why) {
        *problem = "cannot write the review page " + page.string() + ": " + why;
        return false;
    };
    struct stat info {};
    // A page that does not exist yet makes stat fail and passes.
    if (stat(page.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return refuse("it is not a regular file");
    const fs::path folder = page.parent_path().empty() ? fs::path(".") : page.parent_path();
    // Made beside the page, as rename cannot cross file systems; mkstemp writes the unique ending
    // into this string.
    std::string temporary = (folder / ("." + page.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return refuse(std::strerror(errno));
    // Holds the errno of the first step that failed. Later steps run only while `written` is true,
    // apart from close, which has to release the descriptor in any case but does not replace an
    // earlier error.
    int error = 0;
    bool written = write_fully(fd, html.data(), html.size(), &error);
    if (written && fsync(fd) != 0)
        written = false, error = errno;
    if (close(fd) != 0 && written)
        written = false, error = errno;
    if (written && rename(temporary.c_str(), page.c_str()) != 0)
        written = false, error = errno;
    if (!written) {
        // rename did not take place, so an existing page is unchanged and only the temporary file
        // needs removing.
        unlink(temporary.c_str());
        return refuse(std::strerror(error));
    }
    return true;
}

} // namespace qova
