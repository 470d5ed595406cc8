/*
 * Turns the command line's level options into checked values, then into the thresholds, file names
 * and key text of a run. The parse functions read one option's text at a time; check_chain_options
 * then holds the parsed options against one another, so it must run after them. A refused option
 * gives false and a line in *problem. The coverage functions return one value more than the levels
 * they are given, LOD0 first, and end in 0 so that the last level has no lower limit.
 */
#include "run/chain_options.h"

#include "output/output_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qova {

namespace {

namespace fs = std::filesystem;

// Keeps six significant digits and drops trailing zeros: 0.50 reads "0.5".
std::string number_text(double value)
{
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
        if (v < low || v > high || (v == low && !low_allowed) || (v == high && !high_allowed)) {
            *problem = option + ": each value must be " + range + ", not " + number_text(v);
            return false;
        }
        // Equal neighbours are refused too: 0.5,0.5 fails on its second value.
        if (i > 0 && v >= values[i - 1]) {
            *problem = option + ": values must be strictly decreasing, but " + number_text(v) + " follows " +
                number_text(values[i - 1]);
            return false;
        }
    }
    return true;
}

// A level that measured no worse than the one before takes over this much below it.
constexpr double kCoverageStep = 0.99;

// What each bound of an entry is written as, for the lines that refuse one.
constexpr char kLodUsage[] = "--lods takes numbers separated by commas, such as 0.5,0.25,0.125; an entry may "
                             "instead be 2000t (triangles), 800v (vertices), 0.01d (a deviation) or bounds "
                             "joined by +, such as 0.25+5000t";

// One term of an entry: "0.25", "2000t", "800v" or "0.01d".
bool parse_budget_term(const std::string& term, const std::string& entry, LevelBudget& budget, std::string* problem)
{
    // The last character picks the kind of bound; without t, v or d the whole term is read as a
    // ratio. An empty term falls through to the number check below, which refuses it.
    const char last = term.empty() ? '\0' : term.back();
    const bool suffixed = last == 't' || last == 'v' || last == 'd';
    const std::string digits = suffixed ? term.substr(0, term.size() - 1) : term;
    char* stop = nullptr;
    errno = 0;
    const double value = std::strtod(digits.c_str(), &stop);
    // strtod alone is too lenient: it skips leading blanks, stops quietly at trailing text and
    // accepts "inf" and "nan". Each of these has its own test here, and errno catches a value out
    // of range. The empty test must stay ahead of digits[0].
    if (digits.empty() || errno != 0 || *stop != '\0' || std::isspace(static_cast<unsigned char>(digits[0])) ||
        !std::isfinite(value)) {
        *problem = std::string(kLodUsage) + " ('" + term + "' is not a number" +
            (last == '%' ? "; a deviation is written 0.01d" : "") + ")";
        return false;
    }
    double* slot = last == 't' ? &budget.triangles : last == 'v' ? &budget.vertices
        : last == 'd'            ? &budget.deviation
                                 : &budget.ratio;
    // A bound not given yet is negative, so 0d counts as given. In 0.25+0.5 the second term finds
    // the ratio already at 0.25 and is refused.
    if (*slot >= 0.0) {
        *problem = "--lods: '" + entry + "' gives the same kind of bound twice";
        return false;
    }
    const bool count = last == 't' || last == 'v';
    // The value was read as a double, so 2e3t passes as 2000 while 2000.5t fails the floor test.
    if (count && (value < 1.0 || value > 1e12 || value != std::floor(value))) {
        *problem = "--lods: '" + term + "' must be a whole number from 1 (" +
            (last == 't' ? "triangles, such as 2000t)" : "vertices, such as 800v)");
        return false;
    }
    // Both ends are allowed, unlike a ratio: 0d asks for no deviation at all.
    if (last == 'd' && !(value >= 0.0 && value <= 1.0)) {
        *problem = "--lods: the deviation '" + term + "' must be from 0 to 1 of the model's size (such as 0.01d)";
        return false;
    }
    if (!suffixed && !(value > 0.0 && value < 1.0)) {
        *problem = "--lods: each value must be above 0 and below 1, not " + number_text(value);
        return false;
    }
    *slot = value;
    return true;
}

// A whole number from `low` to `high`, the whole of `text`.
bool parse_whole(const std::string& text, long low, long high, long& value)
{
    // strtol would accept a sign or leading blanks; asking for a digit first refuses both.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char* stop = nullptr;
    errno = 0;
    // `value` is overwritten even when the result is false, so callers must not use it then.
    value = std::strtol(text.c_str(), &stop, 10);
    return errno == 0 && *stop == '\0' && value >= low && value <= high;
}

