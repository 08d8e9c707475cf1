// The stored reference of the residuals (tests/reference/residual_digests.txt, README.md beside it): every scene
// is generated with zelgen and cancelled with zelcancel as the file says, and each row's residual must have the
// SHA-256 stored for it: with the program's compiled-in FFT plans (the same for --threads 1, 2 and 3) and with
// estimated plans only (ZELCANCEL_FFT_NO_WISDOM=1).
//
// A digest depends on the arithmetic of the machine as well as on the chain: the FFTW release and the plans it
// takes, the C library's functions, the compiler. The file records the machine it was made on (Signature below).
// On a machine with the same signature every digest must match. On another one a row passes when either digest
// matches (the estimated one alone: the compiled-in plans differ there, the chain does not); when neither does,
// the residual is compared with the stored sampled residual (kSampledPoints points spread over it): beyond 1 LSB
// anywhere fails, within 1 LSB everywhere skips the test with a note, as the bits cannot be checked there.
//
// ZEL_REFERENCE_UPDATE=FOLDER (tools/dev/make_reference_digests.sh) rewrites FOLDER/residual_digests.txt and
// FOLDER/sampled/ from this build's runs instead of checking them.
#include <gtest/gtest.h>

#include <fftw3.h>
#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_tool.h"

namespace zel {

// The measured plans compiled into the program (src/dsp/fft.cpp reads the same string).
extern const char* const kFftWisdom;

namespace {

using test::RunProgram;
using test::TempDir;
using test::ToolRun;

const std::string kBin = ZEL_BINARY_DIR;
const std::string kReferenceFolder = std::string(ZEL_SOURCE_DIR) + "/tests/reference";
const std::string kDigestName = "residual_digests.txt";
const std::string kResidualName = "residual.iq"; // the --output of every scene's zelcancel line
const std::string kCompiledIn = "compiled-in";
const std::string kEstimated = "estimated";
const std::vector<std::string> kFormats = {"ci16", "cf32"};
const std::vector<int> kThreads = {1, 2, 3};
constexpr int kSampledPoints = 256;     // complex samples kept per row for the check within 1 LSB
constexpr double kToleranceLsb = 1.0;   // in units of the ci16 residual's last bit
constexpr double kCf32PerLsb = 32768.0; // a cf32 residual holds the ci16 values divided by 32768
constexpr double kRunSeconds = 120.0;

struct Row {
    std::string mode;   // standard or enhanced
    std::string format; // ci16 or cf32
    std::string plans;  // compiled-in or estimated
    std::string digest; // SHA-256, 64 hex digits
};

struct Scene {
    std::string name;
    std::vector<std::string> comments; // the comment lines before "scene"
    std::vector<std::string> zelgen;
    std::vector<std::string> zelcancel;
    std::vector<std::string> modes;
    long long samples = -1; // complex samples in the residual
    std::vector<Row> rows;

