// A file name as a message shows it: between single quotes, on the one line of the message whatever bytes the name
// holds. A control character (0x00 ... 0x1F, 0x7F) is written as a C escape (\n, \r, \t, else \xHH), so that a
// name with a newline cannot break the line and one with terminal escapes cannot move the cursor; every other
// byte is written as it is.
#pragma once

#include <string>

namespace zel {

// "'" + the name with its control characters escaped + "'".
std::string Quoted(const std::string& name);

// A message as it is printed: its control characters escaped as Quoted escapes them (without the quotes), so that
// whatever a name inside it holds, the message stays on its one line.
std::string OnOneLine(const std::string& message);

} // namespace zel
