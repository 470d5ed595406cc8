// The tool's lines on standard error all start the same way.
#pragma once

#include <string>

namespace qova {

// What every line the tool prints to standard error starts with.
inline constexpr char kToolLinePrefix[] = "qova-lod-mesh: ";

// Prints "qova-lod-mesh: LINE" on standard error, its control characters
// escaped (common/terminal_text.h).
void print_tool_line(const std::string& line);

// A share of the model as a percentage for a note, two significant digits
// ("0.42%"), in words when smaller: "less than 0.01%".
std::string share_in_words(double share);

} // namespace qova
