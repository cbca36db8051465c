// Lunder: left/right in, mid/side out.
#include <bit>
#include <cstdint>

#include "plugin.h"

namespace {

constexpr veskar::Identity kIdentity{"Lunder", veskar::fourCC("OBRK"), 2, 2};

/** M = (R + L) / 2, S = (R − L) / 2; both inputs of a frame are read before either output.
 *  Built for AVX2 as well, chosen at load time, since the loop is bound by loads and stores. */
[[gnu::target_clones("avx2", "default")]] void encode(const float* left, const float* right,
                                                      float* mid, float* side, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        const float l = left[i];
        const float r = right[i];
        mid[i] = (r + l) * 0.5f;
        side[i] = (r - l) * 0.5f;
    }
}

[[gnu::target_clones("avx2", "default")]] void encodeAdding(const float* left, const float* right,
                                                            float* mid, float* side, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        const float l = left[i];
        const float r = right[i];
        mid[i] += (r + l) * 0.5f;
        side[i] += (r - l) * 0.5f;
    }
}

class AVst final : public veskar::Plugin {
public:
    explicit AVst(vst::HostCallback audioMaster) : Plugin(audioMaster, kIdentity, 0) {
        bindAudioEntries<AVst, kIdentity.numInputs, kIdentity.numOutputs>();
    }

    void setParameter(int32_t, float) override {}
    float getParameter(int32_t) override { return std::bit_cast<float>(UINT32_C(0x7FC00000)); }

    void processReplacing(float** in, float** out, int32_t frames) final {
        encode(in[0], in[1], out[0], out[1], frames);
    }
    void process(float** in, float** out, int32_t frames) final {
        encodeAdding(in[0], in[1], out[0], out[1], frames);
    }
};

}  // namespace

AudioEffect* createEffectInstance(vst::HostCallback audioMaster) { return new AVst(audioMaster); }
