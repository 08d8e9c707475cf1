// Shared by the companion programs: failure messages, whole-number options and loading a recording.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dsp/types.h"

namespace zeltools {

// Prints "PROGRAM: message" on stderr and exits with 2.
[[noreturn]] inline void Fail(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    std::exit(2);
}

// A whole number of 0 or more, or a failure naming the option.
inline long long ParseCount(const char* program, const char* text, const std::string& what) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0) {
        Fail(program, std::string("bad value '") + text + "' for " + what);
    }
    return v;
}

// Reads "--name value" pairs from argv[first ...] into the named destinations.
inline void ParseCountOptions(const char* program, int argc, char** argv, int first,
                              const std::map<std::string, long long*>& options) {
    for (int i = first; i < argc; i += 2) {
        const std::string flag = argv[i];
        const auto found = options.find(flag);
        if (found == options.end()) {
            Fail(program, "unknown option " + flag);
        }
        if (i + 1 >= argc) {
            Fail(program, "option " + flag + " needs a value");
        }
        *found->second = ParseCount(program, argv[i + 1], flag);
    }
}

// The whole samples of a recording (a trailing partial sample is dropped).
inline std::vector<zel::IqSample> LoadSamples(const char* program, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail(program, "cannot open '" + path + "'");
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<zel::IqSample> samples(bytes.size() / sizeof(zel::IqSample));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * sizeof(zel::IqSample)),
              reinterpret_cast<char*>(samples.data()));
    return samples;
}

} // namespace zeltools
