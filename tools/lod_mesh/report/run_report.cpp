/*
 * Turns a run's records into a JSON report, reads a one-file report back, and holds the record of
 * a one-file run while it goes. The builders nest from level to mesh to file, report_text adds the
 * totals, and write_run_report renames the text into place; read_file_record walks the same
 * nesting and checks it, so a key renamed in a builder must change in its reader too. The one-file
 * run lives in a single static FileReport: begin_file_report names the path, report_mesh and
 * report_cache_state add to it, and the finish functions write it at most once.
 */
#include "report/run_report.h"

#include "filters/vertex_guards.h"

#include "common/tool_line.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace qova {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr int kReportVersion = 1;
// Stands for the seconds in a report prepared before they are known.
constexpr double kSecondsMark = 987654321.125;
// The text the JSON library prints for kSecondsMark, which stopped_file_report_pieces searches
// for. The fraction .125 is 1/8, so a double holds the number exactly and it prints back digit for
// digit; the two constants must change together.
constexpr char kSecondsMarkText[] = "987654321.125";

// Null says the level was not measured, which read_deviation turns back into `measured` false. The
// posed pair is null when there were no poses, so that a 0 stays a real figure.
json deviation_json(const LevelRecord& level)
{
    if (!level.measured)
        return json(nullptr);
    const DeviationRecord& d = level.deviation;
    return json {{"mean", d.mean}, {"max", d.max}, {"posed_mean", d.posed ? json(d.posed_mean) : json(nullptr)},
        {"posed_max", d.posed ? json(d.posed_max) : json(nullptr)}};
}

// Keys that apply only to some levels are left out rather than written as null. The readers want
// `budget` with `met`, and `influences` with `joints`, whole or not at all, so both keys of a pair
// belong in one branch.
json level_json(const LevelRecord& level)
{
    json out {{"ratio", level.ratio}, {"triangles", level.triangles}, {"vertices", level.vertices},
        {"error", level.error}, {"reached", level.reached}, {"deviation", deviation_json(level)},
        {"joints_without_vertices", level.joints_without_vertices}};
    if (!level.budget.empty()) {
        out["budget"] = level.budget;
        out["met"] = level.met;
    }
    // The default of -1 means no value; 0 is a real share and is written.
    if (level.screen_coverage >= 0.0)
        out["screen_coverage"] = level.screen_coverage;
    if (level.skin_reduced) {
        out["influences"] = level.influences;
        out["joints"] = level.joints;
    }
    return out;
}

json mesh_json(const MeshRecord& mesh)
{
    json levels = json::array();
    for (const LevelRecord& level : mesh.levels)
        levels.push_back(level_json(level));
    return json {{"name", mesh.name}, {"triangles", mesh.triangles}, {"vertices", mesh.vertices},
        {"duplicates_dropped", mesh.duplicates},
        {"kept_as_is", mesh.kept_reason.empty() ? json(nullptr) : json(mesh.kept_reason)}, {"levels", levels}};
}

json file_json(const FileRecord& file)
{
    json meshes = json::array();
    for (const MeshRecord& mesh : file.meshes)
        meshes.push_back(mesh_json(mesh));
    return json {{"path", file.path}, {"output", file.output.empty() ? json(nullptr) : json(file.output)},
        {"status", file.status}, {"line", file.line.empty() ? json(nullptr) : json(file.line)},
        {"seconds", file.seconds}, {"meshes", meshes}, {"cache", file.cache.empty() ? "off" : file.cache}};
}

json totals_json(const RunRecord& run)
{
    uint64_t counts[4] = {0, 0, 0, 0};
    const char* statuses[4] = {"written", "failed", "skipped", "stopped"};
    uint64_t meshes = 0, triangles = 0;
    std::vector<uint64_t> after;
    json failed = json::array();
    for (const FileRecord& file : run.files) {
        // The comparison adds 0 or 1. A status outside the four words is counted in `files` alone.
        for (int k = 0; k < 4; ++k)
            counts[k] += file.status == statuses[k];
        if (file.status == "failed")
            failed.push_back(file.path);
        if (file.status != "written")
            continue;
        for (const MeshRecord& mesh : file.meshes) {
            ++meshes;
            triangles += mesh.triangles;
            if (after.size() < mesh.levels.size())
                after.resize(mesh.levels.size(), 0);
            for (size_t k = 0; k < after.size(); ++k)
                // A mesh kept as it was (or with fewer levels) counts whole in each level.
                after[k] += k < mesh.levels.size() ? mesh.levels[k].triangles : mesh.triangles;
        }
    }
    return json {{"files", run.files.size()}, {"written", counts[0]}, {"failed", counts[1]}, {"skipped", counts[2]},
        {"stopped", counts[3]}, {"failed_files", failed}, {"meshes", meshes}, {"triangles", triangles},
        {"triangles_by_level", after}, {"seconds", run.seconds}};
}