    const Row* Find(const std::string& mode, const std::string& format, const std::string& plans) const {
        for (const Row& row : rows) {
            if (row.mode == mode && row.format == format && row.plans == plans) {
                return &row;
            }
        }
        return nullptr;
    }
};

// The scene's name in the tests' list (gtest would print the record's bytes).
void PrintTo(const Scene& scene, std::ostream* out) { *out << scene.name; }

struct DigestFile {
    std::vector<std::string> header; // the lines before "machine", as they are
    std::string machine;             // Signature() of the machine the digests were made on
    std::vector<Scene> scenes;
    std::string error; // the first line that did not parse, with its number
};

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

std::string Join(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

DigestFile ReadDigestFile(const std::string& path) {
    DigestFile file;
    std::ifstream in(path);
    if (!in) {
        file.error = "cannot read " + path;
        return file;
    }
    std::vector<std::string> comments;
    bool machineSeen = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::vector<std::string> words = Words(line);
        if (!machineSeen && (words.empty() || words[0] != "machine")) {
            file.header.push_back(line);
            continue;
        }
        if (words.empty()) {
            continue;
        }
        if (words[0][0] == '#') {
            comments.push_back(line);
            continue;
        }
        const std::string& key = words[0];
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        if (key == "machine") {
            machineSeen = true;
            file.machine = Join(rest);
        } else if (key == "scene" && rest.size() == 1) {
            Scene scene;
            scene.name = rest[0];
            scene.comments = std::move(comments);
            comments.clear();
            file.scenes.push_back(std::move(scene));
        } else if (file.scenes.empty()) {
            file.error = "line " + std::to_string(number) + ": before the first scene: " + line;
            return file;
        } else if (key == "zelgen") {
            file.scenes.back().zelgen = rest;
        } else if (key == "zelcancel") {
            file.scenes.back().zelcancel = rest;
        } else if (key == "modes") {
            file.scenes.back().modes = rest;
        } else if (key == "samples" && rest.size() == 1) {
            file.scenes.back().samples = std::atoll(rest[0].c_str());
        } else if ((key == "standard" || key == "enhanced") && rest.size() == 3) {
            file.scenes.back().rows.push_back({key, rest[0], rest[1], rest[2]});
        } else {
            file.error = "line " + std::to_string(number) + ": not understood: " + line;
            return file;
        }
    }
    if (!machineSeen) {
        file.error = "no machine line";
    }
    return file;
}

void WriteDigestFile(const std::string& path, const DigestFile& file) {
    std::ofstream out(path);
    for (const std::string& line : file.header) {
        out << line << '\n';
    }
    out << "machine " << file.machine << '\n';
    for (const Scene& scene : file.scenes) {
        out << '\n';
        for (const std::string& line : scene.comments) {
            out << line << '\n';
        }
        out << "scene " << scene.name << '\n'
            << "zelgen " << Join(scene.zelgen) << '\n'
            << "zelcancel " << Join(scene.zelcancel) << '\n'
            << "modes " << Join(scene.modes) << '\n'
            << "samples " << scene.samples << '\n';
        for (const Row& row : scene.rows) {
            out << row.mode << ' ' << row.format << ' ' << row.plans
                << std::string(kCompiledIn.size() + 1 - row.plans.size(), ' ') << row.digest << '\n';
        }
    }
}

const DigestFile& StoredFile() {
    static const DigestFile file = ReadDigestFile(kReferenceFolder + "/" + kDigestName);
    return file;
}

// Which of the compiled-in plans FFTW takes here, for the orders the program plans (1 ... 22): all, some or none.
std::string CompiledInPlansApply() {
    fftw_import_wisdom_from_string(kFftWisdom);
    int applied = 0;
    int tried = 0;
    for (int order = 1; order <= 22; ++order) {
        const std::size_t bytes = ((std::size_t{16} << order) + 63) / 64 * 64; // aligned_alloc: a multiple of 64
        std::unique_ptr<void, decltype(&std::free)> array(std::aligned_alloc(64, bytes), &std::free);
        auto* data = static_cast<fftw_complex*>(array.get());
        for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
            ++tried;
            fftw_plan plan = fftw_plan_dft_1d(1 << order, data, data, sign, FFTW_MEASURE | FFTW_WISDOM_ONLY);
            if (plan != nullptr) {
                ++applied;
                fftw_destroy_plan(plan);
            }
        }
    }
    fftw_forget_wisdom();
    return applied == tried ? "all" : applied == 0 ? "none" : "some";
}

// What a residual's bits depend on besides the code: the FFTW release, the C library, the compiler, the processor
// family and its widest vector unit, and whether the compiled-in plans apply.
std::string Signature() {
    std::string signature = fftw_version;
    signature += std::string(" glibc-") + gnu_get_libc_version();
#if defined(__clang__)
    signature += " clang-" + Words(__clang_version__).at(0);
#elif defined(__GNUC__)
    signature += " gcc-" + Words(__VERSION__).at(0);
#else
    signature += " compiler-unknown";
#endif
    struct utsname name {};
    signature += std::string(" ") + (::uname(&name) == 0 ? name.machine : "unknown");
#if defined(__x86_64__)
    __builtin_cpu_init();
    signature += __builtin_cpu_supports("avx512f") ? " avx512f"
                 : __builtin_cpu_supports("avx2")  ? " avx2"
                 : __builtin_cpu_supports("avx")   ? " avx"
                                                   : " sse2";
#endif
    signature += " compiled-in-plans-" + CompiledInPlansApply();
    return signature;
}

const std::string& ThisMachine() {
    static const std::string signature = Signature();
    return signature;
}

std::string UpdateFolder() {
    const char* value = std::getenv("ZEL_REFERENCE_UPDATE");
    return value == nullptr ? std::string() : std::string(value);
}

// One run's residual: its digest and its values at the sampled points (in units of the ci16 residual's last bit).
struct Residual {
    bool made = false;
    std::string digest;
    long long samples = 0;
    std::vector<float> sampled; // kSampledPoints times (I, Q)
};

std::vector<char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Residual RunScene(const Scene& scene, const TempDir& dir, const std::string& mode, const std::string& format,
                  int threads, bool estimatedPlans) {
    // The estimated plans through env(1), so that the switch reaches the child alone.
    std::string program = kBin + "/zelcancel";
    std::vector<std::string> args;
    if (estimatedPlans) {
        args = {"ZELCANCEL_FFT_NO_WISDOM=1", program};
        program = "/usr/bin/env";
    }
    if (mode == "enhanced") {
        args.push_back("--enhanced");
    }
    if (format != "ci16") {
        args.insert(args.end(), {"--output-format", format});
    }
    args.insert(args.end(), {"--threads", std::to_string(threads)});
    args.insert(args.end(), scene.zelcancel.begin(), scene.zelcancel.end());
    Residual residual;
    const ToolRun run = RunProgram(program, args, dir.path().string(), kRunSeconds);
    if (!run.finished || !run.exited || run.exitCode != 0) {
        ADD_FAILURE() << "zelcancel " << Join(args) << " failed: " << run.stderrText;
        return residual;
    }
    const ToolRun hash = RunProgram("/usr/bin/sha256sum", {kResidualName}, dir.path().string(), kRunSeconds);
    if (!hash.exited || hash.exitCode != 0 || hash.stdoutText.size() < 64) {
        ADD_FAILURE() << "sha256sum failed: " << hash.stderrText;
        return residual;
    }
    residual.digest = hash.stdoutText.substr(0, 64);
    const std::vector<char> bytes = ReadBytes(dir / kResidualName);
    const std::size_t sampleBytes = format == "ci16" ? 2 * sizeof(std::int16_t) : 2 * sizeof(float);
    residual.samples = static_cast<long long>(bytes.size() / sampleBytes);
    const auto n = static_cast<std::size_t>(residual.samples);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kSampledPoints) && n > 0; ++i) {
        const std::size_t at = (2 * i + 1) * n / (2 * kSampledPoints);
        for (std::size_t part = 0; part < 2; ++part) {
            const char* p = bytes.data() + at * sampleBytes + part * sampleBytes / 2;
            if (format == "ci16") {
                std::int16_t value = 0;
                std::memcpy(&value, p, sizeof value);
                residual.sampled.push_back(static_cast<float>(value));
            } else {
                float value = 0.0f;
                std::memcpy(&value, p, sizeof value);
                residual.sampled.push_back(static_cast<float>(static_cast<double>(value) * kCf32PerLsb));
            }
        }
    }
    residual.made = true;
    return residual;
}

