// Text from outside (names from models and the file system, a library's
// messages) on its way to a terminal: a control character there could move
// the cursor, retitle the window or start a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qova {

// `text` with every control character escaped: C0 and DEL as \n, \r, \t or
// \xNN, C1 (U+0080 to U+009F) as the \xNN of its UTF-8 bytes, and a byte
// that is not part of valid UTF-8 as \xNN, since a terminal may take it for
// C1. Everything else, valid UTF-8 included, is kept as it was.
std::string printable(const std::string& text);

// The length of the UTF-8 sequence that starts `text` at `at` (1 for ASCII),
// 0 when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included); *code gets its value.
size_t utf8_sequence(const std::string& text, size_t at, uint32_t* code);

} // namespace qova