// A missing key fails even when `nullable` is set; only an explicit null reads as the empty
// string, the way mesh_json and file_json write one. `value` changes only on success.
bool get_string(const json& object, const char* key, std::string& value, bool nullable)
{
    const auto it = object.find(key);
    if (it == object.end())
        return false;
    if (nullable && it->is_null()) {
        value.clear();
        return true;
    }
    if (!it->is_string())
        return false;
    value = it->get<std::string>();
    return true;
}

// The parser stores a non-negative whole number as unsigned, so -1, 2.0 and a number too large for
// 64 bits are refused here instead of being converted.
bool get_count(const json& object, const char* key, uint64_t& value)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return false;
    value = it->get<uint64_t>();
    return true;
}

// "influences" and "joints", present together or not at all.
bool read_skin_reduction(const json& entry, LevelRecord& level)
{
    const bool has_influences = entry.contains("influences"), has_joints = entry.contains("joints");
    if (has_influences != has_joints)
        return false;
    level.skin_reduced = has_influences;
    return !has_influences ||
        (get_count(entry, "influences", level.influences) && get_count(entry, "joints", level.joints));
}

bool get_number(const json& object, const char* key, double& value);

// "budget" and "met", present together or not at all, and "screen_coverage" from 0 to 1 when present.
bool read_level_budget(const json& entry, LevelRecord& level)
{
    static const char* const kMetKinds[] = {"ratio", "triangles", "vertices", "deviation", "none"};
    const bool has_budget = entry.contains("budget"), has_met = entry.contains("met");
    if (has_budget != has_met)
        return false;
    if (has_budget) {
        // Indexing a const json object requires that the key exists; the equality test above
        // settles that for `met` as well as for `budget`.
        const json& budget = entry["budget"];
        const json& met = entry["met"];
        if (!budget.is_string() || budget.get<std::string>().empty() || !met.is_string())
            return false;
        level.budget = budget.get<std::string>();
        level.met = met.get<std::string>();
        if (std::find(std::begin(kMetKinds), std::end(kMetKinds), level.met) == std::end(kMetKinds))
            return false;
    }
    if (!entry.contains("screen_coverage"))
        return true;
    return get_number(entry, "screen_coverage", level.screen_coverage) && level.screen_coverage >= 0.0 &&
        level.screen_coverage <= 1.0;
}

// Takes whole numbers as well as fractions. The library writes NaN and infinity as null, so a
// level with such an `error` is refused when its report is read.
bool get_number(const json& object, const char* key, double& value)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return false;
    value = it->get<double>();
    return std::isfinite(value);
}

bool get_bool(const json& object, const char* key, bool& value)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return false;
    value = it->get<bool>();
    return true;
}

// A level's "deviation": null, or an object of finite shares of at least 0,
// its posed pair both numbers or both null.
bool read_deviation(const json& object, LevelRecord& level)
{
    const auto it = object.find("deviation");
    if (it == object.end())
        return false;
    level.measured = !it->is_null();
    if (!level.measured)
        return true;
    DeviationRecord& d = level.deviation;
    if (!it->is_object() || !get_number(*it, "mean", d.mean) || !get_number(*it, "max", d.max))
        return false;
    const auto posed_mean = it->find("posed_mean"), posed_max = it->find("posed_max");
    if (posed_mean == it->end() || posed_max == it->end())
        return false;
    d.posed = !posed_mean->is_null();
    if (d.posed != !posed_max->is_null())
        return false;
    if (d.posed && (!get_number(*it, "posed_mean", d.posed_mean) || !get_number(*it, "posed_max", d.posed_max)))
        return false;
    // An unposed level still has the default 0 in its posed pair, so testing all four figures
    // works for it too.
    return d.mean >= 0.0 && d.max >= 0.0 && d.posed_mean >= 0.0 && d.posed_max >= 0.0;
}

bool read_mesh(const json& object, MeshRecord& mesh)
{
    if (!object.is_object() || !get_string(object, "name", mesh.name, false) ||
        !get_count(object, "triangles", mesh.triangles) || !get_count(object, "vertices", mesh.vertices) ||
        !get_count(object, "duplicates_dropped", mesh.duplicates) ||
        !get_string(object, "kept_as_is", mesh.kept_reason, true))
        return false;
    const auto levels = object.find("levels");
    if (levels == object.end() || !levels->is_array())
        return false;
    for (const json& entry : *levels) {
        // A fresh record for each entry, so that optional keys absent here give the defaults and
        // not the values of the level before.
        LevelRecord level;
        if (!entry.is_object() || !get_number(entry, "ratio", level.ratio) ||
            !get_count(entry, "triangles", level.triangles) || !get_count(entry, "vertices", level.vertices) ||
            !get_number(entry, "error", level.error) || !get_bool(entry, "reached", level.reached) ||
            !read_deviation(entry, level) ||
            !get_count(entry, "joints_without_vertices", level.joints_without_vertices) ||
            !read_level_budget(entry, level) ||
            !read_skin_reduction(entry, level))
            return false;
        mesh.levels.push_back(level);
    }
    return true;
}