std::string SampledPath(const std::string& folder, const Scene& scene, const std::string& mode,
                        const std::string& format) {
    return folder + "/sampled/" + scene.name + "." + mode + "." + format + ".f32";
}

// How far a residual lies from the stored sampled one: the largest difference and the values beyond 1 LSB.
struct Deviation {
    bool stored = false;
    double largestLsb = 0.0;
    int beyondTolerance = 0;
    std::string Describe() const {
        if (!stored) {
            return "no stored sampled residual to compare with";
        }
        std::ostringstream text;
        text << "against the stored sampled residual: largest difference " << largestLsb << " LSB, " << beyondTolerance
             << " of " << 2 * kSampledPoints << " values beyond " << kToleranceLsb << " LSB";
        return text.str();
    }
};

Deviation CompareSampled(const Residual& residual, const std::string& path) {
    Deviation deviation;
    const std::vector<char> bytes = ReadBytes(path);
    if (bytes.size() != residual.sampled.size() * sizeof(float) || residual.sampled.empty()) {
        return deviation;
    }
    deviation.stored = true;
    for (std::size_t k = 0; k < residual.sampled.size(); ++k) {
        float stored = 0.0f;
        std::memcpy(&stored, bytes.data() + k * sizeof(float), sizeof stored);
        const double difference = std::fabs(static_cast<double>(residual.sampled[k]) - static_cast<double>(stored));
        deviation.largestLsb = std::max(deviation.largestLsb, difference);
        deviation.beyondTolerance += difference > kToleranceLsb ? 1 : 0;
    }
    return deviation;
}

