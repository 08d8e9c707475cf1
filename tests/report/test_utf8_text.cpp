// Bytes made into UTF-8 for the report, the metadata and the picture: well-formed text kept, each maximal part of
// an ill-formed sequence one U+FFFD, the same as the JSON library's replacing writer.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "report/utf8_text.h"

namespace zel {
namespace {

const std::string kR = kReplacementCharacter;

struct Case {
    std::string in;
    std::string out;
    const char* why;
};

const Case kCases[] = {
    {"in.iq", "in.iq", "ASCII"},
    {"", "", "nothing"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "2, 3 and 4 bytes"},
    {"\xef\xbf\xbd", "\xef\xbf\xbd", "U+FFFD itself"},
    {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "U+10FFFF, the last code point"},
    {"in\xe9.iq", "in" + kR + ".iq", "a Latin-1 byte before an ASCII one"},
    {"a\xe9\x80z", "a" + kR + "z", "a three-byte start cut short: one replacement"},
    {"\xff\xfe", kR + kR, "bytes that start nothing"},
    {"\x80\xbf", kR + kR, "lone continuation bytes"},
    {"\xc0\xaf", kR + kR, "an overlong '/'"},
    {"\xe0\x80\xaf", kR + kR + kR, "an overlong three-byte form"},
    {"\xed\xa0\x80", kR + kR + kR, "a surrogate"},
    {"\xf4\x90\x80\x80", kR + kR + kR + kR, "above U+10FFFF"},
    {"\xf0\x9f\x98", kR, "a four-byte sequence cut short at the end"},
    {"x\xc3", "x" + kR, "a two-byte start at the end"},
};

TEST(ValidUtf8, KeepsUtf8AndReplacesEachIllFormedPart) {
    for (const Case& c : kCases) {
        EXPECT_EQ(ValidUtf8(c.in), c.out) << c.why;
    }
}

TEST(ValidUtf8, AgreesWithTheJsonLibrarysReplacingWriter) {
    for (const Case& c : kCases) {
        const std::string json = nlohmann::json(c.in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), ValidUtf8(c.in)) << c.why;
    }
}

} // namespace
} // namespace zel
