/*
 * Builds every simplified level of a model in one run, from checked options to files moved into
 * place. The option and path checks come first; run_lod_chain then takes a prepared ChainJob
 * through requests, filter runs, PartLods, one copy of the model per level and staged files.
 * Requests, runs and names share one flat index, level * part_count + part, which later steps
 * split again with / and %. Writing goes to the staging folder, and place_staged_files moves the
 * results out only after everything before it succeeded, so the printed lines and the report
 * describe files already in place.
 */
#include "run/lod_chain.h"

#include "assimp/assimp_levels.h"
#include "gltf/gltf_levels.h"

#include "filters/filter_runs.h"
#include "preview/preview.h"
#include "filters/requests.h"
#include "report/run_report.h"
#include "output/stop_signals.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qova {

namespace {

namespace fs = std::filesystem;

std::string number_text(double value)
{
    // %g keeps messages as short as what was typed (0.5, not 0.500000), and its longest text fits
    // well within 32 bytes.
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

// Strictly decreasing, each within [low, high] (the ends allowed as asked).
bool check_decreasing(const std::string& option, const std::vector<double>& values, double low, bool low_allowed,
    double high, bool high_allowed, const std::string& range, std::string* problem)
{
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        // A NaN would pass all of these comparisons; parse_ratio_list refuses non-finite values
        // before they can get here.
        if (v < low || v > high || (v == low && !low_allowed) || (v == high && !high_allowed)) {
            *problem = option + ": each value must be " + range + ", not " + number_text(v);
            return false;
        }
        // Equal neighbours fail too: 0.5,0.5 is refused like 0.25,0.5.
        if (i > 0 && v >= values[i - 1]) {
            *problem = option + ": values must be strictly decreasing, but " + number_text(v) + " follows " +
                number_text(values[i - 1]);
            return false;
        }
    }
    return true;
}

// The line of one mesh at one level, as the single-LOD lines read, plus
// whether the level reached its ratio.
std::string level_line(const std::string& name, const PartRequest& request, const PartLod& lod, double seconds,
    double ratio)
{
    std::string line = lod_line_start(name, request, lod, seconds);
    line += lod.reached ? "; reached " + percent(ratio) : stopped_short_text(request, percent(ratio));
    return line;
}

} // namespace

bool parse_ratio_list(const std::string& option, const char* text, std::vector<double>& values, std::string* problem)
{
    const std::string usage = option + " takes numbers separated by commas, such as " +
        (option == "--lods" ? "0.5,0.25,0.125" : "0.5,0.25,0.1,0");
    if (text == nullptr || *text == '\0') {
        *problem = usage;
        return false;
    }
    // Cleared only once there is text to read, so a list given again replaces the earlier one
    // instead of growing it. After a failure further down, the items before the bad one are still
    // in it.
    values.clear();
    const std::string list = text;
    size_t start = 0;
    while (true) {
        // Without another comma find gives npos, which min turns into the list's end, so the last
        // item is cut like the others. "0.5,0.25" gives [0,3) and then [4,8); a trailing comma
        // leaves an empty item, which is refused below.
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        char* stop = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would refuse a good number.
        errno = 0;
        const double value = std::strtod(item.c_str(), &stop);
        // strtod skips leading blanks and accepts "inf" and "nan", hence the checks on the first
        // character and on finiteness; *stop catches anything left after the number.
        if (item.empty() || errno != 0 || *stop != '\0' || std::isspace(static_cast<unsigned char>(item[0])) ||
            !std::isfinite(value)) {
            *problem = usage + " ('" + item + "' is not a number)";
            return false;
        }
        values.push_back(value);
        if (end == list.size())
            break;
        start = end + 1;
    }
    return true;
}

