// The one self-overwriting line a run may keep open on a stream (the progress line, redrawn with '\r' and ended by
// a newline only when the run is done), so that a message printed meanwhile starts on a line of its own instead of
// running into it. The line's owner marks it open and closed; whoever prints a message first calls EndOpenLine.
// The calling thread draws and prints (the block walk's reading and writing thread): nothing here is locked.
#pragma once

#include <cstdio>

namespace zel {

// Notes that a line without its newline is (open) or is not on `stream`.
void MarkOpenLine(std::FILE* stream, bool open);
// Ends that line with a newline when one is open on `stream`; the owner's next redraw starts a new line.
void EndOpenLine(std::FILE* stream);

} // namespace zel
