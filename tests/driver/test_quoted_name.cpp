// File names in messages: quoted, control characters escaped, every other byte as it is.
#include <gtest/gtest.h>

#include <string>

#include "driver/quoted_name.h"

namespace zel {
namespace {

TEST(Quoted, EscapesControlCharactersOnly) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"res_0_100.~xqr", "'res_0_100.~xqr'"},
        {"", "''"},
        {"a\nb", "'a\\nb'"},
        {"a\rb\tc", "'a\\rb\\tc'"},
        {"\x1b[2J", "'\\x1b[2J'"},
        {std::string("x\0y", 3), "'x\\x00y'"},
        {"\x7f\x01", "'\\x7f\\x01'"},
        {"caf\xc3\xa9 \xe9 it's", "'caf\xc3\xa9 \xe9 it's'"}, // UTF-8, other bytes and quotes as they are
        {"back\\slash", "'back\\slash'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quoted(c.name), c.shown);
    }
}

} // namespace
} // namespace zel
