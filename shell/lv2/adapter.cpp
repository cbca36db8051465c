// The LV2 entry of a plug-in library: the descriptor and its instance functions, driving the
// plug-in's own AVst (the same parameter table and DSP as the VST 2 edition) from LV2 ports.
#include <lv2/core/lv2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "edition.h"
#include "model.h"
#include "plugin.h"

namespace veskar::lv2 {

namespace {

/** The host side of the VST 2 protocol, as far as an AVst asks: a version, nothing else. */
intptr_t innerHost(vst::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
    return opcode == vst::audioMasterVersion ? 2400 : 0;
}

AudioEffect* makeEffect() {
    return createEffectInstance(&innerHost);
}

Model makeModel() {
    std::unique_ptr<AudioEffect> effect(makeEffect());
    const vst::AEffect* record = effect->getAeffect();
    std::vector<ParamFacts> params;
    for (int32_t i = 0; i < record->numParams; ++i) {
        char name[64] = {}, label[64] = {};
        effect->getParameterName(i, name);
        effect->getParameterLabel(i, label);
        params.push_back({name, label, effect->getParameter(i)});
    }
    char name[64] = {};
    static_cast<AudioEffectX*>(effect.get())->getEffectName(name);
    const Edition& e = edition();
    if (static_cast<int32_t>(e.inputs.size()) != record->numInputs ||
        static_cast<int32_t>(e.outputs.size()) != record->numOutputs) {
        throw std::logic_error(std::string(name) + ": LV2 audio ports differ from the VST 2 pins");
    }
    return buildModel(e, name, params);
}

const Model& model() {
    static const Model m = makeModel();
    return m;
}

/** One LV2 instance: an AVst, the connected port pointers and the last values applied. What
 *  run reads every block sits in arrays sized once at instantiation, so that a block costs what
 *  the twin's VST 2 entry costs: the controls compared with their last values in one tight loop,
 *  and the twin's processing called with the host's own buffers. */
struct Instance {
    std::unique_ptr<AudioEffect> effect;
    const Model* model = nullptr;
    double rate = 44100.0;           // the rate as the twin holds it, for the port curves
    uint32_t numInputs = 0, numAudio = 0, numControls = 0;
    std::vector<float*> audio;       // the audio ports' buffers, inputs then outputs; null: unconnected
    std::vector<const float*> controls;  // never null: an unconnected port reads its default
    std::vector<float> defaults;     // the port defaults, for control ports left unconnected
    std::vector<uint32_t> lastBits;  // the port values last applied, as bits
    std::vector<float> raw;          // the raw values they gave
    float* latency = nullptr;
    std::vector<float> silence;      // for an input port left unconnected
    std::vector<float> scratch;      // for an output port left unconnected
    std::vector<float*> spareIn, spareOut;    // a piece of the buffers, or the stand-ins
    uint64_t unconnected = 0;        // bit p: audio port p has no buffer
    uint32_t controlGaps = 0;        // neighbouring control ports whose values are not adjacent floats

    /** Whether every audio port has a buffer. */
    bool allConnected() const noexcept { return unconnected == 0; }

    bool adjacent(uint32_t i) const { return controls[i] == controls[i - 1] + 1; }

    /** Points control port i at a value (its default when null), keeping count of the gaps. */
    void connectControl(uint32_t i, const float* value) noexcept {
        auto gapsAround = [this, i] {
            return (i > 0 && !adjacent(i) ? 1u : 0u) + (i + 1 < numControls && !adjacent(i + 1) ? 1u : 0u);
        };
        controlGaps -= gapsAround();
        controls[i] = value != nullptr ? value : &defaults[i];
        controlGaps += gapsAround();
    }