std::string report_text(const RunRecord& run)
{
    json files = json::array();
    for (const FileRecord& file : run.files)
        files.push_back(file_json(file));
    json document {{"qova_lod_mesh_report", kReportVersion}, {"input", run.input}, {"output", run.output}};
    if (!run.shard.empty())
        document["shard"] = run.shard;
    document["files"] = files;
    document["totals"] = totals_json(run);
    // Names are bytes from the file system and the models: never refuse them for their encoding.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The one-file run's record, between begin_file_report and finish_file_report.
struct FileReport {
    // Empty means that no report was asked for or that it was dropped; the functions below test it
    // before they touch files[0].
    std::string path;
    RunRecord run;
    std::chrono::steady_clock::time_point started;
    bool finished = false;
};

FileReport& file_report()
{
    static FileReport report;
    return report;
}

// Completes the record and writes it, whichever way the run ended. With no path, or once finished,
// it returns true and leaves *problem alone.
bool finish_with_status(const char* status, const std::string& line, std::string* problem)
{
    FileReport& report = file_report();
    if (report.path.empty() || report.finished)
        return true;
    // Set before the write, so a write that fails is not tried again: a later fail_file_run prints
    // its line and leaves the report alone.
    report.finished = true;
    FileRecord& file = report.run.files[0];
    file.status = status;
    file.line = line;
    if (file.status != "written")
        file.meshes.clear(); // nothing was written for them
    // One file makes up the whole run, so its time is the run's too. The steady clock keeps the
    // difference right when the system time is changed.
    file.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - report.started).count();
    report.run.seconds = file.seconds;
    return write_run_report(report.path, report.run, problem);
}

} // namespace

// Gives a mesh one level at most, and none when it was kept. `measured`, `budget`, `met` and
// `screen_coverage` stay at their defaults here.
MeshRecord mesh_record(const MeshPart& part, const PartRequest& request, const PartLod& lod, double ratio)
{
    MeshRecord mesh;
    mesh.name = part.name;
    mesh.triangles = request.triangles;
    mesh.vertices = part.positions.size() / 3;
    mesh.duplicates = request.duplicates;
    if (!request.kept_reason.empty()) {
        mesh.kept_reason = request.kept_reason;
        return mesh;
    }
    LevelRecord level;
    level.ratio = ratio;
    level.triangles = lod.indices.size() / 3;
    // Counts the distinct vertices the level's triangles use. Indices 0 1 2 2 1 3 are two
    // triangles and six entries, yet set four flags, so `vertices` becomes 4. An index past the
    // part's vertices is not counted.
    std::vector<bool> used(mesh.vertices, false);
    for (uint32_t index : lod.indices)
        if (index < used.size() && !used[index]) {
            used[index] = true;
            ++level.vertices;
        }
    level.error = double(lod.error) * double(request.error_to_model);
    level.reached = lod.reached;
    level.joints_without_vertices = joints_without_vertices(part, lod.indices).size();
    level.skin_reduced = lod.skin.reduced;
    // A negative int would turn into a huge unsigned count, so it is raised to 0 before the
    // conversion.
    level.influences = uint64_t(std::max(0, lod.skin.influences));
    level.joints = uint64_t(std::max(0, lod.skin.joints_used));
    mesh.levels.push_back(level);
    return mesh;
}