// The skin options held to the levels the run makes: none without --lods
// or an explicit --ratio, one --max-influences value per level, and each
// --remove-bones naming one of the levels.
bool check_skin_options(const ToolOptions& options, bool ratio_given, std::string* problem)
{
    const bool any = !options.max_influences.empty() || !options.remove_bones.empty() || options.auto_remove_bones;
    if (!any)
        return true;
    // With several skin options given, the message names the first in this order.
    const char* first = !options.max_influences.empty() ? "--max-influences"
        : !options.remove_bones.empty()                 ? "--remove-bones"
                                                        : "--auto-remove-bones";
    if (options.lods.empty() && !ratio_given) {
        *problem = std::string(first) + " reduces the skins of the levels made: give --lods (or --ratio for one level)";
        return false;
    }
    // A run without --lods makes one level from --ratio, so one influence value is expected there.
    const size_t levels = options.lods.empty() ? 1 : options.lods.size();
    if (!options.max_influences.empty() && options.max_influences.size() != levels) {
        *problem = options.lods.empty()
            ? "--max-influences takes one value with --ratio, not " + std::to_string(options.max_influences.size())
            : "--max-influences takes one value per --lods ratio: " + std::to_string(levels) + ", not " +
                std::to_string(options.max_influences.size());
        return false;
    }
    for (const BoneRemoval& removal : options.remove_bones)
        if (removal.level > levels) {
            *problem = "--remove-bones " + std::to_string(removal.level) + ": the run makes " +
                (levels == 1 ? std::string("one level (1)") : std::to_string(levels) + " levels (1 to " +
                    std::to_string(levels) + ")");
            return false;
        }
    return true;
}

} // namespace

// After a false return `values` may hold the items before the bad one.
bool parse_influence_list(const char* text, std::vector<int>& values, std::string* problem)
{
    const std::string usage = "--max-influences takes whole numbers from 1 to " + std::to_string(kMaxLevelInfluences) +
        " separated by commas, one per level, such as 4,2,1";
    if (text == nullptr || *text == '\0') {
        *problem = usage;
        return false;
    }
    values.clear();
    const std::string list = text;
    // The test is <= so that a trailing comma is seen: for "4," the second pass starts at 2, the
    // list's size, finds an empty item and refuses it. With < it would slip through.
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        long value = 0;
        if (!parse_whole(item, 1, kMaxLevelInfluences, value)) {
            *problem = usage + " ('" + item + "' is not)";
            return false;
        }
        values.push_back(int(value));
        start = end + 1;
    }
    return true;
}

// Only the first colon splits the text, so a pattern may hold colons itself. 3:*Finger*,*Toe*
// gives level 3 with two patterns. A null text is treated as empty and refused for its missing
// colon.
bool parse_bone_removal(const char* text, BoneRemoval& removal, std::string* problem)
{
    const std::string usage = "--remove-bones takes LEVEL:PATTERN[,PATTERN...], a level from 1 and joint name "
                              "patterns, such as 3:*Finger*,*Toe*";
    const std::string given = text == nullptr ? "" : text;
    const size_t colon = given.find(':');
    long level = 0;
    if (colon == std::string::npos || !parse_whole(given.substr(0, colon), 1, 1000000, level)) {
        *problem = usage;
        return false;
    }
    removal.level = size_t(level);
    removal.patterns.clear();
    const std::string list = given.substr(colon + 1);
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(',', start), list.size());
        // Catches a missing list ("3:"), a doubled comma and a trailing one.
        if (end == start) {
            *problem = usage + " (an empty pattern)";
            return false;
        }
        removal.patterns.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// `level` counts from 0 for LOD1 here, while BoneRemoval counts from 1. With --max-influences
// 4,2,1, level 2 gets 1 influence and the patterns given for level 3.
LevelSkinSettings level_skin_settings(const ToolOptions& options, size_t level)
{
    LevelSkinSettings settings;
    // Without a value for this level, max_influences keeps the default of LevelSkinSettings.
    if (level < options.max_influences.size())
        settings.max_influences = options.max_influences[level];
    // Several --remove-bones for one level add up, in the order given.
    for (const BoneRemoval& removal : options.remove_bones)
        if (removal.level == level + 1)
            settings.remove_patterns.insert(settings.remove_patterns.end(), removal.patterns.begin(),
                removal.patterns.end());
    settings.auto_remove = options.auto_remove_bones;
    return settings;
}