    /** Whether any control port's value differs in its bits from the one last applied. Where
     *  the host keeps the values side by side (as in one array) the comparison reads them as
     *  one row, four at a time, the last four overlapping the others where the count is not a
     *  multiple of four. */
    bool controlsChanged() const noexcept {
        const uint32_t n = numControls;
        const uint32_t* last = lastBits.data();
#if defined(__SSE2__)
        if (controlGaps == 0 && n >= 4) {
            const float* row = controls[0];
            auto differs = [&](uint32_t at) {
                return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + at)));
            };
            __m128i diff = differs(n - 4);
            for (uint32_t i = 0; i + 4 < n; i += 4) diff = _mm_or_si128(diff, differs(i));
            return _mm_movemask_epi8(_mm_cmpeq_epi32(diff, _mm_setzero_si128())) != 0xFFFF;
        }
#endif
        const float* const* values = controls.data();
        uint32_t diff = 0;
        for (uint32_t i = 0; i < n; ++i) diff |= std::bit_cast<uint32_t>(*values[i]) ^ last[i];
        return diff != 0;
    }

    /** Sets every parameter whose port value changed since the last block. */
    void applyControls() noexcept {
        const auto& ports = model->controls;
        for (uint32_t i = 0; i < numControls; ++i) {
            const float v = *controls[i];
            const uint32_t bits = std::bit_cast<uint32_t>(v);
            if (bits == lastBits[i]) continue;
            lastBits[i] = bits;
            const float r = rawFor(ports[i], clampToPort(ports[i], v), rate);
            if (std::bit_cast<uint32_t>(r) == std::bit_cast<uint32_t>(raw[i])) continue;
            raw[i] = r;
            effect->setParameter(ports[i].param, r);
        }
    }
};

