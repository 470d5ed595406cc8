#include "run/level_lines.h"

#include "common/terminal_text.h"
#include "filters/vertex_guards.h"
#include "run/level_measures.h"

#include <algorithm>
#include <cstdio>

namespace qova {

namespace {

namespace fs = std::filesystem;

// The vertices a level's triangles use.
uint64_t used_vertices(const std::vector<uint32_t>& indices, size_t vertex_count)
{
    std::vector<bool> used(vertex_count, false);
    uint64_t count = 0;
    for (uint32_t index : indices)
        if (index < vertex_count && !used[index]) {
            used[index] = true;
            ++count;
        }
    return count;
}

// The target a level's bound set, as its line names it: "25%", "2000
// triangles", or "its share of 2000 triangles" when the model has several parts.
std::string bound_target_text(const LevelPlan& plan, size_t level)
{
    const std::string& kind = plan.target_kinds[level];
    const LevelBudget& budget = plan.budgets[level];
    if (kind == "ratio")
        return percent(plan.ratios[level]);
    if (kind.empty())
        return "its fewest triangles";
    char count[32];
    std::snprintf(count, sizeof(count), "%.0f", kind == "triangles" ? budget.triangles : budget.vertices);
    return (plan.part_count == 1 ? "" : "its share of ") + std::string(count) + " " + kind;
}

// How a chain level with bounds other than a ratio ends its line: which bound
// it met, or why it met none.
std::string budget_end_text(const LevelPlan& plan, size_t level, const PartRequest& request, const PartLod& lod,
    uint64_t vertices_used, uint64_t part_vertices)
{
    char figure[32];
    if (stopped_by_own_deviation(plan, level, request, lod)) {
        std::snprintf(figure, sizeof(figure), "%g", plan.budgets[level].deviation);
        return std::string("; stopped by its ") + figure + "d deviation bound";
    }
    if (!lod.reached)
        return stopped_short_text(request, bound_target_text(plan, level));
    std::string text = "; reached " + bound_target_text(plan, level);
    const double share = vertex_share(plan, level, part_vertices);
    if (plan.target_kinds[level] == "vertices" && double(vertices_used) > share * (1.0 + kVertexTolerance)) {
        std::snprintf(figure, sizeof(figure), "%.0f", share);
        text += ", but its " + std::to_string(vertices_used) + " vertices came out above " +
            (plan.part_count == 1 ? "" : "its share, ") + figure;
    }
    return text;
}

// The line of a part the filter reduced. Replacing the model, it says what
// was left out and whether it stopped short; in a chain, whether the level
// reached its ratio or which of its bounds it met.
std::string reduced_line(const LevelPlan& plan, const std::string& name, const PartRequest& request,
    const PartLod& lod, double seconds, double ratio, size_t level, size_t part_vertices)
{
    std::string line = lod_line_start(name, request, lod, seconds);
    if (plan.layout != LevelLayout::kReplace && !plan.ratios_only())
        return line + budget_end_text(plan, level, request, lod, used_vertices(lod.indices, part_vertices),
            part_vertices);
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

// Bounds other than ratios can make a level keep more triangles than the one
// before (a tight deviation bound after a count): each such level gets a note.
void add_growing_level_notes(const LevelPlan& plan, const Totals& totals, std::vector<std::string>& lines)
{
    if (plan.layout == LevelLayout::kReplace || plan.ratios_only())
        return;
    for (size_t level = 1; level < totals.after.size(); ++level)
        if (totals.after[level] > totals.after[level - 1])
            lines.push_back("note: LOD" + std::to_string(level + 1) + " (" + plan.budgets[level].text + ") keeps " +
                std::to_string(totals.after[level]) + " triangles, more than LOD" + std::to_string(level) + "'s " +
                std::to_string(totals.after[level - 1]) + ": its bounds stopped it sooner");
}

} // namespace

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

// One line on standard output. Names in it come from the model and the file
// system: escaped, they can neither drive the terminal nor start a line.
void print_output_line(const std::string& line)
{
    std::printf("%s\n", printable(line).c_str());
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
            const std::string kept = lod.left_out
                ? "left out"
                : std::to_string(lod.indices.size() / 3) + " triangles, kept " + kept_level_text(level);
            lines.push_back(name + ": " + kept + " (the simplifier would leave no triangle at " +
                percent(plan.ratios[level]) + ")" +
                (lod.left_out ? "" : deviation_text(deviation_of(deviations, level, plan.part_of(r)))));
            continue;
        }
        totals.short_count += lod.reached || stopped_by_own_deviation(plan, level, request, lod) ? 0 : 1;
        const size_t part_vertices = parts[plan.part_of(r)].positions.size() / 3;
        lines.push_back(reduced_line(plan, name, request, lod, runs[r].seconds, plan.ratios[level], level,
                            part_vertices) +
            joints_lost_text(parts[plan.part_of(r)], lod) +
            deviation_text(deviation_of(deviations, level, plan.part_of(r))));
    }
    add_growing_level_notes(plan, totals, lines);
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

} // namespace qova
