// What a run prints once its files are in place: a line per mesh and level
// (triangles, error, time, why a level stopped short, joints left without a
// vertex, the deviation), the notes, and the total.
#pragma once

#include "common/mesh_part.h"
#include "filters/filter_runs.h"
#include "filters/requests.h"
#include "quality/level_deviation.h"
#include "run/level_plan.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qova {

struct Totals {
    uint64_t before = 0;
    std::vector<uint64_t> after; // per level
    size_t short_count = 0;
};

// A share of the model's size as a percentage, "<0.01%" for a share too
// small to show in two decimals.
std::string share_text(double share);

// One line on standard output, names in it escaped for the terminal.
void print_output_line(const std::string& line);

// "; deviation 0.03% mean, 0.12% max (posed ...)", or "" when not measured.
std::string deviation_text(const LevelDeviation* deviation);

// One line per request, in order, and the totals.
Totals request_lines(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<std::vector<PartLod>>& lods,
    const std::vector<FilterRun>& runs, const std::vector<std::vector<LevelDeviation>>& deviations,
    std::vector<std::string>& lines);

// The model's notes, then what writing kept less of (a chain's files say the same once).
void print_notes(const LevelPlan& plan, const std::vector<std::string>& model_notes,
    const std::vector<std::string>& write_notes);

std::string summary_line(const LevelPlan& plan, const Totals& totals, double seconds,
    const std::vector<std::filesystem::path>& written, const std::filesystem::path& preview);

} // namespace qova
