// The tool's lines on standard error all start the same way.
#pragma once

#include <string>

namespace qova {

// What every line the tool prints to standard error starts with.
inline constexpr char kToolLinePrefix[] = "qova-lod-mesh: ";

// Prints "qova-lod-mesh: LINE" on standard error, its control characters
// escaped (common/terminal_text.h).
void print_tool_line(const std::string& line);

} // namespace qova