// Empty when no skin option is given; otherwise each part starts with a space, so the text can be
// appended to another key. An example is " max-influences=4,2,1 remove-bones=3:*Finger*,*Toe*".
std::string skin_reduction_key(const ToolOptions& options)
{
    std::string key;
    if (!options.max_influences.empty()) {
        key += " max-influences=";
        for (size_t i = 0; i < options.max_influences.size(); ++i)
            key += (i == 0 ? "" : ",") + std::to_string(options.max_influences[i]);
    }
    for (const BoneRemoval& removal : options.remove_bones) {
        key += " remove-bones=" + std::to_string(removal.level) + ":";
        for (size_t i = 0; i < removal.patterns.size(); ++i)
            key += (i == 0 ? "" : ",") + removal.patterns[i];
    }
    if (options.auto_remove_bones)
        key += " auto-remove-bones=1";
    return key;
}

// Checks that the items are finite numbers, not their range or order: -1 passes here and is left
// to check_chain_options.
bool parse_ratio_list(const std::string& option, const char* text, std::vector<double>& values, std::string* problem)
{
    const std::string usage = option + " takes numbers separated by commas, such as " +
        (option == "--lods" ? "0.5,0.25,0.125" : "0.5,0.25,0.1,0");
    if (text == nullptr || *text == '\0') {
        *problem = usage;
        return false;
    }
    values.clear();
    const std::string list = text;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        char* stop = nullptr;
        errno = 0;
        const double value = std::strtod(item.c_str(), &stop);
        if (item.empty() || errno != 0 || *stop != '\0' || std::isspace(static_cast<unsigned char>(item[0])) ||
            !std::isfinite(value)) {
            *problem = usage + " ('" + item + "' is not a number)";
            return false;
        }
        values.push_back(value);
        // Stops at the item that reaches the end of the text. After "0.5," the comma is at 3 and
        // the size is 4, so one more pass runs and refuses the empty item.
        if (end == list.size())
            break;
        start = end + 1;
    }
    return true;
}

// Tries the list as plain ratios first and goes on to the suffixed form only if that fails. On
// success `ratios` and `budgets` have the same length, and entry i of both describes the same
// level.
bool parse_lod_list(const char* text, std::vector<double>& ratios, std::vector<LevelBudget>& budgets,
    std::string* problem)
{
    ratios.clear();
    budgets.clear();
    // Plain ratios keep their own parsing and messages; their range is checked later.
    std::vector<double> plain;
    std::string plain_problem;
    if (parse_ratio_list("--lods", text, plain, &plain_problem)) {
        const std::string list = text;
        size_t start = 0;
        // Walks the same commas again to keep each entry's text as typed. The list has just been
        // parsed whole, so there is one item for each ratio.
        for (double ratio : plain) {
            const size_t end = std::min(list.find(',', start), list.size());
            LevelBudget budget;
            budget.text = list.substr(start, end - start);
            budget.ratio = ratio;
            budgets.push_back(budget);
            start = end + 1;
        }
        ratios = plain;
        return true;
    }
    if (text == nullptr || *text == '\0') {
        *problem = plain_problem;
        return false;
    }
    const std::string list = text;
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(',', start), list.size());
        LevelBudget budget;
        budget.text = list.substr(start, end - start);
        // For "0.25+5000t" the first pass takes 0 to 4 and sets the ratio, the second takes 5 to
        // 10 and sets 5000 triangles, and from = 11 ends the loop. A trailing + leaves an empty
        // term, which is refused.
        for (size_t from = 0; from <= budget.text.size();) {
            const size_t plus = std::min(budget.text.find('+', from), budget.text.size());
            if (!parse_budget_term(budget.text.substr(from, plus - from), budget.text, budget, problem))
                return false;
            from = plus + 1;
        }
        // An entry with no ratio, such as 2000t, is stored as 0 to keep the lists aligned; that 0
        // is not a ratio to aim for.
        ratios.push_back(std::max(budget.ratio, 0.0));
        budgets.push_back(budget);
        start = end + 1;
    }
    return true;
}

namespace {

// --pixel-error and --screen-height: both or neither, with a chain in one
// file whose levels are measured.
bool check_pixel_error_options(const ToolOptions& options, std::string* problem)
{
    // Zero stands for an option not given, in both fields.
    const bool pixel = options.pixel_error > 0.0, height = options.screen_height != 0;
    if (!pixel && !height)
        return true;
    if (pixel != height) {
        *problem = pixel ? "--pixel-error needs --screen-height (such as --pixel-error 1 --screen-height 1080)"
                         : "--screen-height needs --pixel-error (such as --pixel-error 1 --screen-height 1080)";
        return false;
    }
    if (options.lods.empty() || options.split) {
        *problem = "--pixel-error sets the thresholds of a chain in one file: give --lods, without --split";
        return false;
    }
    if (!options.quality) {
        *problem = "--pixel-error derives the thresholds from each level's measured deviation: not with --no-quality";
        return false;
    }
    return true;
}

} // namespace

