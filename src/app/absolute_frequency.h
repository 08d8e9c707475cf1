// Absolute frequencies: the carrier given as a frequency of the radio band instead of as an offset from the
// recording's centre, where that centre is known (a SigMF recording's core:frequency, or --center-frequency).
//
// Rules, applied once the recording's metadata is read and before the run:
// - --center-frequency C (Hz) gives the centre; a SigMF recording whose core:frequency is another is a usage error.
// - --carrier-frequency A (Hz) gives the carrier: CARRIER_OFFSET must then be '-', and the offset is A - C
//   rounded to whole hertz (as the positional argument is; a warning says so when A - C is not whole). Without a
//   known centre it is a usage error.
// - Otherwise a CARRIER_OFFSET outside the recording's band (|offset| > rate / 2) with a known centre C is taken as
//   absolute when offset - C lies within the band; a warning names the offset it gives. An offset within the band
//   is always relative: both readings cannot lie in the band at once, so the rule is never ambiguous there.
//   A CARRIER_OFFSET that reached the 32-bit limit (a frequency above 2.147 GHz) is not read as absolute; the
//   warning points to --carrier-frequency.
// The offset so found is the one the same run would be given relatively: the residual is the same bit for bit.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"

namespace zel {

// Works out s.carrierOffset (and s.input.centreFrequency from --center-frequency) for the rules above; the
// warnings to print go into warnings. A usage error's line, empty when the frequencies are consistent.
std::string ResolveFrequencies(CommandLine& line, std::vector<std::string>& warnings);

} // namespace zel
