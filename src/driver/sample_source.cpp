#include "driver/sample_source.h"

#include <algorithm>

#include "driver/sample_files.h"

namespace zel {
namespace {

// A regular file of int16 pairs, read at increasing offsets from the start sample.
class IqFileSource final : public SampleSource {
public:
    bool Open(const RunSettings& settings, std::string& error) {
        if (!file_.Open(settings.inputPath, error)) {
            return false;
        }
        next_ = settings.startSample;
        return true;
    }

    std::int64_t Read(ComplexValue* destination, std::int64_t count, std::string& error) override {
        count = std::max<std::int64_t>(0, std::min(count, Remaining()));
        // The samples land in the destination's bytes, then widen in place from the last one down (sample k's
        // 4 bytes lie at or below where its 16 go, and the samples above k are converted already).
        auto* raw = reinterpret_cast<IqSample*>(destination);
        const std::int64_t got = file_.Read(next_, raw, count, error);
        if (got < 0) {
            return -1;
        }
        for (std::int64_t k = got - 1; k >= 0; --k) {
            const IqSample v = raw[k];
            destination[k] = {static_cast<double>(v.i), static_cast<double>(v.q)};
        }
        next_ += got;
        return got;
    }

    std::int64_t Remaining() const override { return std::max<std::int64_t>(file_.SampleCount() - next_, 0); }

private:
    InputRecording file_;
    std::int64_t next_ = 0; // the next sample to read
};

} // namespace

std::unique_ptr<SampleSource> OpenSampleSource(const RunSettings& settings, std::string& error) {
    auto source = std::make_unique<IqFileSource>();
    if (!source->Open(settings, error)) {
        return nullptr;
    }
    return source;
}

} // namespace zel
