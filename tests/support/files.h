// Test helpers: a temporary folder that removes itself, and reading and writing IqSample files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/types.h"

namespace zel::test {

// Gives tests a scratch folder that lives as long as its object, plus helpers that write, read,
// generate and compare sample files there. The slash operator yields full paths as strings, which
// WriteSamples, ReadSamples and ReadText take. Samples pass to and from disk as their raw memory
// bytes, with no header.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zeltest-XXXXXX").string();
        // mkdtemp overwrites the X's in pattern, so the folder's real name is known only after
        // this call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports failures instead of throwing, which in a destructor
        // would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }
    // Names of the files in the folder, sorted.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator promises no order, so sorting makes listings comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

// The extraBytes let a file end partway through a sample.
inline void WriteSamples(const std::string& path, const std::vector<IqSample>& samples, std::size_t extraBytes = 0) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(IqSample)));
    for (std::size_t i = 0; i < extraBytes; ++i) {
        out.put('\x7f');
    }
}

inline std::vector<IqSample> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division rounds down, dropping a partial sample at the end; a file that cannot be opened
    // gives no samples.
    std::vector<IqSample> samples(bytes.size() / sizeof(IqSample));
    if (!samples.empty()) { // an empty file gives no array to copy from
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(IqSample));
    }
    return samples;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A recording whose sample k is distinct from its neighbours, so a repeated or missing sample shows.
inline std::vector<IqSample> NumberedSamples(std::size_t count) {
    std::vector<IqSample> samples(count);
    for (std::size_t k = 0; k < count; ++k) {
        // The subtraction wraps in unsigned arithmetic and the cast brings it back: k = 0 gives
        // {-15000, -14000}. The differing moduli keep pairs distinct when one part repeats: k =
        // 30011 gives {-15000, -13846}.
        samples[k] = {static_cast<std::int16_t>(k % 30011 - 15000), static_cast<std::int16_t>((k * 7) % 29989 - 14000)};
    }
    return samples;
}

// Both arrays must hold at least count samples.
inline bool SameSamples(const IqSample* a, const IqSample* b, std::size_t count) {
    return std::memcmp(a, b, count * sizeof(IqSample)) == 0;
}

} // namespace zel::test
