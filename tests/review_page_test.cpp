// The review page (--report-html): names from files kept as text, the order
// a person reads it in, the figures summed from the report, the page's path
// checked and written whole; and the page a folder run writes, opened in a
// real browser: it loads without a console message, shows every model file,
// sorts by the address's #sort, and draws something.
#include "review/review_page.h"

#include "js_peer.h"
#include "obj_text.h"
#include "synthetic_mesh.h"
#include "tool_runs.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qova::testing::ScratchDir;
using qova::testing::read_text;

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

qova::ReviewFile written_file(const std::string& path, bool reached, std::optional<double> deviation)
{
    qova::ReviewFile file;
    file.path = path;
    file.output = path;
    file.status = "written";
    file.meshes = 1;
    file.levels.resize(2);
    file.levels[0].triangles = 100;
    file.levels[1].ratio = 0.5;
    file.levels[1].triangles = reached ? 50 : 80;
    file.levels[1].reached = reached;
    file.levels[1].deviation = deviation;
    return file;
}

qova::ReviewFile ended_file(const std::string& path, const std::string& status, const std::string& line)
{
    qova::ReviewFile file;
    file.path = path;
    file.status = status;
    file.line = line;
    return file;
}

TEST(ReviewPage, EscapesNamesAsText)
{
    struct Case {
        std::string given, escaped;
    } cases[] = {
        {"plain/hero.glb", "plain/hero.glb"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b\"c'd", "a&amp;b&quot;c&#39;d"},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"}, // UTF-8 kept
        {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
        {"cut\xE2\x86", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},           // a sequence the text ends inside
        {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"},         // an overlong '/'
        {"half\xED\xA0\x80", "half\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"bell\x07\x1B[2J", "bell\xEF\xBF\xBD\xEF\xBF\xBD[2J"},   // controls
        {"c1\xC2\x85", "c1\xEF\xBF\xBD"},                         // NEL, a C1 control
        {"tab\tand\nline", "tab\tand\nline"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qova::html_escaped(c.given), c.escaped) << c.given;
}

// A hostile name and line reach the page as text only: the page's own
// script is its only one, nothing can be loaded, and the name's markup is
// nowhere in it unescaped, in text or in attributes.
TEST(ReviewPage, HostileNamesStayText)
{
    const std::string hostile = "x\"><img src=http://example.invalid/a onerror=alert(1)><script>alert(2)</script>'.glb";
    qova::ReviewRun run;
    run.input = "<in>";
    run.output = "out\"dir";
    run.files.push_back(written_file(hostile, true, 0.01));
    run.files.back().levels[0].picture = {0x89, 'P', 'N', 'G'};
    run.files.back().notes = {"note with <b>markup</b>"};
    run.files.push_back(ended_file("fails.obj", "failed", "cannot import <i>it</i> & more"));
    const std::string html = qova::review_page_html(run);

    EXPECT_EQ(count_of(html, "<script"), 1u);
    EXPECT_EQ(count_of(html, "<img"), 1u);
    EXPECT_EQ(count_of(html, "src=\""), count_of(html, "src=\"data:image/png;base64,"));
    EXPECT_EQ(html.find("<b>markup"), std::string::npos);
    EXPECT_EQ(html.find("<i>it"), std::string::npos);
    EXPECT_EQ(html.find("<in>"), std::string::npos);
    EXPECT_NE(html.find(qova::html_escaped(hostile)), std::string::npos);
    EXPECT_NE(html.find("cannot import &lt;i&gt;it&lt;/i&gt; &amp; more"), std::string::npos);
    EXPECT_NE(html.find("default-src 'none'; img-src data:"), std::string::npos);
    EXPECT_NE(html.find("src=\"data:image/png;base64,iVBORw==\""), std::string::npos);
}

// Failed, then stopped, then files with a level that stopped short, then the
// rest; in each group the largest deviation first (none measured last),
// then by path; skipped files last, apart from the table.
TEST(ReviewPage, ListsFailuresAndFarOffLevelsFirst)
{
    std::vector<qova::ReviewFile> files;
    files.push_back(written_file("calm.obj", true, 0.001));
    files.push_back(ended_file("notes.txt", "skipped", "not a model file"));
    files.push_back(written_file("unmeasured.obj", true, std::nullopt));
    files.push_back(written_file("short-far.obj", false, 0.2));
    files.push_back(ended_file("b-failed.obj", "failed", "crashed"));
    files.push_back(written_file("far.obj", true, 0.3));
    files.push_back(ended_file("stopped.obj", "stopped", "not started before the stop"));
    files.push_back(written_file("short-near.obj", false, 0.01));
    files.push_back(ended_file("a-failed.obj", "failed", "no triangles"));
    files.push_back(written_file("also-calm.obj", true, 0.001));
    files.back().levels[1].posed_deviation = 0.25; // posed, it is far off
    const std::vector<std::string> expected = {"a-failed.obj", "b-failed.obj", "stopped.obj", "short-far.obj",
        "short-near.obj", "far.obj", "also-calm.obj", "calm.obj", "unmeasured.obj", "notes.txt"};

    std::vector<std::string> listed;
    for (size_t k : qova::review_order(files))
        listed.push_back(files[k].path);
    EXPECT_EQ(listed, expected);

    qova::ReviewRun run;
    run.files = files;
    const std::string html = qova::review_page_html(run);
    size_t last = 0;
    for (size_t k = 0; k + 1 < expected.size(); ++k) {
        const size_t at = html.find("data-v=\"" + expected[k] + "\"");
        ASSERT_NE(at, std::string::npos) << expected[k];
        EXPECT_GT(at, last) << expected[k];
        last = at;
    }
    const size_t skipped = html.find("<details id=\"skipped\">");
    ASSERT_NE(skipped, std::string::npos);
    EXPECT_GT(html.find("notes.txt"), skipped);
    EXPECT_GT(skipped, html.find("</table>"));
    EXPECT_NE(html.find("9 model files: 6 written (2 with a level stopped short), 2 failed, 1 stopped; 1 other file "
                        "skipped."),
        std::string::npos);
}

qova::LevelRecord level_record(double ratio, uint64_t triangles, uint64_t vertices, bool reached)
{
    qova::LevelRecord level;
    level.ratio = ratio;
    level.triangles = triangles;
    level.vertices = vertices;
    level.reached = reached;
    return level;
}

// The levels' figures are the sums over the meshes, a mesh kept as it was
// (or with fewer levels) counting whole; a level falls short when any mesh
// did, and its deviation is the largest measured.
TEST(ReviewPage, SumsEachLevelOverTheMeshes)
{
    qova::FileRecord record;
    record.path = "hero.glb";
    record.status = "written";
    qova::MeshRecord body {"Body", 1000, 600, 0, "", {}};
    qova::LevelRecord half = level_record(0.5, 500, 300, true);
    half.measured = true;
    half.deviation.max = 0.02;
    half.deviation.posed = true;
    half.deviation.posed_max = 0.03;
    const qova::LevelRecord quarter = level_record(0.25, 260, 150, false);
    body.levels = {half, quarter};
    qova::MeshRecord eyes {"Eyes", 100, 80, 0, "", {}};
    qova::LevelRecord eyes_half = level_record(0.5, 50, 40, true);
    eyes_half.measured = true;
    eyes_half.deviation.max = 0.05;
    eyes.levels = {eyes_half};
    qova::MeshRecord lashes {"Lashes", 10, 30, 0, "it has no UVs", {}};
    record.meshes = {body, eyes, lashes};

    const qova::ReviewFile file = qova::review_file(record);
    ASSERT_EQ(file.levels.size(), 3u);
    EXPECT_EQ(file.meshes, 3u);
    EXPECT_EQ(file.levels[0].triangles, 1110u);
    EXPECT_EQ(file.levels[0].vertices, 710u);
    EXPECT_EQ(file.levels[1].triangles, 560u);
    EXPECT_EQ(file.levels[1].vertices, 370u);
    EXPECT_TRUE(file.levels[1].reached);
    EXPECT_EQ(file.levels[1].deviation, 0.05);
    EXPECT_EQ(file.levels[1].posed_deviation, 0.03);
    EXPECT_EQ(file.levels[2].triangles, 260u + 100u + 10u);
    EXPECT_EQ(file.levels[2].vertices, 150u + 80u + 30u);
    EXPECT_FALSE(file.levels[2].reached);
    EXPECT_FALSE(file.levels[2].deviation.has_value()); // "-" on the page
    EXPECT_EQ(file.notes, std::vector<std::string> {"Lashes: kept as it was (it has no UVs)"});

    record.status = "failed";
    record.line = "crashed";
    EXPECT_TRUE(qova::review_file(record).levels.empty());
}

// The page's path is refused before any work where the rename would turn a
// special file into a page or where it is a folder; written, it replaces
// the old page whole and leaves nothing beside it.
TEST(ReviewPage, PathIsCheckedAndThePageWrittenWhole)
{
    ScratchDir dir;
    const fs::path fifo = fs::path(dir.path()) / "fifo.html";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(fs::path(dir.path()) / "folder.html");
    fs::create_directory(fs::path(dir.path()) / "models");
    struct Case {
        fs::path page, input;
        std::string problem;
    } cases[] = {
        {fifo, {}, "it is not a regular file"},
        {fs::path(dir.path()) / "folder.html", {}, "it is a folder"},
        {fs::path(dir.path()) / "no-such-folder" / "page.html", {}, "is not a folder it can write in"},
        {fs::path(dir.path()) / "models" / "page.html", fs::path(dir.path()) / "models", "is inside INPUT_DIR"},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_FALSE(qova::check_review_page_path(c.page, c.input, &problem)) << c.page;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    std::string problem;
    EXPECT_FALSE(qova::write_review_page(fifo, "<p>x</p>", &problem));
    struct stat info {};
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    const fs::path page = fs::path(dir.path()) / "page.html";
    EXPECT_TRUE(qova::check_review_page_path(page, fs::path(dir.path()) / "models", &problem)) << problem;
    ASSERT_TRUE(qova::write_review_page(page, "old", &problem)) << problem;
    ASSERT_TRUE(qova::write_review_page(page, "new page", &problem)) << problem;
    EXPECT_EQ(read_text(page.string()), "new page");
    EXPECT_EQ(qova::testing::names_in(dir.path()),
        (std::set<std::string> {"fifo.html", "folder.html", "models", "page.html"}));
}

// --- The tool's pages, and a real browser on them. ---

void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(qova::testing::write_file(path.string(), text.data(), text.size())) << path;
}

std::string capsule_obj(int copies)
{
    const qova::LodMesh mesh = qova::make_capsule_mesh(16, 8, 5);
    std::ostringstream obj;
    for (int copy = 0; copy < copies; ++copy) {
        const std::string name = "part" + std::to_string(copy);
        qova::testing::append_obj(obj, mesh, name.c_str(), 3.0f * float(copy), 1 + uint32_t(copy) * mesh.vertex_count());
    }
    return obj.str();
}

// The model files of the folder fixture, one failing and one named to break
// out of its markup.
const char kHostileName[] = "a<b>&\"c'.obj";

void write_folder_fixture(const fs::path& input)
{
    write_text(input / "hero.obj", capsule_obj(2));
    write_text(input / "props" / "crate.obj", capsule_obj(1));
    write_text(input / kHostileName, capsule_obj(1));
    write_text(input / "broken.obj", "v 0 0 0\nv 1 0 0\nl 1 2\n");
    write_text(input / "notes.txt", "not a model\n");
}

// Where the browser is, or "" when it is not installed.
std::string find_chromium()
{
    for (const char* name : {"chromium", "chromium-browser"}) {
        const char* path = std::getenv("PATH");
        std::stringstream folders(path != nullptr ? path : "/usr/bin");
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            const fs::path candidate = fs::path(folder) / name;
            if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
    }
    return "";
}

// Headless Chromium on `url` with its own profile, its console on stderr;
// each run within a minute.
qova::ChildResult run_chromium(const std::string& chromium, const std::string& profile,
    const std::vector<std::string>& more)
{
    qova::ChildOptions options;
    options.arguments = {"--headless", "--disable-gpu", "--no-sandbox", "--no-first-run", "--hide-scrollbars",
        "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"};
    options.arguments.insert(options.arguments.end(), more.begin(), more.end());
    options.timeout_seconds = 60;
    qova::ChildResult run = qova::run_child(chromium, {}, options);
    EXPECT_TRUE(run.succeeded()) << qova::describe_child_end(run, "chromium") << "\n" << run.err;
    return run;
}

// What the page logged to its console, one line each.
std::vector<std::string> console_lines(const std::string& err)
{
    std::vector<std::string> lines;
    std::stringstream stream(err);
    std::string line;
    while (std::getline(stream, line))
        if (line.find(":CONSOLE") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The table's rows in the order the DOM holds them, by their file cells' sort value.
std::vector<std::string> row_files(const std::string& dom)
{
    std::vector<std::string> files;
    const std::string mark = "<td class=\"file\" data-v=\"";
    for (size_t at = dom.find(mark); at != std::string::npos; at = dom.find(mark, at + 1)) {
        const size_t start = at + mark.size();
        files.push_back(dom.substr(start, dom.find('"', start) - start));
    }
    return files;
}

// The luminance's standard deviation over a PNG's pixels; -1 when it cannot be read.
double luminance_spread(const std::string& path, uint32_t* width)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return -1.0;
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> gray(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr) || gray.empty())
        return -1.0;
    *width = image.width;
    double sum = 0.0, squares = 0.0;
    for (unsigned char value : gray) {
        sum += value;
        squares += double(value) * value;
    }
    const double mean = sum / double(gray.size());
    return std::sqrt(std::max(0.0, squares / double(gray.size()) - mean * mean));
}

// A folder run's page, failures first, opened in Chromium: no console
// message (a script error, a blocked load), every model file in the DOM with
// its name as text, #sort=file-desc sorting the rows by the page's own
// script, and a screenshot that is not one flat colour.
TEST(ReviewPageInBrowser, FolderRunPageLoadsShowsEveryFileAndSorts)
{
    const std::string chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (Debian's chromium package): the page is not opened in a browser";
    ScratchDir dir;
    const fs::path input = fs::path(dir.path()) / "models", output = fs::path(dir.path()) / "lods";
    write_folder_fixture(input);
    const std::string page = dir.path() + "/review.html";
    const qova::ChildResult run = qova::testing::run_tool(
        {"--lods", "0.5,0.25", "--jobs", "2", "--report-html", page, input.string(), output.string()}, 300);
    ASSERT_EQ(run.exit_status, 1) << run.err; // broken.obj fails
    EXPECT_NE(run.err.find("broken.obj"), std::string::npos) << run.err;
    const std::string html = read_text(page);
    // Three levels drawn for each written file.
    EXPECT_EQ(count_of(html, "src=\"data:image/png;base64,"), 9u);
    for (const std::string& name : qova::testing::names_in(dir.path()))
        EXPECT_NE(name.rfind(".review.html", 0), 0u) << "left beside the page: " << name;

    // Failures first as written; the browser's own script then sorts by #sort.
    const std::vector<std::string> written_order = row_files(html);
    ASSERT_EQ(written_order.size(), 4u);
    EXPECT_EQ(written_order[0], "broken.obj");

    const std::string url = "file://" + page;
    const std::string profile = dir.path() + "/profile";
    const qova::ChildResult loaded = run_chromium(chromium, profile, {"--dump-dom", url + "#sort=file-desc"});
    EXPECT_EQ(console_lines(loaded.err), std::vector<std::string> {}) << loaded.err;
    const std::string dom(loaded.out.begin(), loaded.out.end());
    const std::string hostile_attribute = "a&lt;b&gt;&amp;&quot;c'.obj";
    EXPECT_EQ(row_files(dom),
        (std::vector<std::string> {"props/crate.obj", "hero.obj", "broken.obj", hostile_attribute}))
        << dom.substr(0, 2000);
    EXPECT_NE(dom.find(">a&lt;b&gt;&amp;\"c'.obj<"), std::string::npos); // shown as text
    EXPECT_EQ(dom.find("<b>&amp;"), std::string::npos);                  // never as markup
    EXPECT_NE(dom.find("notes.txt"), std::string::npos);
    EXPECT_NE(dom.find("aria-sort=\"descending\""), std::string::npos);

    const std::string screenshot = dir.path() + "/review.png";
    run_chromium(chromium, profile, {"--screenshot=" + screenshot, "--window-size=1280,900", url});
    uint32_t width = 0;
    const double spread = luminance_spread(screenshot, &width);
    EXPECT_EQ(width, 1280u);
    EXPECT_GT(spread, 20.0) << "the screenshot is nearly one colour";
}

// A one-file run's page holds its one file with LOD0 and each level drawn;
// its path is refused before any work (nothing written) where the page
// would take another of the run's files or replace a special file.
TEST(ReviewPageInBrowser, OneFileRunWritesItsPageAndRefusesBadPaths)
{
    ScratchDir dir;
    const fs::path input = fs::path(dir.path()) / "in" / "hero.obj";
    write_text(input, capsule_obj(2));
    const std::string out = dir.path() + "/out";
    fs::create_directory(out);
    const std::string page = dir.path() + "/hero.html";
    const qova::ChildResult run = qova::testing::run_tool(
        {"--lods", "0.5", "--report-html", page, input.string(), out + "/hero.obj"}, 120);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string html = read_text(page);
    EXPECT_EQ(count_of(html, "src=\"data:image/png;base64,"), 2u);
    EXPECT_EQ(count_of(html, "<td class=\"file\""), 1u);
    EXPECT_NE(html.find("1 model file: 1 written"), std::string::npos);

    const std::string fifo = dir.path() + "/fifo.html";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string problem;
    } cases[] = {
        {{"--report-html", fifo}, "it is not a regular file"},
        {{"--report-html", page, "--report", page}, "is the --report file"},
        {{"--report-html", input.string()}, "is INPUT, OUTPUT or the preview"},
        {{"--report-html", page, "--list"}, "not for --list"},
        {{"--report-html", page, "--cache", dir.path() + "/cache"}, "leave out --report-html or --cache"},
        {{"--report-html"}, "--report-html takes a path"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        if (c.problem != "--report-html takes a path")
            arguments.insert(arguments.end(), {input.string(), out + "/again.obj"});
        const auto before = qova::testing::snapshot(dir.path());
        qova::testing::expect_one_failure_line(qova::testing::run_tool(arguments, 60), c.problem);
        EXPECT_EQ(qova::testing::snapshot(dir.path()), before) << c.problem;
    }
}

} // namespace
