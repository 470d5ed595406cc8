/*
 * Makes outside text printable by walking it once and copying, escaping or hex-coding one unit at
 * a time. Plain ASCII and ASCII controls are settled directly; everything from 0x80 up goes
 * through the UTF-8 decoder, whose length decides how far the walk advances.
 */
#include "common/terminal_text.h"

#include <cstddef>
#include <cstdint>

namespace qova {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xf];
}

} // namespace

// `at` must lie inside the text, as the lead byte is read unchecked. `code` is written only on
// success.
size_t utf8_sequence(const std::string& text, size_t at, uint32_t* code)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t value = 0, lowest = 0;
    if (lead < 0x80)
        return *code = lead, 1;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, value = lead & 0x1F, lowest = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, value = lead & 0x0F, lowest = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, value = lead & 0x07, lowest = 0x10000;
    else
        return 0;
    if (at + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // `lowest` is the smallest value that needs this length, so E0 80 80, which decodes to 0, is
    // refused.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return length;
}

std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7f) {
            out += char(byte);
            ++at;
            continue;
        }
        if (byte < 0x80) {
            if (byte == '\n')
                out += "\\n";
            else if (byte == '\r')
                out += "\\r";
            else if (byte == '\t')
                out += "\\t";
            else
                append_hex(out, byte);
            ++at;
            continue;
        }
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(text, at, &code_point);
        if (length == 0) {
            append_hex(out, byte);
            // Only one byte is skipped, so a valid sequence starting right after a stray byte is
            // still recognised.
            ++at;
        } else if (code_point <= 0x9f) {
            // Values below 0x80 were handled above, so this is C1: U+0085 comes out as \xc2\x85.
            for (size_t k = 0; k < length; ++k)
                append_hex(out, static_cast<unsigned char>(text[at + k]));
            at += length;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

} // namespace qova