bool write_run_report(const fs::path& path, const RunRecord& run, std::string* problem)
{
    const std::string text = report_text(run);

    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // The temporary file must lie in the same folder, because rename works only within one file
    // system. mkstemp replaces the six X inside the string itself, so `temporary` holds the real
    // name from then on.
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *problem = "cannot write the report " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    size_t written = 0;
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped; a
    // call that a signal interrupted is tried again.
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += size_t(n);
    }
    const int saved_errno = errno;
    const bool complete = written == text.size() && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    // The conditions are tested in order, so rename runs only once the whole text is written,
    // synced and closed. On failure the temporary file is removed and what stood at `path` stays.
    if (!complete || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
        *problem = "cannot write the report " + path.string() + ": " +
            std::strerror(written != text.size() ? saved_errno : errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Pass a fresh `file`: meshes are appended, and after false it may be partly filled. The stored
// `path` and `output` are not read, so the caller's own values stay.
bool read_file_record(const fs::path& path, FileRecord& file, std::string* problem)
{
    std::ifstream stream(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // With exceptions off, bad JSON comes back as a discarded value, and so does the empty text of
    // a file that could not be opened.
    const json document = json::parse(text, nullptr, false);
    auto wrong = [&]() {
        *problem = "its worker's record is missing or malformed";
        return false;
    };
    if (!stream.good() && !stream.eof())
        return wrong();
    if (document.is_discarded() || !document.is_object())
        return wrong();
    const auto files = document.find("files");
    // A one-file run writes exactly one entry, so a report of several files is refused.
    if (files == document.end() || !files->is_array() || files->size() != 1 || !(*files)[0].is_object())
        return wrong();
    const json& entry = (*files)[0];
    if (!get_string(entry, "status", file.status, false) || !get_string(entry, "line", file.line, true) ||
        !get_number(entry, "seconds", file.seconds))
        return wrong();
    const auto meshes = entry.find("meshes");
    if (meshes == entry.end() || !meshes->is_array())
        return wrong();
    for (const json& object : *meshes) {
        MeshRecord mesh;
        if (!read_mesh(object, mesh))
            return wrong();
        file.meshes.push_back(mesh);
    }
    // Absent from reports written before the cache; anything else is no state of ours.
    const auto cache = entry.find("cache");
    if (cache != entry.end()) {
        if (!cache->is_string() || (*cache != "hit" && *cache != "miss" && *cache != "off"))
            return wrong();
        file.cache = *cache == "off" ? std::string() : cache->get<std::string>();
    }
    return true;
}

// An empty `report_path` leaves reporting off. `finished` is not reset, so the finish functions
// write one report at most in the life of the process.
void begin_file_report(const std::string& report_path, const std::string& input, const std::string& output)
{
    FileReport& report = file_report();
    report.path = report_path;
    report.started = std::chrono::steady_clock::now();
    report.run.input = input;
    report.run.output = output;
    // report_mesh and the finish functions use files[0] without checking the size; this entry
    // makes that valid once a path is set.
    report.run.files.assign(1, FileRecord());
    report.run.files[0].path = input;
    report.run.files[0].output = output;
}

void report_mesh(const MeshRecord& mesh)
{
    FileReport& report = file_report();
    if (!report.path.empty())
        report.run.files[0].meshes.push_back(mesh);
}

void report_cache_state(const std::string& state)
{
    FileReport& report = file_report();
    if (!report.path.empty())
        report.run.files[0].cache = state;
}

bool finish_file_report(bool written, const std::string& line, std::string* problem)
{
    return finish_with_status(written ? "written" : "failed", line, problem);
}

bool finish_stopped_file_report(const std::string& line, std::string* problem)
{
    return finish_with_status("stopped", line, problem);
}

// Prepares the text ahead of time, because building JSON allocates memory, which a signal handler
// must not do. It works on a copy, so the live record keeps its meshes and status.
std::vector<std::string> stopped_file_report_pieces(const std::string& line)
{
    const FileReport& report = file_report();
    if (report.path.empty())
        return {};
    RunRecord run = report.run;
    run.files[0].status = "stopped";
    run.files[0].line = line;
    run.files[0].meshes.clear();
    // A value no other number takes; the key before it cannot occur inside
    // a JSON string, where every quote is escaped.
    run.files[0].seconds = run.seconds = kSecondsMark;
    const std::string text = report_text(run);
    // Includes the one space that dump puts after a colon when it indents; without indentation the
    // mark would not be found.
    const std::string mark = std::string("\"seconds\": ") + kSecondsMarkText;
    std::vector<std::string> pieces;
    size_t from = 0;
    // Each cut ends a piece right after `"seconds": ` and starts the next one behind the marked
    // number. The file's value and the total's make two cuts and so three pieces; a number written
    // between neighbours completes the JSON.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, from)) {
        const size_t value = at + mark.size() - std::strlen(kSecondsMarkText);
        pieces.push_back(text.substr(from, value - from));
        from = at + mark.size();
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

void drop_file_report()
{
    // The path is the switch the other functions test, so clearing it is enough to silence them.
    file_report().path.clear();
}

int fail_file_run(const std::string& line)
{
    // Printed before the report is attempted, so the line appears even if that write fails; the
    // second problem then gets a line of its own and the status is still 1.
    print_tool_line(line);
    std::string report_problem;
    if (!finish_file_report(false, line, &report_problem))
        print_tool_line(report_problem);
    return 1;
}

} // namespace qova
