// Text for places that take only UTF-8 (JSON strings, the picture's lettering) made from bytes that need not be
// (file names: a file system takes any bytes but '/' and NUL).
//
// ValidUtf8 keeps every well-formed UTF-8 sequence (Unicode 15, table 3-7: no overlong forms, no surrogates,
// nothing above U+10FFFF) and puts U+FFFD in place of each maximal part of an ill-formed one (a byte that cannot
// start a sequence, or a start with the continuation bytes that fit it, cut short), as Unicode recommends and as
// the JSON library's replacing writer does, so that a name reads the same in the report and in the picture.
#pragma once

#include <string>
#include <string_view>

namespace zel {

inline constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

std::string ValidUtf8(std::string_view text);

} // namespace zel
