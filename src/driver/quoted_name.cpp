/*
 * Escapes control bytes one at a time in a single shared loop, so quoted names and whole messages
 * come out alike.
 */
#include "driver/quoted_name.h"

namespace zel {

namespace {

void AppendEscaped(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast, fail the
        // 0x20 test and index kHex out of range.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
}

} // namespace

std::string Quoted(const std::string& name) {
    std::string out(1, '\'');
    AppendEscaped(out, name);
    out += '\'';
    return out;
}

std::string OnOneLine(const std::string& message) {
    std::string out;
    AppendEscaped(out, message);
    return out;
}

} // namespace zel
