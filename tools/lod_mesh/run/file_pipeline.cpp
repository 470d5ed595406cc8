#include "run/file_pipeline.h"

#include "common/terminal_text.h"
#include "common/tool_line.h"
#include "filters/requests.h"
#include "filters/short_levels.h"
#include "filters/vertex_guards.h"
#include "output/stop_signals.h"
#include "preview/preview.h"
#include "quality/level_deviation.h"
#include "report/run_report.h"
#include "review/review_page.h"
#include "review/review_pictures.h"
#include "run/chain_options.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace qova {

namespace {

namespace fs = std::filesystem;

// One line on standard output. Names in it come from the model and the file
// system: escaped, they can neither drive the terminal nor start a line.
void print_output_line(const std::string& line)
{
    std::printf("%s\n", printable(line).c_str());
}

// The end of a run a stop came to: its line, and its report saying so.
int end_stopped_run()
{
    const int status = stopped_file_run();
    std::string problem;
    if (!finish_stopped_file_report(stop_line(stop_signal()), &problem))
        print_tool_line(problem);
    return status;
}

// The levels a run makes and how they are laid out.
struct LevelPlan {
    std::vector<double> ratios;
    LevelLayout layout = LevelLayout::kReplace;
    size_t part_count = 0;

    size_t level_of(size_t request) const { return request / part_count; }
    size_t part_of(size_t request) const { return request % part_count; }
};

LevelPlan plan_levels(const ToolOptions& options, size_t part_count)
{
    LevelPlan plan;
    plan.part_count = part_count;
    if (options.lods.empty()) {
        plan.ratios = {options.ratio};
        plan.layout = LevelLayout::kReplace;
    } else {
        plan.ratios = options.lods;
        plan.layout = options.split ? LevelLayout::kSplit : LevelLayout::kChain;
    }
    return plan;
}

// How a request is named in the lines: the part alone when the model is
// replaced, with its level in a chain.
std::string request_name(const LevelPlan& plan, const std::vector<MeshPart>& parts, size_t request)
{
    const std::string& name = parts[plan.part_of(request)].name;
    if (plan.layout == LevelLayout::kReplace)
        return name;
    return name + " LOD" + std::to_string(plan.level_of(request) + 1);
}

// Every level of every part is its own request, all in one pool; the levels
// of a part share one encoded body. Requests are ordered level by level.
// `guards` and `part_settings` get each part's (the settings name the guards).
bool build_requests(const LevelPlan& plan, const FileJob& job, const std::vector<MeshPart>& parts,
    std::vector<VertexGuards>& guards, std::vector<RequestSettings>& part_settings, std::vector<PartRequest>& requests,
    std::string* problem)
{
    const ToolOptions& options = *job.options;
    RequestSettings settings {options.ratio, options.target_error, options.normal_weight, options.uv_weight,
        options.options};
    settings.skeleton = !options.ignore_skeleton;
    settings.pose_weight = options.pose_weight;
    // Locks need the extended program; without one the parts go unguarded.
    guards = job.run_settings.ext_filter.empty() ? std::vector<VertexGuards>(parts.size())
                                                 : guard_vertices(parts, settings.skeleton);
    part_settings.assign(parts.size(), settings);
    requests.assign(plan.ratios.size() * parts.size(), PartRequest());
    for (size_t k = 0; k < parts.size(); ++k) {
        part_settings[k].vertex_flags = guards[k].flags.empty() ? nullptr : &guards[k].flags;
        std::vector<PartRequest> levels;
        if (!build_level_requests(parts[k], part_settings[k], plan.ratios, levels, problem))
            return false;
        for (size_t level = 0; level < levels.size(); ++level)
            requests[level * parts.size() + k] = std::move(levels[level]);
    }
    return true;
}

// The first failure, named; "" when every filter that had to run did.
std::string first_failure(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<FilterRun>& runs)
{
    // After a failure no further filter starts: name the first that failed.
    for (size_t r = 0; r < requests.size(); ++r)
        if (runs[r].ran && !runs[r].done && !runs[r].vanished)
            return request_name(plan, parts, r) + ": " + runs[r].problem;
    for (size_t r = 0; r < requests.size(); ++r)
        if (requests[r].kept_reason.empty() && !runs[r].done && !runs[r].vanished)
            return request_name(plan, parts, r) + ": not run";
    return "";
}

// What a part that would vanish at `level` keeps: the level before, or the
// part as it was read at the first level and when the model is replaced.
std::string kept_level_text(size_t level)
{
    return level == 0 ? "as it was" : "as LOD" + std::to_string(level);
}

// A part the simplifier would leave without a triangle at some level keeps
// its previous level's list (LOD0's at the first level) rather than failing
// the model; each such part and level gets a note. Levels are filled in
// order, so a part that vanishes at two levels keeps the same list in both.
void keep_vanished_parts(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<FilterRun>& runs, std::vector<std::vector<PartLod>>& lods, std::vector<std::string>& notes)
{
    for (size_t r = 0; r < runs.size(); ++r) {
        if (!runs[r].vanished)
            continue;
        const size_t level = plan.level_of(r), k = plan.part_of(r);
        PartLod kept;
        kept.indices = level == 0 ? parts[k].indices : lods[level - 1][k].indices;
        kept.error = level == 0 ? 0.0f : lods[level - 1][k].error;
        lods[level][k] = std::move(kept);
        notes.push_back(request_name(plan, parts, r) + " would vanish: the simplifier leaves no triangle of it at " +
            percent(plan.ratios[level]) + ", so it keeps " + (level == 0 ? "its " : "LOD" + std::to_string(level) + "'s ") +
            std::to_string(lods[level][k].indices.size() / 3) + " triangles");
    }
}

// Each level's model: the model itself when it is replaced, else a copy of
// LOD0 with that level's triangle lists applied. Each level's lists are let
// go of once applied: the model holds them now. False with *problem set as
// the line reads.
bool make_levels(const LevelPlan& plan, ModelRoute& model, std::vector<std::vector<PartLod>>& lods,
    std::vector<std::unique_ptr<ModelRoute>>& levels, std::string* problem)
{
    auto release = [&lods](size_t level) { std::vector<PartLod>().swap(lods[level]); };
    if (plan.layout == LevelLayout::kReplace) {
        const bool applied = model.apply(lods[0], problem);
        release(0);
        return applied;
    }
    for (size_t level = 0; level < plan.ratios.size(); ++level) {
        const std::string name = "LOD" + std::to_string(level + 1);
        std::unique_ptr<ModelRoute> copy = model.copy(problem);
        if (!copy) {
            *problem += " for " + name;
            return false;
        }
        if (!copy->apply(lods[level], problem)) {
            *problem = name + ": " + *problem;
            return false;
        }
        release(level);
        levels.push_back(std::move(copy));
    }
    return true;
}

// Writes every file of the run into staging; `written` gets the targets, the
// model file first. False with *problem set as the line reads.
bool write_levels(const FileJob& job, const LevelPlan& plan, std::vector<std::unique_ptr<ModelRoute>>& levels,
    std::vector<fs::path>& written, std::vector<std::string>* notes, std::string* problem)
{
    const SideFilePlacer place = [&job](const fs::path& relative) { return job.staging->stage(relative); };
    auto write = [&](ModelRoute& model, const fs::path& target) {
        if (model.write(job.staging->path() / target.filename(), place, notes, problem))
            return true;
        *problem = "cannot write " + target.string() + ": " + *problem;
        return false;
    };
    if (plan.layout == LevelLayout::kSplit) {
        for (size_t level = 0; level < levels.size(); ++level) {
            written.push_back(split_output(job.output, level + 1, levels.size()));
            if (!write(*levels[level], written.back()))
                return false;
        }
        return true;
    }
    if (plan.layout == LevelLayout::kChain) {
        const std::vector<double>& given = job.options->screen_coverage;
        const std::vector<double> coverage = given.empty() ? default_screen_coverage(plan.ratios) : given;
        if (!job.model->add_levels(levels, coverage, problem))
            return false;
    }
    written.push_back(job.output);
    return write(*job.model, job.output);
}

// Whether `named` (a path the user gave, written after the move) is one of
// the files the run moves into place: a glTF's buffer, a texture, a level of
// a split chain. False with *problem set when staging cannot be listed.
bool is_staged_target(const std::string& named, const std::vector<StagedSet>& sets, bool& staged,
    std::string* problem)
{
    staged = false;
    std::error_code error;
    const fs::path wanted = fs::weakly_canonical(fs::absolute(named, error), error);
    for (const StagedSet& set : sets) {
        std::vector<fs::path> targets;
        if (!staged_targets(*set.folder, targets, problem))
            return false;
        for (const fs::path& target : targets)
            staged = staged || fs::weakly_canonical(target, error) == wanted;
    }
    return true;
}

// Whether --report, written after the move, is none of the files the run moves into place.
bool report_is_free(const FileJob& job, const std::vector<StagedSet>& sets, std::string* problem)
{
    if (job.options->report.empty())
        return true;
    bool staged = false;
    if (!is_staged_target(job.options->report, sets, staged, problem))
        return false;
    if (staged)
        *problem = "--report " + job.options->report + " is one of OUTPUT's own files: give it a file of its own";
    return !staged;
}

// The same of --report-html.
bool review_page_is_free(const FileJob& job, const std::vector<StagedSet>& sets, std::string* problem)
{
    if (job.options->report_html.empty())
        return true;
    bool staged = false;
    if (!is_staged_target(job.options->report_html, sets, staged, problem))
        return false;
    if (staged)
        *problem = "--report-html " + job.options->report_html +
            " is one of OUTPUT's own files: give it a file of its own";
    return !staged;
}

// The preview (when one was asked for) drawn into its staging folder, then,
// unless a stop came, every staged file moved into place, the preview first
// and `last` (the model file) last. Returns 0 once they are in place, else
// the exit status, its line printed.
int place_staged_files(const FileJob& job, const PreviewScene& before, const PreviewScene& after,
    const std::string& last, const std::string& caption)
{
    std::string problem;
    if (!job.preview.empty()) {
        const fs::path staged_preview =
            (job.preview_apart ? job.preview_staging->path() : job.staging->path()) / job.preview.filename();
        if (!preview_is_free(staged_preview, job.preview, &problem))
            return fail_file_run(problem);
        if (!write_preview_png(staged_preview.string(), before, after, &problem, caption))
            return fail_file_run("cannot write " + job.preview.string() + ": " + problem);
    }

    // The preview goes first and the model files last, each after its side files.
    if (stop_signal() != 0)
        return end_stopped_run();
    std::vector<StagedSet> sets;
    if (job.preview_apart)
        sets.push_back({job.preview_staging, job.preview.filename().string()});
    sets.push_back({job.staging, last});
    if (!report_is_free(job, sets, &problem)) {
        drop_file_report(); // written last, it would replace the file just moved
        return fail_file_run(problem);
    }
    if (!review_page_is_free(job, sets, &problem))
        return fail_file_run(problem);
    if (!move_into_place(sets, job.input, job.model->files_read(), &problem))
        return fail_file_run(problem);
    return 0;
}

// Each level of each part the filter ran for, measured against the part as
// it was read; empty with --no-quality. A folder run's worker measures on one
// thread: the folder run keeps the other cores busy with other files.
std::vector<std::vector<LevelDeviation>> measure_deviations(const FileJob& job, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<std::vector<PartLod>>& lods)
{
    if (!job.options->quality)
        return {};
    std::vector<bool> measure(parts.size());
    for (size_t k = 0; k < parts.size(); ++k)
        measure[k] = requests[k].kept_reason.empty();
    const unsigned threads = job.run_settings.pool != nullptr ? 1u
        : job.options->jobs != 0                              ? job.options->jobs
                                                              : std::max(1u, std::thread::hardware_concurrency());
    return measure_level_deviations(parts, lods, measure, threads);
}

const LevelDeviation* deviation_of(const std::vector<std::vector<LevelDeviation>>& deviations, size_t level, size_t k)
{
    if (level >= deviations.size() || k >= deviations[level].size() || !deviations[level][k].measured)
        return nullptr;
    return &deviations[level][k];
}

// A share of the model's size as a percentage; a share too small to show in
// two decimals is not shown as none.
std::string share_text(double share)
{
    const double percent = 100.0 * share;
    if (percent > 0.0 && percent < 0.005)
        return "<0.01%";
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f%%", percent);
    return text;
}

// "; deviation 0.03% mean, 0.12% max (posed 0.05% mean, 0.31% max)", or ""
// when the level was not measured.
std::string deviation_text(const LevelDeviation* deviation)
{
    if (deviation == nullptr)
        return "";
    std::string text = "; deviation " + share_text(deviation->rest.mean) + " mean, " +
        share_text(deviation->rest.max) + " max";
    if (deviation->posed_measured)
        text += " (posed " + share_text(deviation->posed.mean) + " mean, " + share_text(deviation->posed.max) +
            " max)";
    if (deviation->rest.vanished)
        text += ", no surface left";
    return text;
}

// The preview's caption: the model's largest deviation at each level, at
// rest and posed; "" when nothing was measured.
std::string deviation_caption(const LevelPlan& plan, const std::vector<std::vector<LevelDeviation>>& deviations)
{
    std::string caption;
    for (size_t level = 0; level < deviations.size(); ++level) {
        double rest = 0.0, posed = 0.0;
        bool measured = false, any_posed = false;
        for (const LevelDeviation& deviation : deviations[level]) {
            if (!deviation.measured)
                continue;
            measured = true;
            rest = std::max(rest, deviation.rest.max);
            if (deviation.posed_measured) {
                any_posed = true;
                posed = std::max(posed, deviation.posed.max);
            }
        }
        if (!measured)
            continue;
        caption += caption.empty() ? "max deviation: " : ", ";
        if (plan.layout != LevelLayout::kReplace)
            caption += "LOD" + std::to_string(level + 1) + " ";
        caption += share_text(rest) + (any_posed ? " (posed " + share_text(posed) + ")" : "");
    }
    return caption;
}

// Each level record's deviation, from the part's measure at that level.
void record_deviations(const std::vector<std::vector<LevelDeviation>>& deviations, std::vector<MeshRecord>& records)
{
    for (size_t k = 0; k < records.size(); ++k)
        for (size_t level = 0; level < records[k].levels.size(); ++level) {
            const LevelDeviation* deviation = deviation_of(deviations, level, k);
            if (deviation == nullptr)
                continue;
            LevelRecord& record = records[k].levels[level];
            record.measured = true;
            record.deviation.mean = deviation->rest.mean;
            record.deviation.max = deviation->rest.max;
            record.deviation.posed = deviation->posed_measured;
            record.deviation.posed_mean = deviation->posed.mean;
            record.deviation.posed_max = deviation->posed.max;
        }
}

// The line of a part the filter reduced. Replacing the model, it says what
// was left out and whether it stopped short; in a chain, whether the level
// reached its ratio.
std::string reduced_line(const LevelPlan& plan, const std::string& name, const PartRequest& request,
    const PartLod& lod, double seconds, double ratio)
{
    std::string line = lod_line_start(name, request, lod, seconds);
    if (plan.layout == LevelLayout::kReplace) {
        for (const std::string& stream : request.left_out)
            line += "; " + stream + " left out of the simplification";
        if (!lod.reached)
            line += stopped_short_text(request, percent(ratio));
        return line;
    }
    line += lod.reached ? "; reached " + percent(ratio) : stopped_short_text(request, percent(ratio));
    return line;
}

// "; 2 joints left without a vertex (tail4, tail5)", or "" when every joint
// that moves the part still has a vertex to move.
std::string joints_lost_text(const MeshPart& part, const PartLod& lod)
{
    const std::vector<uint32_t> lost = joints_without_vertices(part, lod.indices);
    if (lost.empty())
        return "";
    constexpr size_t kNamesShown = 4;
    std::string names;
    for (size_t i = 0; i < lost.size() && i < kNamesShown; ++i)
        names += (i == 0 ? "" : ", ") + part.skin.joint_names[lost[i]];
    if (lost.size() > kNamesShown)
        names += ", ...";
    return "; " + std::to_string(lost.size()) + (lost.size() == 1 ? " joint" : " joints") +
        " left without a vertex (" + names + ")";
}

struct Totals {
    uint64_t before = 0;
    std::vector<uint64_t> after; // per level
    size_t short_count = 0;
};

// One line per request, in order, and the totals. Made as soon as the
// filters have answered, so that the triangle lists need not be kept for them.
Totals request_lines(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<std::vector<PartLod>>& lods,
    const std::vector<FilterRun>& runs, const std::vector<std::vector<LevelDeviation>>& deviations,
    std::vector<std::string>& lines)
{
    Totals totals;
    totals.after.assign(plan.ratios.size(), 0);
    for (size_t r = 0; r < requests.size(); ++r) {
        const size_t level = plan.level_of(r);
        const PartRequest& request = requests[r];
        const PartLod& lod = lods[level][plan.part_of(r)];
        const std::string name = request_name(plan, parts, r);
        if (level == 0)
            totals.before += request.triangles;
        if (!request.kept_reason.empty()) {
            totals.after[level] += request.triangles;
            lines.push_back(name + ": " + std::to_string(request.triangles) + " triangles, kept as they were (" +
                request.kept_reason + ")");
            continue;
        }
        totals.after[level] += lod.indices.size() / 3;
        if (runs[r].vanished) {
            totals.short_count += 1;
            lines.push_back(name + ": " + std::to_string(lod.indices.size() / 3) + " triangles, kept " +
                kept_level_text(level) + " (the simplifier would leave no triangle at " +
                percent(plan.ratios[level]) + ")" + deviation_text(deviation_of(deviations, level, plan.part_of(r))));
            continue;
        }
        totals.short_count += lod.reached ? 0 : 1;
        lines.push_back(reduced_line(plan, name, request, lod, runs[r].seconds, plan.ratios[level]) +
            joints_lost_text(parts[plan.part_of(r)], lod) +
            deviation_text(deviation_of(deviations, level, plan.part_of(r))));
    }
    return totals;
}

// The notes: the model's, then what writing kept less of. A chain's files
// each say the same of a format, so those are said once.
void print_notes(const LevelPlan& plan, const std::vector<std::string>& model_notes,
    const std::vector<std::string>& write_notes)
{
    for (const std::string& note : model_notes)
        print_output_line("note: " + note);
    for (size_t k = 0; k < write_notes.size(); ++k) {
        const auto seen = write_notes.begin() + std::ptrdiff_t(k);
        if (plan.layout == LevelLayout::kReplace || std::find(write_notes.begin(), seen, write_notes[k]) == seen)
            print_output_line("note: " + write_notes[k]);
    }
}

std::string summary_line(const LevelPlan& plan, const Totals& totals, double seconds,
    const std::vector<fs::path>& written, const fs::path& preview)
{
    char figures[64];
    std::string line;
    if (plan.layout == LevelLayout::kReplace) {
        const std::string ratio = percent(plan.ratios[0]);
        std::snprintf(figures, sizeof(figures), " triangles in %zu meshes, %.1f ms", plan.part_count, 1e3 * seconds);
        line = "total: " + std::to_string(totals.before) + " -> " + std::to_string(totals.after[0]) + figures;
        if (totals.short_count != 0)
            line += "; " + std::to_string(totals.short_count) +
                (totals.short_count == 1 ? " mesh stopped" : " meshes stopped") + " short of " + ratio;
        line += "; wrote " + written.front().string();
        if (!preview.empty())
            line += " and " + preview.string();
        return line;
    }
    const size_t levels = plan.ratios.size();
    line = "total: " + std::to_string(plan.part_count) + (plan.part_count == 1 ? " mesh" : " meshes") + " at " +
        std::to_string(levels) + (levels == 1 ? " level" : " levels") + ", " + std::to_string(totals.before);
    for (uint64_t after : totals.after)
        line += " -> " + std::to_string(after);
    std::snprintf(figures, sizeof(figures), " triangles, %.1f ms", 1e3 * seconds);
    line += figures;
    if (totals.short_count != 0)
        line += "; " + std::to_string(totals.short_count) +
            (totals.short_count == 1 ? " mesh level stopped short of its ratio"
                                     : " mesh levels stopped short of their ratios");
    line += "; wrote";
    for (size_t f = 0; f < written.size(); ++f)
        line += (f == 0 ? " " : ", ") + written[f].string();
    if (!preview.empty())
        line += " and " + preview.string();
    return line;
}

// Each part's record with one entry per level.
std::vector<MeshRecord> mesh_records(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<std::vector<PartLod>>& lods)
{
    std::vector<MeshRecord> records;
    for (size_t k = 0; k < parts.size(); ++k) {
        MeshRecord mesh = mesh_record(parts[k], requests[k], lods[0][k], plan.ratios[0]);
        for (size_t level = 1; level < plan.ratios.size(); ++level) {
            const MeshRecord more =
                mesh_record(parts[k], requests[level * parts.size() + k], lods[level][k], plan.ratios[level]);
            mesh.levels.insert(mesh.levels.end(), more.levels.begin(), more.levels.end());
        }
        records.push_back(std::move(mesh));
    }
    return records;
}

// What the lines and records needed of the parts is taken: their vertices
// and triangles go, their names stay.
void release_geometry(std::vector<MeshPart>& parts)
{
    for (MeshPart& part : parts) {
        std::vector<float>().swap(part.positions);
        std::vector<float>().swap(part.normals);
        std::vector<float>().swap(part.uvs);
        std::vector<uint32_t>().swap(part.indices);
        std::vector<std::vector<float>>().swap(part.skin.posed);
    }
}

// Pictures for the review page: asked for by --report-html, or by a folder
// run of its workers.
bool wants_review_pictures(const FileJob& job)
{
    return !job.options->report_html.empty() || leaves_review_pictures(job.options->report);
}

// LOD0 and each level drawn for the review page, all framed on LOD0; a
// folder run's worker leaves them beside its report. False with *problem set.
bool draw_review_pictures(const FileJob& job, const LevelPlan& plan, const PreviewScene& lod0,
    const std::vector<std::unique_ptr<ModelRoute>>& levels, std::vector<std::vector<unsigned char>>& pictures,
    std::string* problem)
{
    pictures.assign(plan.ratios.size() + 1, {});
    if (!draw_review_picture(lod0, lod0, pictures[0], problem))
        return false;
    for (size_t level = 0; level < plan.ratios.size(); ++level) {
        const ModelRoute& model = plan.layout == LevelLayout::kReplace ? *job.model : *levels[level];
        if (!draw_review_picture(model.preview_scene(), lod0, pictures[level + 1], problem))
            return false;
    }
    return !leaves_review_pictures(job.options->report) || write_review_pictures(job.options->report, pictures, problem);
}

// The one-file run's review page: its record, every note it printed, and its pictures.
bool write_file_review(const FileJob& job, const std::vector<MeshRecord>& records, double seconds,
    const std::vector<std::vector<std::string>>& note_lists, std::vector<std::vector<unsigned char>>& pictures,
    std::string* problem)
{
    FileRecord record;
    record.path = job.options->input;
    record.output = job.options->output;
    record.status = "written";
    record.seconds = seconds;
    record.meshes = records;
    ReviewRun run;
    run.input = job.options->input;
    run.output = job.options->output;
    run.files.push_back(review_file(record));
    ReviewFile& file = run.files.back();
    for (const std::vector<std::string>& notes : note_lists)
        for (const std::string& note : notes)
            if (std::find(file.notes.begin(), file.notes.end(), note) == file.notes.end())
                file.notes.push_back(note);
    for (size_t k = 0; k < file.levels.size() && k < pictures.size(); ++k)
        file.levels[k].picture = std::move(pictures[k]);
    return write_review_page(job.options->report_html, review_page_html(run), problem);
}

} // namespace

