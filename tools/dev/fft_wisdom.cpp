// fft_wisdom: measures the fastest FFTW plans for the transforms of the FFT engine and prints them as FFTW wisdom.
//
//   fft_wisdom [--measure] [LOWEST_ORDER HIGHEST_ORDER] > src/dsp/fft_wisdom.txt      (default orders 1 ... 22)
//
// For every order k, the in-place forward and backward transforms of 2^k points on arrays aligned as the engine's
// are, planned with FFTW_PATIENT (about fifteen minutes in all, most of it for 2^20 ... 2^22; FFTW_MEASURE with
// --measure, about two minutes: its plans were up to 1.7 times slower at 2^20 on the development machine). The
// engine embeds the file and plans from it where it applies (the same FFTW version and an instruction set the
// plans' codelets run on), and with FFTW_ESTIMATE elsewhere: plans from a fixed file are the same in every run, so
// a run's results do not depend on the timing of the machine it runs on. Regenerate it for another FFTW release
// or processor family; the run's results then change by the transforms' rounding.
#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct FreeArray {
    void operator()(void* p) const noexcept { std::free(p); }
};

} // namespace

int main(int argc, char** argv) {
    int lowest = 1;
    int highest = 22;
    unsigned effort = FFTW_PATIENT;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--measure") {
        effort = FFTW_MEASURE;
        first = 2;
    }
    if (argc - first == 2) {
        lowest = std::atoi(argv[first]);
        highest = std::atoi(argv[first + 1]);
    }
    if (argc - first != 0 && argc - first != 2) {
        std::fprintf(stderr, "usage: fft_wisdom [--measure] [LOWEST_ORDER HIGHEST_ORDER]\n");
        return 2;
    }
    if (lowest < 0 || highest > 26 || lowest > highest) {
        std::fprintf(stderr, "fft_wisdom: orders must satisfy 0 <= LOWEST_ORDER <= HIGHEST_ORDER <= 26\n");
        return 2;
    }
    for (int order = lowest; order <= highest; ++order) {
        const std::size_t n = std::size_t{1} << order;
        // 64-byte alignment, as the engine's blocks have.
        const std::size_t bytes = (n * sizeof(fftw_complex) + 63) / 64 * 64;
        std::unique_ptr<void, FreeArray> array(std::aligned_alloc(64, bytes));
        if (!array) {
            std::fprintf(stderr, "fft_wisdom: no memory for 2^%d points\n", order);
            return 1;
        }
        auto* data = static_cast<fftw_complex*>(array.get());
        for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
            fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(n), data, data, sign, effort);
            if (plan == nullptr) {
                std::fprintf(stderr, "fft_wisdom: FFTW could not plan 2^%d points\n", order);
                return 1;
            }
            fftw_destroy_plan(plan);
        }
        std::fprintf(stderr, "fft_wisdom: 2^%d done\n", order);
    }
    fftw_export_wisdom_to_file(stdout);
    return 0;
}
