#include "common/tool_line.h"

#include "common/terminal_text.h"

#include <cstdio>

namespace qova {

void print_tool_line(const std::string& line)
{
    std::fprintf(stderr, "%s%s\n", kToolLinePrefix, printable(line).c_str());
}

} // namespace qova
