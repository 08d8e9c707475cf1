#include "report/utf8_text.h"

namespace zel {
namespace {

// The length of the sequence a lead byte starts (0 for a byte that starts none) and the range its second byte must
// lie in; every later byte lies in 0x80 ... 0xBF.
struct Lead {
    int length;
    unsigned char low, high;
};

Lead LeadOf(unsigned char b) {
    if (b < 0x80) {
        return {1, 0, 0};
    }
    if (b >= 0xC2 && b <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (b == 0xE0) {
        return {3, 0xA0, 0xBF}; // no overlong form
    }
    if (b == 0xED) {
        return {3, 0x80, 0x9F}; // no surrogate
    }
    if (b >= 0xE1 && b <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (b == 0xF0) {
        return {4, 0x90, 0xBF}; // no overlong form
    }
    if (b >= 0xF1 && b <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (b == 0xF4) {
        return {4, 0x80, 0x8F}; // nothing above U+10FFFF
    }
    return {0, 0, 0}; // a continuation byte, C0, C1 or F5 ... FF
}

} // namespace

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Lead lead = LeadOf(static_cast<unsigned char>(text[i]));
        if (lead.length == 0) {
            out += kReplacementCharacter; // a byte that starts no sequence
            ++i;
            continue;
        }
        // The bytes of the sequence that fit, from the lead on.
        std::size_t fit = 1;
        while (fit < static_cast<std::size_t>(lead.length) && i + fit < text.size()) {
            const auto c = static_cast<unsigned char>(text[i + fit]);
            if (c < (fit == 1 ? lead.low : 0x80) || c > (fit == 1 ? lead.high : 0xBF)) {
                break;
            }
            ++fit;
        }
        if (fit == static_cast<std::size_t>(lead.length)) {
            out.append(text.substr(i, fit));
        } else {
            out += kReplacementCharacter; // a sequence cut short: its lead and the bytes that fitted
        }
        i += fit;
    }
    return out;
}

} // namespace zel
