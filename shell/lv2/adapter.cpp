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

/** One LV2 instance: an AVst, the connected port pointers and the last values applied. */
struct Instance {
    std::unique_ptr<AudioEffect> effect;
    const Model* model = nullptr;
    double rate = 44100.0;           // the rate as the twin holds it, for the port curves
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    std::vector<const float*> controls;
    std::vector<uint32_t> lastBits;  // the port values last applied, as bits
    std::vector<float> raw;          // the raw values they gave
    float* latency = nullptr;
    std::vector<float> silence;      // for an input port left unconnected
    std::vector<float> scratch;      // for an output port left unconnected
    std::vector<float*> inPtrs, outPtrs;      // the connected buffers, as the twin takes them
    std::vector<float*> spareIn, spareOut;    // a piece of them, or the stand-ins
    std::size_t unconnected = 0;              // audio ports without a buffer

    /** Sets every parameter whose port value changed since the last block. */
    void readControls() noexcept {
        const auto& ports = model->controls;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const float v = controls[i] != nullptr ? *controls[i] : static_cast<float>(ports[i].defaultValue);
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
        in->inputs.assign(m.inputs.size(), nullptr);
        in->outputs.assign(m.outputs.size(), nullptr);
        in->controls.assign(m.controls.size(), nullptr);
        in->lastBits.assign(m.controls.size(), kNeverSent);
        in->raw.resize(m.controls.size());
        in->silence.assign(kSpareFrames, 0.0f);
        in->scratch.assign(kSpareFrames, 0.0f);
        in->inPtrs.assign(m.inputs.size(), in->silence.data());
        in->outPtrs.assign(m.outputs.size(), in->scratch.data());
        in->spareIn.resize(m.inputs.size());
        in->spareOut.resize(m.outputs.size());
        in->unconnected = m.inputs.size() + m.outputs.size();
        return in.release();
    } catch (...) {
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* in = static_cast<Instance*>(handle);
    const Model& m = *in->model;
    const std::size_t ni = m.inputs.size(), no = m.outputs.size();
    auto count = [in](bool was, bool is) { in->unconnected = in->unconnected - (was ? 1 : 0) + (is ? 1 : 0); };
    if (port < ni) {
        count(in->inputs[port] == nullptr, data == nullptr);
        in->inputs[port] = static_cast<const float*>(data);
        in->inPtrs[port] = data ? static_cast<float*>(data) : in->silence.data();
    } else if (port < ni + no) {
        count(in->outputs[port - ni] == nullptr, data == nullptr);
        in->outputs[port - ni] = static_cast<float*>(data);
        in->outPtrs[port - ni] = data ? static_cast<float*>(data) : in->scratch.data();
    } else if (port < m.latencyPort()) {
        in->controls[port - m.firstControl()] = static_cast<const float*>(data);
    } else if (m.latency && port == m.latencyPort()) {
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

void run(LV2_Handle handle, uint32_t frames) {
    auto* in = static_cast<Instance*>(handle);
    in->readControls();
    if (in->unconnected == 0 || frames <= kSpareFrames) {
        in->effect->processReplacing(in->inPtrs.data(), in->outPtrs.data(), static_cast<int32_t>(frames));
    } else {
        // Unconnected ports read silence and write into scratch, a spare block at a time.
        for (uint32_t done = 0; done < frames; done += kSpareFrames) {
            const uint32_t n = std::min(frames - done, kSpareFrames);
            for (std::size_t c = 0; c < in->inputs.size(); ++c) {
                in->spareIn[c] = in->inputs[c] ? const_cast<float*>(in->inputs[c]) + done : in->silence.data();
            }
            for (std::size_t c = 0; c < in->outputs.size(); ++c) {
                in->spareOut[c] = in->outputs[c] ? in->outputs[c] + done : in->scratch.data();
            }
            in->effect->processReplacing(in->spareIn.data(), in->spareOut.data(), static_cast<int32_t>(n));
        }
    }
    if (in->latency) *in->latency = static_cast<float>(in->effect->getAeffect()->initialDelay);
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