// The scenes remade by ZEL_REFERENCE_UPDATE, written out when the last test has run.
std::map<std::string, Scene>& UpdatedScenes() {
    static std::map<std::string, Scene> scenes;
    return scenes;
}

class UpdateWriter : public ::testing::Environment {
public:
    void TearDown() override {
        const std::string folder = UpdateFolder();
        if (folder.empty() || UpdatedScenes().empty()) {
            return;
        }
        DigestFile file = StoredFile();
        file.machine = ThisMachine();
        for (Scene& scene : file.scenes) {
            const auto updated = UpdatedScenes().find(scene.name);
            if (updated != UpdatedScenes().end()) {
                scene = updated->second;
            }
        }
        WriteDigestFile(folder + "/" + kDigestName, file);
        std::printf("reference: wrote %s/%s (%zu scenes remade) on %s\n", folder.c_str(), kDigestName.c_str(),
                    UpdatedScenes().size(), file.machine.c_str());
    }
};
[[maybe_unused]] const ::testing::Environment* const kUpdateWriter =
    ::testing::AddGlobalTestEnvironment(new UpdateWriter);

TEST(ReferenceFile, HoldsEveryRowOfEveryScene) {
    const DigestFile& file = StoredFile();
    ASSERT_EQ(file.error, "");
    ASSERT_GE(file.scenes.size(), 1u);
    if (!UpdateFolder().empty()) {
        GTEST_SKIP() << "the rows are being remade";
    }
    for (const Scene& scene : file.scenes) {
        SCOPED_TRACE(scene.name);
        EXPECT_FALSE(scene.zelgen.empty());
        EXPECT_FALSE(scene.zelcancel.empty());
        EXPECT_GT(scene.samples, 0);
        ASSERT_FALSE(scene.modes.empty());
        EXPECT_EQ(scene.rows.size(), scene.modes.size() * kFormats.size() * 2);
        for (const std::string& mode : scene.modes) {
            for (const std::string& format : kFormats) {
                for (const std::string& plans : {kCompiledIn, kEstimated}) {
                    const Row* row = scene.Find(mode, format, plans);
                    ASSERT_NE(row, nullptr) << mode << " " << format << " " << plans;
                    EXPECT_EQ(row->digest.size(), 64u);
                    EXPECT_EQ(row->digest.find_first_not_of("0123456789abcdef"), std::string::npos);
                }
            }
        }
    }
}

class ReferenceDigests : public ::testing::TestWithParam<Scene> {};

