#include "driver/quoted_name.h"

namespace zel {

std::string Quoted(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(1, '\'');
    for (const char c : name) {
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
    out += '\'';
    return out;
}

} // namespace zel
