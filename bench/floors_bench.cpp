// The floors every figure is compared with, measured in the same run on the same buffers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "bench_support.h"
#include "biquad.h"

namespace {

using veskar::bench::registerFloor;

// A plain transposed direct form II section, float coefficients and state.
struct Tdf2 {
    float b0, b1, b2, a1, a2;
    float s1 = 0.0f, s2 = 0.0f;
    float run(float x) {
        const float y = b0 * x + s1;
        // Needs the old s2, so it must come before the line that overwrites it. From rest, an
        // input of 1 gives y = b0, s1 = b1 - a1 * b0 and s2 = b2 - a2 * b0.
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

struct Cascade {
    // Indexed by channel, then band, so each channel has filter state of its own.
    Tdf2 sections[2][6];
    Cascade() {
        const float freqs[6] = {80, 250, 800, 2500, 6000, 12000};
        for (int k = 0; k < 6; ++k) {
            veskar::BiquadSection s;
            s.frequency = freqs[k];
            s.width = 1.39f;  // about Q 1
            // Boost and cut alternate: 80 Hz gets +6 dB, 250 Hz gets -6 dB.
            s.gainDb = k % 2 == 0 ? 6.0f : -6.0f;
            veskar::designPeaking(s, 44100.0);
            for (auto& ch : sections) ch[k] = Tdf2{s.b0, s.b1, s.b2, s.a1, s.a2};
        }
    }
};

// Stereo-linked peak, one-pole follower, log to dB and exp back per frame.
struct CompressorLoop {
    float env = 0.0f;
    // The time constants are 20 ms and 100 ms: 0.02 * 44100 is 882 samples, which gives a factor
    // of about 0.99887 per sample.
    const float attack = std::exp(-1.0f / (0.02f * 44100.0f));
    const float release = std::exp(-1.0f / (0.1f * 44100.0f));
    const float threshold = -30.0f, ratio = 4.0f;
};

// The lambdas hold the shared pointers by value, so the state outlives this body and carries on
// from call to call.
VESKAR_BENCH_CASES {
    registerFloor("copy", [](const float* const* in, float* const* out, int frames) {
        std::memcpy(out[0], in[0], sizeof(float) * static_cast<std::size_t>(frames));
        std::memcpy(out[1], in[1], sizeof(float) * static_cast<std::size_t>(frames));
    });

    auto cascade = std::make_shared<Cascade>();
    registerFloor("six-biquad cascade", [cascade](const float* const* in, float* const* out, int frames) {
        for (int c = 0; c < 2; ++c) {
            Tdf2* s = cascade->sections[c];
            for (int i = 0; i < frames; ++i) {
                float x = in[c][i];
                for (int k = 0; k < 6; ++k) x = s[k].run(x);
                out[c][i] = x;
            }
        }
    });

    auto comp = std::make_shared<CompressorLoop>();
    registerFloor("compressor loop", [comp](const float* const* in, float* const* out, int frames) {
        CompressorLoop& c = *comp;
        for (int i = 0; i < frames; ++i) {
            const float l = in[0][i], r = in[1][i];
            const float p = std::max(std::fabs(l), std::fabs(r));
            const float a = p > c.env ? c.attack : c.release;
            c.env = a * c.env + (1.0f - a) * p;
            // The small addend keeps the logarithm finite in silence: an envelope of 0 gives -600
            // dB, far below the threshold.
            const float db = 20.0f * std::log10(c.env + 1e-30f);
            const float over = db - c.threshold;
            // At -10 dB, over is 20 and gr is -20 * 0.75 = -15 dB. The factor in the next line is
            // ln(10) / 20, so g comes to about 0.178.
            const float gr = over > 0.0f ? -over * (1.0f - 1.0f / c.ratio) : 0.0f;
            const float g = std::exp(gr * 0.115129255f);
            out[0][i] = l * g;
            out[1][i] = r * g;
        }
    });
}

}  // namespace
