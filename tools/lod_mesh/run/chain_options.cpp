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
        if (i > 0 && v >= values[i - 1]) {
            *problem = option + ": values must be strictly decreasing, but " + number_text(v) + " follows " +
                number_text(values[i - 1]);
            return false;
        }
    }
    return true;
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
        if (end == list.size())
            break;
        start = end + 1;
    }
    return true;
}

bool check_chain_options(const ToolOptions& options, bool ratio_given, std::string* problem)
{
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
    if (!check_decreasing("--lods", options.lods, 0.0, false, 1.0, false, "above 0 and below 1", problem))
        return false;
    if (options.screen_coverage.empty())
        return true;
    if (options.split) {
        *problem = "--screen-coverage has no use with --split: the files carry no chain";
        return false;
    }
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
    for (double ratio : ratios)
        coverage.push_back(0.5 * std::sqrt(ratio));
    coverage.push_back(0.0);
    return coverage;
}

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
    for (size_t level = 1; level <= options.lods.size(); ++level)
        if (!check_paths(input, split_output(output, level, options.lods.size()), preview, problem))
            return false;
    return true;
}

} // namespace qova