bool check_chain_options(const ToolOptions& options, bool ratio_given, std::string* problem)
{
    // These two checks come before the branch on --lods because their options can be wrong with or
    // without a chain, and they have their own messages for a missing --lods.
    if (!check_skin_options(options, ratio_given, problem))
        return false;
    if (!check_pixel_error_options(options, problem))
        return false;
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
    // Bounds other than ratios are held to their order once the model's counts are known.
    const bool ratios_only = std::all_of(options.lod_budgets.begin(), options.lod_budgets.end(),
        [](const LevelBudget& budget) { return budget.ratio_only(); });
    // One entry with another kind of bound turns this check off for the whole list, so 0.25,2000t
    // passes here.
    if (ratios_only &&
        !check_decreasing("--lods", options.lods, 0.0, false, 1.0, false, "above 0 and below 1", problem))
        return false;
    if (options.screen_coverage.empty())
        return true;
    if (options.split) {
        *problem = "--screen-coverage has no use with --split: the files carry no chain";
        return false;
    }
    // LOD0 needs a threshold too: two ratios take three values.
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

// deviations[i] belongs to LOD i+1, and the result at i is the screen share below which that level
// takes over from LOD i. With an error of 1 pixel, a height of 1080 and deviations 0.01 and 0.02,
// the result is about 0.0926, 0.0463 and 0.
std::vector<double> measured_screen_coverage(double pixel_error, unsigned screen_height,
    const std::vector<double>& deviations)
{
    std::vector<double> coverage;
    for (double deviation : deviations) {
        // The deviation in pixels when the model fills the screen's height. It shrinks with the
        // model's share of the screen, so pixel_error / span is the share at which it equals the
        // allowed error.
        const double span = double(screen_height) * deviation;
        // A deviation of 0 would divide by zero; such a level may take over at any size, hence 1.
        double share = span > 0.0 ? std::min(1.0, pixel_error / span) : 1.0;
        // A level that measured no worse than the one before would never be
        // drawn: it takes over just below it instead.
        if (!coverage.empty() && share >= coverage.back())
            share = coverage.back() * kCoverageStep;
        coverage.push_back(share);
    }
    coverage.push_back(0.0);
    return coverage;
}

// A list of plain ratios adds nothing here. One entry with another bound puts the whole list in as
// typed, such as " lod-budgets=0.25+5000t,2000t".
std::string lod_budget_key(const ToolOptions& options)
{
    std::string key;
    if (!std::all_of(options.lod_budgets.begin(), options.lod_budgets.end(),
            [](const LevelBudget& budget) { return budget.ratio_only(); })) {
        key += " lod-budgets=";
        for (size_t i = 0; i < options.lod_budgets.size(); ++i)
            key += (i == 0 ? "" : ",") + options.lod_budgets[i].text;
    }
    if (options.screen_height != 0)
        key += " pixel-error=" + number_text(options.pixel_error) + " screen-height=" +
            std::to_string(options.screen_height);
    return key;
}

std::vector<double> default_screen_coverage(const std::vector<double>& ratios)
{
    std::vector<double> coverage;
    for (double ratio : ratios)
        coverage.push_back(0.5 * std::sqrt(ratio));
    coverage.push_back(0.0);
    return coverage;
}

std::vector<double> kept_screen_coverage(const std::vector<double>& kept_shares)
{
    std::vector<double> coverage = default_screen_coverage(kept_shares);
    // Levels that stopped at the same share would tie: 0.5 and 0.5 give about 0.354 twice, and the
    // second becomes 0.350. Each value is compared with its already lowered neighbour, so a run of
    // ties keeps falling. The closing 0 is left out of the loop.
    for (size_t i = 1; i + 1 < coverage.size(); ++i)
        if (coverage[i] >= coverage[i - 1])
            coverage[i] = coverage[i - 1] * kCoverageStep;
    return coverage;
}

// Level 2 of 3 for out/tree.glb is out/tree_LOD2.glb; a single level keeps OUTPUT's own name.
fs::path split_output(const fs::path& output, size_t level, size_t level_count)
{
    if (level_count == 1)
        return output;
    return output.parent_path() /
        (output.stem().string() + "_LOD" + std::to_string(level) + output.extension().string());
}

bool check_chain_paths(const ToolOptions& options, const fs::path& input, const fs::path& output,
    const fs::path& preview, std::string* problem)
{
    if (!options.split || options.lods.size() == 1)
        return true; // OUTPUT alone, already checked
    // The names made from OUTPUT are files of their own, so each is checked against the input and
    // the preview, from _LOD1 up.
    for (size_t level = 1; level <= options.lods.size(); ++level)
        if (!check_paths(input, split_output(output, level, options.lods.size()), preview, problem))
            return false;
    return true;
}

} // namespace qova
