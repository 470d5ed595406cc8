#include "run/file_pipeline.h"

#include "common/terminal_text.h"
#include "common/tool_line.h"
#include "filters/requests.h"
#include "filters/joined_parts.h"
#include "filters/level_retries.h"
#include "filters/vertex_guards.h"
#include "output/stop_signals.h"
#include "preview/preview.h"
#include "quality/level_deviation.h"
#include "report/run_report.h"
#include "review/review_page.h"
#include "review/review_pictures.h"
#include "run/chain_options.h"
#include "run/file_review.h"
#include "run/level_lines.h"
#include "run/level_measures.h"
#include "run/level_plan.h"
#include "run/level_skins.h"

#include "lod_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace qova {

namespace {

namespace fs = std::filesystem;

// The end of a run a stop came to: its line, and its report saying so.
int end_stopped_run()
{
    const int status = stopped_file_run();
    std::string problem;
    if (!finish_stopped_file_report(stop_line(stop_signal()), &problem))
        print_tool_line(problem);
    return status;
}

// Every level of every part is its own request, all in one pool; the levels
// of a part share one encoded body. Requests are ordered level by level.
// `guards` and `part_settings` get each part's (the settings name the guards).
// `member_starts`: where parts were joined, each one's members (guard_vertices).
bool build_requests(const LevelPlan& plan, const FileJob& job, const std::vector<MeshPart>& parts,
    const std::vector<std::vector<uint32_t>>& member_starts, std::vector<VertexGuards>& guards,
    std::vector<RequestSettings>& part_settings, std::vector<PartRequest>& requests, std::string* problem)
{
    const ToolOptions& options = *job.options;
    RequestSettings settings {options.ratio, options.target_error, options.normal_weight, options.uv_weight,
        options.options};
    settings.skeleton = !options.ignore_skeleton;
    settings.pose_weight = options.pose_weight;
    // Locks and moved vertices need the extended program; without one the
    // parts go unguarded and keep their vertices. Joints' keepers are not
    // locked up front: most levels hold every joint without them, and the
    // lock costs the level's shape; a level that loses one is asked again
    // with its keeper locked (retry_lost_joints).
    if (job.run_settings.ext_filter.empty())
        settings.options &= ~kOptionMoveVertices;
    const unsigned threads = file_threads(job);
    guards = job.run_settings.ext_filter.empty() ? std::vector<VertexGuards>(parts.size())
                                                 : guard_vertices(parts, false, threads, member_starts);
    part_settings.assign(parts.size(), settings);
    for (size_t k = 0; k < parts.size(); ++k)
        part_settings[k].vertex_flags = guards[k].flags.empty() ? nullptr : &guards[k].flags;
    std::vector<std::vector<PartRequest>> levels;
    if (!build_parts_requests(parts, part_settings, plan.ratios, levels, problem, plan.errors, threads))
        return false;
    requests.assign(plan.ratios.size() * parts.size(), PartRequest());
    for (size_t k = 0; k < parts.size(); ++k)
        for (size_t level = 0; level < levels[k].size(); ++level)
            requests[level * parts.size() + k] = std::move(levels[k][level]);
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

// A part the simplifier would leave without a triangle at some level keeps
// its previous level's list (LOD0's at the first level) rather than failing
// the model; each such part and level gets a note. Levels are filled in
// order, so a part that vanishes at two levels keeps the same list in both.
// With --drop-vanishing its list stays empty instead: the route leaves the
// part out of that level.
void keep_vanished_parts(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<FilterRun>& runs, bool drop, std::vector<std::vector<PartLod>>& lods,
    std::vector<std::string>& notes)
{
    for (size_t r = 0; r < runs.size(); ++r) {
        if (!runs[r].vanished)
            continue;
        const size_t level = plan.level_of(r), k = plan.part_of(r);
        if (drop) {
            lods[level][k] = PartLod();
            lods[level][k].left_out = true;
            notes.push_back(request_name(plan, parts, r) + " would vanish: the simplifier leaves no triangle of it at " +
                percent(plan.ratios[level]) + ", so it is left out (--drop-vanishing)");
            continue;
        }
        PartLod kept;
        kept.indices = level == 0 ? parts[k].indices : lods[level - 1][k].indices;
        kept.error = level == 0 ? 0.0f : lods[level - 1][k].error;
        if (level != 0 && !lods[level - 1][k].positions.empty()) {
            const PartLod& before = lods[level - 1][k];
            kept.positions = before.positions;
            kept.normals = before.normals;
            kept.uvs = before.uvs;
            kept.skin.posed = before.skin.posed;
        }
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

// Each level's deviation for its threshold: the largest over the model's
// parts, posed where the part was measured posed.
std::vector<double> level_max_deviations(const LevelPlan& plan, const std::vector<std::vector<LevelDeviation>>& deviations)
{
    std::vector<double> largest(plan.ratios.size(), 0.0);
    for (size_t level = 0; level < largest.size(); ++level)
        for (size_t k = 0; k < plan.part_count; ++k)
            if (const LevelDeviation* deviation = deviation_of(deviations, level, k))
                largest[level] = std::max(largest[level],
                    deviation->posed_measured ? deviation->posed.max : deviation->rest.max);
    return largest;
}

// A chain's thresholds, LOD0 first (empty for other layouts): as given, from
// the measured deviation with --pixel-error, else from each level's ratio. A
// level with bounds other than a ratio goes by the share of triangles it kept.
std::vector<double> chain_coverage(const ToolOptions& options, const LevelPlan& plan,
    const std::vector<std::vector<LevelDeviation>>& deviations, const Totals& totals)
{
    if (plan.layout != LevelLayout::kChain)
        return {};
    if (!options.screen_coverage.empty())
        return options.screen_coverage;
    if (options.screen_height != 0)
        return measured_screen_coverage(options.pixel_error, options.screen_height,
            level_max_deviations(plan, deviations));
    if (plan.ratios_only())
        return default_screen_coverage(plan.ratios);
    std::vector<double> kept;
    for (uint64_t after : totals.after)
        kept.push_back(totals.before == 0 ? 0.0 : double(after) / double(totals.before));
    return kept_screen_coverage(kept);
}

// Writes every file of the run into staging; `written` gets the targets, the
// model file first. False with *problem set as the line reads.
bool write_levels(const FileJob& job, const LevelPlan& plan, std::vector<std::unique_ptr<ModelRoute>>& levels,
    const std::vector<double>& coverage, std::vector<fs::path>& written, std::vector<std::string>* notes,
    std::string* problem)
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
    if (plan.layout == LevelLayout::kChain && !job.model->add_levels(levels, coverage, problem))
        return false;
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

// Each level's parts get what their morph targets are judged by: a target
// that moves no vertex further than the level's measured rest deviation cannot
// be seen there. Unmeasured parts, --keep-morphs and --ratio keep every target.
void set_morph_floors(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<std::vector<LevelDeviation>>& deviations, bool keep_morphs,
    std::vector<std::vector<PartLod>>& lods)
{
    for (size_t level = 0; level < lods.size(); ++level)
        for (size_t k = 0; k < lods[level].size() && k < parts.size(); ++k) {
            PartLod& lod = lods[level][k];
            lod.name = request_name(plan, parts, level * parts.size() + k);
            if (keep_morphs || plan.layout == LevelLayout::kReplace || level >= deviations.size() ||
                k >= deviations[level].size() || !deviations[level][k].measured || deviations[level][k].rest.vanished)
                continue;
            lod.morph_floor = deviations[level][k].rest.max;
            lod.morph_diagonal = deviation_diagonal(parts[k]);
        }
}

} // namespace

int run_file_levels(const FileJob& job)
{
    std::vector<MeshPart>& parts = *job.parts;
    LevelPlan plan = plan_levels(*job.options, parts.size());
    std::string problem;
    if (!resolve_level_budgets(*job.options, parts, plan, &problem))
        return fail_file_run(problem);

    // Parts that meet go to the filters as one (filters/joined_parts.h);
    // their answers are cut back into the parts once every run is in.
    const std::vector<JoinedUnit> units =
        job.options->parts_apart ? std::vector<JoinedUnit>() : join_meeting_parts(parts, file_threads(job));
    const bool joined = any_joined(units);
    std::vector<MeshPart> joined_units = joined ? unit_parts(parts, units) : std::vector<MeshPart>();
    std::vector<MeshPart>& sent = joined ? joined_units : parts;
    LevelPlan sent_plan = plan;
    sent_plan.part_count = sent.size();

    std::vector<PartRequest> requests;
    std::vector<VertexGuards> guards;
    std::vector<RequestSettings> part_settings;
    if (!build_requests(sent_plan, job, sent, joined ? unit_member_starts(units) : std::vector<std::vector<uint32_t>>(),
            guards, part_settings, requests, &problem))
        return fail_file_run(problem);

    PreviewScene before;
    if (!job.preview.empty())
        before = job.model->preview_scene();
    if (job.preview.empty() && wants_review_pictures(job))
        before = job.model->preview_scene();

    const auto started = std::chrono::steady_clock::now();
    std::vector<FilterRun> runs = run_filters(requests, job.run_settings);
    if (stop_signal() == 0 && !job.run_settings.ext_filter.empty() &&
        (!retry_short_levels(sent, part_settings, plan.ratios, requests, runs, job.run_settings, &problem,
             plan.errors) ||
            !retry_lost_joints(sent, part_settings, plan.ratios, requests, runs, job.run_settings, &problem,
                plan.errors)))
        return fail_file_run(problem);
    if (stop_signal() != 0)
        return end_stopped_run();
    const std::string failure = first_failure(sent_plan, sent, requests, runs);
    if (!failure.empty())
        return fail_file_run(failure);

    std::vector<std::vector<PartLod>> lods(plan.ratios.size(), std::vector<PartLod>(sent.size()));
    for (size_t r = 0; r < requests.size(); ++r)
        lods[sent_plan.level_of(r)][sent_plan.part_of(r)] =
            take_lod(sent[sent_plan.part_of(r)], requests[r], runs[r]);
    std::vector<std::string> vanished_notes;
    if (joined) {
        give_units_back(parts, joined_units, units);
        uint64_t crossed = 0;
        split_unit_levels(parts, units, plan.ratios, guards, requests, runs, lods, crossed);
        vanished_notes = joined_notes(parts, units);
        if (crossed != 0)
            vanished_notes.push_back(std::to_string(crossed) +
                " triangles reached from one mesh into another where they meet and were left out");
    }
    keep_vanished_parts(plan, parts, runs, job.options->drop_vanishing, lods, vanished_notes);
    reduce_level_skins(*job.options, parts, lods);
    const std::vector<std::vector<LevelDeviation>> deviations = measure_deviations(job, parts, requests, lods);
    for (std::string& note : quality_notes(plan, parts, deviations))
        vanished_notes.push_back(std::move(note));
    if (stop_signal() != 0)
        return end_stopped_run();
    std::vector<std::string> lines;
    const Totals totals = request_lines(plan, parts, requests, lods, runs, deviations, lines);
    add_level_skin_texts(parts.size(), lods, lines);
    std::vector<MeshRecord> records = mesh_records(plan, parts, requests, lods);
    record_deviations(deviations, records);
    const std::vector<double> coverage = chain_coverage(*job.options, plan, deviations, totals);
    record_budgets(plan, requests, lods, runs, coverage, records);
    set_morph_floors(plan, parts, deviations, job.options->keep_morphs, lods);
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
    if (!write_levels(job, plan, levels, coverage, written, &write_notes, &problem))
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
