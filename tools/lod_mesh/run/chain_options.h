// The levels one run makes: --ratio is one level that replaces the model;
// --lods a chain, in one file (glTF: MSFT_lod on each mesh node; other
// formats: NAME_LOD0, NAME_LOD1, ... nodes under the original's) or, with
// --split, one file per level. Each level is simplified from LOD0.
#pragma once

#include "common/skin_reduction.h"
#include "run/command_line.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qova {

// "0.5,0.25,0.125" into values; false with *problem naming the option when
// the text is not a list of numbers (their range is check_chain_options').
bool parse_ratio_list(const std::string& option, const char* text, std::vector<double>& values, std::string* problem);

// --lods "0.5,2000t,0.1+0.02d": one LevelBudget per entry, and `ratios` one
// value per entry (its ratio bound, 0 without one). False with *problem set
// naming the entry that is not one.
bool parse_lod_list(const char* text, std::vector<double>& ratios, std::vector<LevelBudget>& budgets,
    std::string* problem);

// Thresholds from measured deviation, LOD0 first: LOD k takes over where the
// model covers at most pixel_error / (screen_height * deviation k) of the
// screen's height, capped to 1 and kept strictly decreasing; the last is 0.
// `deviations` holds each level's, as shares of the model's diagonal.
std::vector<double> measured_screen_coverage(double pixel_error, unsigned screen_height,
    const std::vector<double>& deviations);

// --max-influences "4,2,1": whole numbers from 1 to kMaxLevelInfluences.
bool parse_influence_list(const char* text, std::vector<int>& values, std::string* problem);
// --remove-bones "3:*Finger*,*Toe*": a level from 1 and one or more patterns.
bool parse_bone_removal(const char* text, BoneRemoval& removal, std::string* problem);

// What level `level` (0 for the first after LOD0) does to skins.
LevelSkinSettings level_skin_settings(const ToolOptions& options, size_t level);
// The skin options for a cache key: "" when none is given.
std::string skin_reduction_key(const ToolOptions& options);

// After the whole command line is read: --lods strictly decreasing, each
// above 0 and below 1; --screen-coverage one value per level (LOD0 first),
// strictly decreasing, from 0 to 1; neither --screen-coverage nor --split
// without --lods, and not --ratio with it; the skin options (--max-influences
// one value per level, --remove-bones naming a level there is) with --lods or
// an explicit --ratio.
bool check_chain_options(const ToolOptions& options, bool ratio_given, std::string* problem);

// The default switching thresholds, one per level, LOD0 first: a level is
// drawn while the model covers at least its share of the screen's height. A
// level keeps the triangle density on screen of LOD0 at half the screen
// height, so LOD i takes over below 0.5 * sqrt(ratio i); the last level is
// never culled (0).
std::vector<double> default_screen_coverage(const std::vector<double>& ratios);

// The default thresholds of a chain whose levels are not all plain ratios:
// from the share of triangles each level kept, kept strictly decreasing.
std::vector<double> kept_screen_coverage(const std::vector<double>& kept_shares);

// The file level `level` (1-based) goes to with --split: OUTPUT itself when
// there is one level, else OUTPUT's stem plus _LOD<level> beside it.
std::filesystem::path split_output(const std::filesystem::path& output, size_t level, size_t level_count);

// Every file a chain will write, checked before any work as OUTPUT is.
bool check_chain_paths(const ToolOptions& options, const std::filesystem::path& input,
    const std::filesystem::path& output, const std::filesystem::path& preview, std::string* problem);

} // namespace qova
