// Text from outside (names from models and the file system, a library's
// messages) on its way to a terminal: a control character there could move
// the cursor, retitle the window or start a line of its own.
#pragma once

#include <string>

namespace qova {

// `text` with every control character escaped: C0 and DEL as \n, \r, \t or
// \xNN, C1 (U+0080 to U+009F) as the \xNN of its UTF-8 bytes, and a byte
// that is not part of valid UTF-8 as \xNN, since a terminal may take it for
// C1. Everything else, valid UTF-8 included, is kept as it was.
std::string printable(const std::string& text);

} // namespace qova
