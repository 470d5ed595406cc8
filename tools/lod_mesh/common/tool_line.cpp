/*
 * Prints the tool's escaped lines on standard error and words small shares, so that 0.00005, or
 * 0.005%, isn't shown as a number.
 */
#include "common/tool_line.h"

#include "common/terminal_text.h"

#include <cstdio>

namespace qova {

void print_tool_line(const std::string& line)
{
    std::fprintf(stderr, "%s%s\n", kToolLinePrefix, printable(line).c_str());
}

std::string share_in_words(double share)
{
    if (share * 100.0 < 0.01)
        return "less than 0.01%";
    char text[32];
    std::snprintf(text, sizeof text, "%.2g%%", share * 100.0);
    return text;
}

} // namespace qova