bool check_chain_options(const ToolOptions& options, bool ratio_given, std::string* problem)
{
    // An empty list means a run without a chain, where only the options that need one can be
    // wrong.
    if (options.lods.empty()) {
        if (!options.screen_coverage.empty()) {
            *problem = "--screen-coverage sets the thresholds of a chain: give --lods too";
            return false;
        }
        if (options.split) {
            *problem = "--split writes the levels of a chain one per file: give --lods too";
            return false;
        }
        return true;
    }
    if (ratio_given) {
        *problem = "--ratio and --lods both given: a chain's ratios all go in --lods";
        return false;
    }
    // Both ends are excluded: 1 would repeat LOD0, and 0 would ask for no triangles.
    if (!check_decreasing("--lods", options.lods, 0.0, false, 1.0, false, "above 0 and below 1", problem))
        return false;
    if (options.screen_coverage.empty())
        return true;
    if (options.split) {
        *problem = "--screen-coverage has no use with --split: the files carry no chain";
        return false;
    }
    // LOD0 has a threshold of its own, so two ratios take three values.
    if (options.screen_coverage.size() != options.lods.size() + 1) {
        *problem = "--screen-coverage takes one value per level, LOD0 first: " +
            std::to_string(options.lods.size() + 1) + " for " + std::to_string(options.lods.size()) +
            (options.lods.size() == 1 ? " ratio" : " ratios") + ", not " +
            std::to_string(options.screen_coverage.size());
        return false;
    }
    return check_decreasing("--screen-coverage", options.screen_coverage, 0.0, true, 1.0, true, "from 0 to 1",
        problem);
}

std::vector<double> default_screen_coverage(const std::vector<double>& ratios)
{
    std::vector<double> coverage;
    // The model's area on screen goes with the square of its height, so the square root keeps
    // triangles per area constant. Ratios 0.5,0.25 give 0.354, 0.25 and the closing 0: LOD0 down
    // to 0.354, LOD1 down to 0.25, LOD2 below. Decreasing ratios give decreasing thresholds, one
    // more than there are ratios.
    for (double ratio : ratios)
        coverage.push_back(0.5 * std::sqrt(ratio));
    coverage.push_back(0.0);
    return coverage;
}

fs::path split_output(const fs::path& output, size_t level, size_t level_count)
{
    if (level_count == 1)
        return output;
    // Level 2 of 3 for out/ship.glb is out/ship_LOD2.glb. check_chain_paths and run_lod_chain both
    // name files through here, so the paths checked are the paths written.
    return output.parent_path() /
        (output.stem().string() + "_LOD" + std::to_string(level) + output.extension().string());
}

bool check_chain_paths(const ToolOptions& options, const fs::path& input, const fs::path& output,
    const fs::path& preview, std::string* problem)
{
    if (!options.split || options.lods.size() == 1)
        return true; // OUTPUT alone, already checked
    // Starts at 1 because --split writes no file for LOD0.
    for (size_t level = 1; level <= options.lods.size(); ++level)
        if (!check_paths(input, split_output(output, level, options.lods.size()), preview, problem))
            return false;
    return true;
}

int place_staged_files(const ChainJob& job, const PreviewScene& before, const PreviewScene& after,
    const std::string& last)
{
    std::string problem;
    // Drawn into staging as well, so a preview that cannot be written stops the run before any
    // model file is moved.
    if (!job.preview.empty()) {
        const fs::path staged_preview =
            (job.preview_apart ? job.preview_staging->path() : job.staging->path()) / job.preview.filename();
        if (!preview_is_free(staged_preview, job.preview, &problem))
            return fail_file_run(problem);
        if (!write_preview_png(staged_preview.string(), before, after, &problem))
            return fail_file_run("cannot write " + job.preview.string() + ": " + problem);
    }

    // The preview goes first and the model files last, each after its side files.
    if (stop_signal() != 0)
        return stopped_file_run();
    // The order of the sets is the order of the move. Without preview_apart the preview already
    // lies in the model's staging folder and goes with that set.
    std::vector<StagedSet> sets;
    if (job.preview_apart)
        sets.push_back({job.preview_staging, job.preview.filename().string()});
    sets.push_back({job.staging, last});
    if (!move_into_place(sets, job.input, job.gltf ? gltf_files_read(*job.gltf) : assimp_files_read(*job.assimp),
            &problem))
        return fail_file_run(problem);
    return 0;
}