int run_file_levels(const FileJob& job)
{
    std::vector<MeshPart>& parts = *job.parts;
    const LevelPlan plan = plan_levels(*job.options, parts.size());
    std::string problem;

    std::vector<PartRequest> requests;
    std::vector<VertexGuards> guards;
    std::vector<RequestSettings> part_settings;
    if (!build_requests(plan, job, parts, guards, part_settings, requests, &problem))
        return fail_file_run(problem);

    PreviewScene before;
    if (!job.preview.empty())
        before = job.model->preview_scene();
    if (job.preview.empty() && wants_review_pictures(job))
        before = job.model->preview_scene();

    const auto started = std::chrono::steady_clock::now();
    std::vector<FilterRun> runs = run_filters(requests, job.run_settings);
    if (stop_signal() == 0 && !job.run_settings.ext_filter.empty() &&
        !retry_short_levels(parts, part_settings, plan.ratios, requests, runs, job.run_settings, &problem))
        return fail_file_run(problem);
    if (stop_signal() != 0)
        return end_stopped_run();
    const std::string failure = first_failure(plan, parts, requests, runs);
    if (!failure.empty())
        return fail_file_run(failure);

    std::vector<std::vector<PartLod>> lods(plan.ratios.size(), std::vector<PartLod>(parts.size()));
    for (size_t r = 0; r < requests.size(); ++r)
        lods[plan.level_of(r)][plan.part_of(r)] = take_lod(parts[plan.part_of(r)], requests[r], runs[r]);
    std::vector<std::string> vanished_notes;
    keep_vanished_parts(plan, parts, runs, lods, vanished_notes);
    const std::vector<std::vector<LevelDeviation>> deviations = measure_deviations(job, parts, requests, lods);
    if (stop_signal() != 0)
        return end_stopped_run();
    std::vector<std::string> lines;
    const Totals totals = request_lines(plan, parts, requests, lods, runs, deviations, lines);
    std::vector<MeshRecord> records = mesh_records(plan, parts, requests, lods);
    record_deviations(deviations, records);
    release_geometry(parts);

    std::vector<std::unique_ptr<ModelRoute>> levels;
    if (!make_levels(plan, *job.model, lods, levels, &problem))
        return fail_file_run(problem);
    PreviewScene after;
    if (!job.preview.empty())
        after = levels.empty() ? job.model->preview_scene() : levels.back()->preview_scene();
    std::vector<std::vector<unsigned char>> review_pictures;
    if (wants_review_pictures(job) && !draw_review_pictures(job, plan, before, levels, review_pictures, &problem))
        return fail_file_run(problem);

    std::vector<std::string> write_notes; // what the output format could not hold, per file written
    std::vector<fs::path> written;
    if (!write_levels(job, plan, levels, written, &write_notes, &problem))
        return fail_file_run(problem);
    if (job.before_move)
        job.before_move(*job.staging, written.front().filename().string(), records);
    if (const int status = place_staged_files(job, before, after, written.front().filename().string(),
            deviation_caption(plan, deviations)))
        return status;

    for (const std::string& line : lines)
        print_output_line(line);
    for (const std::string& note : vanished_notes)
        print_output_line("note: " + note);
    print_notes(plan, *job.notes, write_notes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_output_line(summary_line(plan, totals, seconds, written, job.preview));
    std::fflush(stdout);

    if (!job.options->report_html.empty() &&
        !write_file_review(job, records, seconds, {vanished_notes, *job.notes, write_notes}, review_pictures, &problem))
        return fail_file_run(problem);
    for (const MeshRecord& record : records)
        report_mesh(record);
    if (!finish_file_report(true, "", &problem))
        return fail_file_run(problem);
    return 0;
}

} // namespace qova