/** Block size for the stand-in buffers of unconnected ports; longer runs go in pieces. */
constexpr uint32_t kSpareFrames = 4096;
/** A port value no host sends (a NaN with a payload): every port counts as changed at first. */
constexpr uint32_t kNeverSent = 0x7fc0beefu;

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const*) {
    try {
        if (!(std::isfinite(rate) && rate > 0.0)) return nullptr;
        auto in = std::make_unique<Instance>();
        in->model = &model();
        in->effect.reset(makeEffect());
        if (!in->effect) return nullptr;
        in->rate = static_cast<float>(rate);  // the twin holds its rate as a float
        // Through the VST 2 dispatcher, so that the rate and the switch-on below do exactly what
        // they do for the twin.
        in->effect->dispatcher(vst::effSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
        const Model& m = *in->model;
        in->numInputs = static_cast<uint32_t>(m.inputs.size());
        in->numAudio = static_cast<uint32_t>(m.inputs.size() + m.outputs.size());
        in->numControls = static_cast<uint32_t>(m.controls.size());
        if (in->numAudio > 64) return nullptr;  // one bit each in `unconnected`; no member has more than six
        in->audio.assign(in->numAudio, nullptr);
        in->unconnected = in->numAudio == 64 ? ~uint64_t{0} : (uint64_t{1} << in->numAudio) - 1;
        in->defaults.resize(m.controls.size());
        in->controls.resize(m.controls.size());
        for (std::size_t i = 0; i < m.controls.size(); ++i) {
            in->defaults[i] = static_cast<float>(m.controls[i].defaultValue);
            in->controls[i] = &in->defaults[i];  // side by side: no gaps
        }
        in->lastBits.assign(m.controls.size(), kNeverSent);
        in->raw.resize(m.controls.size());
        in->silence.assign(kSpareFrames, 0.0f);
        in->scratch.assign(kSpareFrames, 0.0f);
        in->spareIn.resize(m.inputs.size());
        in->spareOut.resize(m.outputs.size());
        return in.release();
    } catch (...) {
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* in = static_cast<Instance*>(handle);
    if (port < in->numAudio) {
        in->audio[port] = static_cast<float*>(data);
        const uint64_t bit = uint64_t{1} << port;
        in->unconnected = (in->unconnected & ~bit) | (data == nullptr ? bit : 0);
    } else if (port - in->numAudio < in->numControls) {
        in->connectControl(port - in->numAudio, static_cast<const float*>(data));
    } else if (in->model->latency && port == in->model->latencyPort()) {
        in->latency = static_cast<float*>(data);
    }
}

/** Grows the buffers that setParameter may grow to their full size and has the buffers they
 *  replace freed, here rather than in run: each parameter goes to the value that needs most and
 *  back; empty blocks hand the new buffers to the audio side, and further calls let go of the old. */
void growBuffers(Instance& in) {
    const auto& growing = edition().growing;
    if (growing.empty()) return;
    std::vector<float> before;
    for (const auto& [index, raw] : growing) {
        before.push_back(in.effect->getParameter(index));
        in.effect->setParameter(index, raw);
    }
    for (std::size_t c = 0; c < in.spareIn.size(); ++c) in.spareIn[c] = in.silence.data();
    for (std::size_t c = 0; c < in.spareOut.size(); ++c) in.spareOut[c] = in.scratch.data();
    for (int round = 0; round < 3; ++round) {  // as many as the published copies
        in.effect->processReplacing(in.spareIn.data(), in.spareOut.data(), 0);
        for (std::size_t k = 0; k < growing.size(); ++k) in.effect->setParameter(growing[k].first, before[k]);
    }
}

/** Switches the twin on; the parameters it then holds are those the ports start from. */
void activate(LV2_Handle handle) {
    auto* in = static_cast<Instance*>(handle);
    in->effect->dispatcher(vst::effMainsChanged, 0, 1, nullptr, 0.0f);
    try {
        growBuffers(*in);
    } catch (...) {
        // Without memory for the list the buffers grow when a port asks, as in the twin.
    }
    for (std::size_t i = 0; i < in->raw.size(); ++i) in->raw[i] = in->effect->getParameter(in->model->controls[i].param);
    std::fill(in->lastBits.begin(), in->lastBits.end(), kNeverSent);
}

/** A block that needs more than the twin's processing: a control changed, a latency port to
 *  write, or an audio port unconnected (it reads silence or writes into scratch, a spare block
 *  at a time). */
[[gnu::noinline]] void runWithChanges(Instance& in, uint32_t frames) {
    in.applyControls();
    // The delay changes only where a parameter is set, never in the processing itself.
    if (in.latency != nullptr) *in.latency = static_cast<float>(in.effect->getAeffect()->initialDelay);
    if (in.allConnected()) {
        float** const buffers = in.audio.data();
        in.effect->processReplacing(buffers, buffers + in.numInputs, static_cast<int32_t>(frames));
        return;
    }
    uint32_t done = 0;
    do {
        const uint32_t n = std::min(frames - done, kSpareFrames);
        for (uint32_t c = 0; c < in.numInputs; ++c) {
            float* const buffer = in.audio[c];
            in.spareIn[c] = buffer != nullptr ? buffer + done : in.silence.data();
        }
        for (uint32_t c = 0; c < in.numAudio - in.numInputs; ++c) {
            float* const buffer = in.audio[in.numInputs + c];
            in.spareOut[c] = buffer != nullptr ? buffer + done : in.scratch.data();
        }
        in.effect->processReplacing(in.spareIn.data(), in.spareOut.data(), static_cast<int32_t>(n));
        done += n;
    } while (done < frames);
}

/** The common block, every port connected and no control changed: the twin's processing on the
 *  host's buffers, and nothing else. */
void run(LV2_Handle handle, uint32_t frames) {
    auto* in = static_cast<Instance*>(handle);
    if (in->controlsChanged() || in->latency != nullptr || !in->allConnected()) [[unlikely]] {
        runWithChanges(*in, frames);
        return;
    }
    float** const buffers = in->audio.data();
    in->effect->processReplacing(buffers, buffers + in->numInputs, static_cast<int32_t>(frames));
}

void deactivate(LV2_Handle handle) {
    static_cast<Instance*>(handle)->effect->dispatcher(vst::effMainsChanged, 0, 0, nullptr, 0.0f);
}

void cleanup(LV2_Handle handle) { delete static_cast<Instance*>(handle); }

const void* extensionData(const char* uri) {
    static const ModelFn fn = &model;
    if (uri != nullptr && std::strcmp(uri, kModelExtension) == 0) return &fn;
    return nullptr;
}

}  // namespace

}  // namespace veskar::lv2

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    static const LV2_Descriptor descriptor = [] {
        LV2_Descriptor d{};
        try {
            d.URI = veskar::lv2::edition().uri;
        } catch (...) {
        }
        d.instantiate = veskar::lv2::instantiate;
        d.connect_port = veskar::lv2::connectPort;
        d.activate = veskar::lv2::activate;
        d.run = veskar::lv2::run;
        d.deactivate = veskar::lv2::deactivate;
        d.cleanup = veskar::lv2::cleanup;
        d.extension_data = veskar::lv2::extensionData;
        return d;
    }();
    return index == 0 ? &descriptor : nullptr;
}