int run_lod_chain(const ChainJob& job)
{
    const ToolOptions& options = *job.options;
    const std::vector<MeshPart>& parts = *job.parts;
    const size_t level_count = options.lods.size();
    const size_t part_count = parts.size();
    std::string problem;

    // Every level of every part is its own request, all in one pool.
    std::vector<PartRequest> requests(level_count * part_count);
    for (size_t level = 0; level < level_count; ++level)
        for (size_t k = 0; k < part_count; ++k) {
            // Each level starts from the original part and not from the level before it, so errors
            // do not add up along the chain and no request waits for another.
            const RequestSettings settings {options.lods[level], options.target_error, options.normal_weight,
                options.uv_weight, options.options};
            if (!build_request(parts[k], settings, requests[level * part_count + k], &problem))
                return fail_file_run(problem);
        }
    // With 3 parts, request 4 is the second part at index 1, named LOD2 because LOD0 is the input.
    // The division is reached only for an existing request, so part_count is not zero there.
    auto level_name = [&](size_t r) { return parts[r % part_count].name + " LOD" + std::to_string(r / part_count + 1); };

    // Taken while the job's model still holds LOD0 alone; without --split the levels are added to
    // that same model further down.
    PreviewScene before;
    if (!job.preview.empty())
        before = job.gltf ? gltf_preview_scene(*job.gltf) : assimp_preview_scene(*job.assimp);

    const auto started = std::chrono::steady_clock::now();
    std::vector<FilterRun> runs = run_filters(requests, job.run_settings);
    if (stop_signal() != 0)
        return stopped_file_run();
    // After a failure no further filter starts: name the first that failed.
    for (size_t r = 0; r < requests.size(); ++r)
        if (runs[r].ran && !runs[r].done)
            return fail_file_run(level_name(r) + ": " + runs[r].problem);
    // A request with a kept_reason may have no finished run; one without a reason must have a
    // result, or take_lod below would work from an empty run.
    for (size_t r = 0; r < requests.size(); ++r)
        if (requests[r].kept_reason.empty() && !runs[r].done)
            return fail_file_run(level_name(r) + ": not run");

    std::vector<std::vector<PartLod>> lods(level_count, std::vector<PartLod>(part_count));
    for (size_t r = 0; r < requests.size(); ++r)
        lods[r / part_count][r % part_count] = take_lod(parts[r % part_count], requests[r], runs[r]);

    // Each level is LOD0 with that level's triangle lists applied.
    std::vector<GltfModelPtr> gltf_levels;
    std::vector<AssimpModelPtr> assimp_levels;
    // Applying a level changes the model it is given, so each level gets its own copy and the
    // job's model stays LOD0.
    for (size_t level = 0; level < level_count; ++level) {
        bool applied = false;
        if (job.gltf) {
            gltf_levels.push_back(copy_gltf(*job.gltf));
            applied = apply_gltf_lods(*gltf_levels.back(), lods[level], &problem);
        } else {
            assimp_levels.push_back(copy_assimp(*job.assimp));
            if (!assimp_levels.back())
                return fail_file_run("cannot copy the scene for LOD" + std::to_string(level + 1));
            applied = apply_assimp_lods(*assimp_levels.back(), lods[level], &problem);
        }
        if (!applied)
            return fail_file_run("LOD" + std::to_string(level + 1) + ": " + problem);
    }
    // The preview compares LOD0 with the last level, the coarsest since the ratios decrease.
    PreviewScene after;
    if (!job.preview.empty())
        after = job.gltf ? gltf_preview_scene(*gltf_levels.back()) : assimp_preview_scene(*assimp_levels.back());

    std::vector<std::string> write_notes; // what the output format could not hold, per file written
    // Exactly one of the two pointers is set, and it picks the writer. The staged file carries the
    // target's own name, but a failure names the target, the path the user knows.
    auto write = [&](GltfModel* gltf, AssimpModel* assimp, const fs::path& target) {
        const fs::path staged = job.staging->path() / target.filename();
        const bool written = gltf ? write_gltf(*gltf, staged, has_glb_extension(staged), &problem)
                                  : write_assimp(*assimp, staged, job.assimp_format, &problem, &write_notes);
        if (!written)
            problem = "cannot write " + target.string() + ": " + problem;
        return written;
    };
    // LOD0 first, one entry more than there are levels; used only when the chain goes into one
    // file.
    const std::vector<double> coverage =
        options.screen_coverage.empty() ? default_screen_coverage(options.lods) : options.screen_coverage;
    std::vector<fs::path> written;
    if (options.split) {
        for (size_t level = 0; level < level_count; ++level) {
            written.push_back(split_output(job.output, level + 1, level_count));
            if (!write(job.gltf ? gltf_levels[level].get() : nullptr, job.gltf ? nullptr : assimp_levels[level].get(),
                    written.back()))
                return fail_file_run(problem);
        }
    } else {
        // The job's own model receives the levels and is then written as the whole chain. The
        // assimp call takes no thresholds; for gltf2 and glb2 they go in when the file is read
        // back below.
        const bool added = job.gltf ? add_gltf_lod_levels(*job.gltf, gltf_levels, coverage, &problem)
                                    : add_assimp_lod_levels(*job.assimp, assimp_levels, &problem);
        if (!added)
            return fail_file_run(problem);
        written.push_back(job.output);
        if (!write(job.gltf, job.assimp, job.output))
            return fail_file_run(problem);
        if (!job.gltf && (job.assimp_format == "gltf2" || job.assimp_format == "glb2")) {
            // assimp wrote the levels as nodes a glTF viewer would draw all at
            // once: read its file back and list them in MSFT_lod instead.
            const fs::path staged = job.staging->path() / job.output.filename();
            // The linked chain overwrites the same staged file, so the version with all levels
            // drawn at once is not the one moved into place.
            GltfModelPtr chain = read_gltf(staged, &problem);
            if (!chain || !link_gltf_lod_nodes(*chain, level_count, coverage, &problem) ||
                !write_gltf(*chain, staged, job.assimp_format == "glb2", &problem))
                return fail_file_run("cannot write " + job.output.string() + ": " + problem);
        }
    }
    // A nonzero status has already had its line printed, so it is passed on as it is.
    if (const int status = place_staged_files(job, before, after, written.front().filename().string()))
        return status;

    uint64_t total_before = 0;
    std::vector<uint64_t> total_after(level_count, 0);
    size_t short_count = 0;
    for (size_t r = 0; r < requests.size(); ++r) {
        const PartRequest& request = requests[r];
        const PartLod& lod = lods[r / part_count][r % part_count];
        // Every level repeats the same parts, so only the first level's requests count towards the
        // input's total.
        if (r < part_count)
            total_before += request.triangles;
        // A kept part adds its full triangle count to the level's total and does not count as
        // stopping short.
        if (!request.kept_reason.empty()) {
            total_after[r / part_count] += request.triangles;
            std::printf("%s: %u triangles, kept as they were (%s)\n", level_name(r).c_str(), request.triangles,
                request.kept_reason.c_str());
            continue;
        }
        total_after[r / part_count] += lod.indices.size() / 3;
        short_count += lod.reached ? 0 : 1;
        std::printf("%s\n",
            level_line(level_name(r), request, lod, runs[r].seconds, options.lods[r / part_count]).c_str());
    }
    for (const std::string& note : *job.notes)
        std::printf("note: %s\n", note.c_str());
    // The search covers only the notes before k, so reaching position k means this is the first of
    // its kind.
    for (size_t k = 0; k < write_notes.size(); ++k)
        if (std::find(write_notes.begin(), write_notes.begin() + k, write_notes[k]) == write_notes.begin() + k)
            std::printf("note: %s\n", write_notes[k].c_str()); // --split writes each level: say it once
    // Measured from just before the filters, so it includes building, writing and moving the
    // files.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string summary = "total: " + std::to_string(part_count) + (part_count == 1 ? " mesh" : " meshes") + " at " +
        std::to_string(level_count) + (level_count == 1 ? " level" : " levels") + ", " + std::to_string(total_before);
    // One figure per level after the input's, such as "1000 -> 500 -> 250 triangles".
    for (uint64_t after_count : total_after)
        summary += " -> " + std::to_string(after_count);
    char figures[64];
    std::snprintf(figures, sizeof(figures), " triangles, %.1f ms", 1e3 * seconds);
    summary += figures;
    if (short_count != 0)
        summary += "; " + std::to_string(short_count) +
            (short_count == 1 ? " mesh level stopped short of its ratio" : " mesh levels stopped short of their ratios");
    summary += "; wrote";
    for (size_t f = 0; f < written.size(); ++f)
        summary += (f == 0 ? " " : ", ") + written[f].string();
    if (!job.preview.empty())
        summary += " and " + job.preview.string();
    std::printf("%s\n", summary.c_str());
    std::fflush(stdout);

    // One record per mesh: the first level's record is the base, and the later levels' entries are
    // appended in chain order.
    for (size_t k = 0; k < part_count; ++k) {
        MeshRecord mesh = mesh_record(parts[k], requests[k], lods[0][k], options.lods[0]);
        for (size_t level = 1; level < level_count; ++level) {
            const MeshRecord more =
                mesh_record(parts[k], requests[level * part_count + k], lods[level][k], options.lods[level]);
            mesh.levels.insert(mesh.levels.end(), more.levels.begin(), more.levels.end());
        }
        report_mesh(mesh);
    }
    // The model files are in place by now, yet a report that cannot be finished still makes the
    // run fail.
    if (!finish_file_report(true, "", &problem))
        return fail_file_run(problem);
    return 0;
}

} // namespace qova