TEST_P(ReferenceDigests, Residuals) {
    const Scene& scene = GetParam();
    const std::string updateFolder = UpdateFolder();
    const bool sameMachine = ThisMachine() == StoredFile().machine;
    TempDir dir;
    std::vector<std::string> zelgenArgs = scene.zelgen;
    ASSERT_FALSE(zelgenArgs.empty());
    const ToolRun made = RunProgram(kBin + "/zelgen", zelgenArgs, dir.path().string(), kRunSeconds);
    ASSERT_TRUE(made.exited && made.exitCode == 0) << made.stderrText;

    Scene updated = scene;
    updated.rows.clear();
    std::vector<std::string> unverified;
    for (const std::string& mode : scene.modes) {
        for (const std::string& format : kFormats) {
            const std::string what = mode + " " + format;
            SCOPED_TRACE(what);
            std::vector<Residual> compiled;
            for (const int threads : kThreads) {
                compiled.push_back(RunScene(scene, dir, mode, format, threads, false));
                ASSERT_TRUE(compiled.back().made);
                EXPECT_EQ(compiled.back().digest, compiled.front().digest) << "--threads " << threads;
            }
            const Residual estimated = RunScene(scene, dir, mode, format, 1, true);
            ASSERT_TRUE(estimated.made);
            const Residual& residual = compiled.front();
            if (!updateFolder.empty()) {
                updated.samples = residual.samples;
                updated.rows.push_back({mode, format, kCompiledIn, residual.digest});
                updated.rows.push_back({mode, format, kEstimated, estimated.digest});
                std::filesystem::create_directories(updateFolder + "/sampled");
                std::ofstream out(SampledPath(updateFolder, scene, mode, format), std::ios::binary);
                out.write(reinterpret_cast<const char*>(residual.sampled.data()),
                          static_cast<std::streamsize>(residual.sampled.size() * sizeof(float)));
                continue;
            }
            EXPECT_EQ(residual.samples, scene.samples) << "the residual's length";
            const Row* storedCompiled = scene.Find(mode, format, kCompiledIn);
            const Row* storedEstimated = scene.Find(mode, format, kEstimated);
            if (storedCompiled == nullptr || storedEstimated == nullptr) {
                ADD_FAILURE() << "no stored digests (tools/dev/make_reference_digests.sh makes them)";
                continue;
            }
            const bool compiledMatch = residual.digest == storedCompiled->digest;
            const bool estimatedMatch = estimated.digest == storedEstimated->digest;
            if (compiledMatch && estimatedMatch) {
                continue;
            }
            const Deviation deviation = CompareSampled(residual, SampledPath(kReferenceFolder, scene, mode, format));
            if (sameMachine) {
                // The arithmetic is the reference machine's: any other bit is a change of the code.
                EXPECT_TRUE(compiledMatch) << "compiled-in plans: " << residual.digest << ", stored "
                                           << storedCompiled->digest << "; " << deviation.Describe();
                EXPECT_TRUE(estimatedMatch)
                    << "estimated plans: " << estimated.digest << ", stored " << storedEstimated->digest;
            } else if (compiledMatch || estimatedMatch) {
                std::printf("reference: %s %s: the %s plans' digest matches (this machine: %s)\n", scene.name.c_str(),
                            what.c_str(), compiledMatch ? "compiled-in" : "estimated", ThisMachine().c_str());
            } else if (deviation.stored && deviation.beyondTolerance == 0) {
                unverified.push_back(what + " (" + deviation.Describe() + ")");
            } else {
                ADD_FAILURE() << "neither digest matches and the residual is not the stored one within "
                              << kToleranceLsb << " LSB: " << deviation.Describe();
            }
        }
    }
    if (!updateFolder.empty()) {
        UpdatedScenes()[scene.name] = updated;
        return;
    }
    if (!unverified.empty() && !HasFailure()) {
        std::string rows;
        for (const std::string& row : unverified) {
            rows += "; " + row;
        }
        GTEST_SKIP() << "this machine's arithmetic (" << ThisMachine() << ") is not the reference machine's ("
                     << StoredFile().machine << "): bits not checked, residual within " << kToleranceLsb << " LSB"
                     << rows;
    }
}

std::string SceneTestName(const ::testing::TestParamInfo<Scene>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scenes, ReferenceDigests, ::testing::ValuesIn(StoredFile().scenes), SceneTestName);

} // namespace
} // namespace zel
