#include "common/tool_line.h"

#include <cstdio>

namespace qova {

void print_tool_line(const std::string& line)
{
    std::fprintf(stderr, "%s%s\n", kToolLinePrefix, line.c_str());
}

} // namespace qova
