/*
 * Gives the tests their access to built plug-ins, a table of expected facts about them, repeatable
 * test signals and bit-exact comparison. A name becomes a path to a .so, which is opened either
 * through the host's Plugin class or as a RawInstance that talks to the effect directly. Signals
 * from loudSignal go through render to renderEffect, which cuts them into blocks, calls the
 * effect's own audio entry points and returns the collected output for sameBits to compare.
 * GuardedBuffers instead surrounds audio memory with sentinel values, so that writes just outside
 * a block can be detected.
 */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <stdexcept>

namespace veskar::test {

std::string pluginPath(const std::string& name) {
    return std::string(VESKAR_PLUGIN_DIR) + "/" + name + ".so";
}

std::unique_ptr<host::Plugin> loadPlugin(const std::string& name, host::HostSettings settings) {
    return host::Plugin::load(pluginPath(name), settings);
}

std::vector<std::string> builtPlugins() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a directory that cannot be opened gives an empty list instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(VESKAR_PLUGIN_DIR, ec)) {
        if (entry.path().extension() == ".so") names.push_back(entry.path().stem().string());
    }
    // Directory order is unspecified; sorting keeps the order of the parameterised tests stable.
    std::sort(names.begin(), names.end());
    return names;
}

// The order of the fields is given by the line above the rows and must match FamilyMember.
// Brenmar's delay of 44099 is that of a new instance; it changes once the plug-in is switched on
// at another rate.
const std::vector<FamilyMember>& family() {
    // name, code, ID, inputs, outputs, parameters, delay, pins, NaN parameters, process adds
    static const std::vector<FamilyMember> members = {
        {"Morvaine", "RNTW", 0x524E5457, 4, 2, 22, 0, true, false, false},
        {"Quillet", "KSTV", 0x4B535456, 2, 2, 15, 0, false, false, true},
        {"Brenmar", "BRNQ", 0x42524E51, 2, 2, 3, 44099, false, false, true},
        {"Sorvel", "RNTS", 0x524E5453, 2, 2, 6, 0, false, false, true},
        {"Tavisk", "TVK5", 0x54564B35, 2, 2, 4, 0, false, false, true},
        {"Ombrel", "OBRN", 0x4F42524E, 2, 2, 4, 0, false, false, true},
        {"Kestrin", "TVK4", 0x54564B34, 2, 2, 3, 0, false, false, false},
        {"Lunder", "OBRK", 0x4F42524B, 2, 2, 0, 0, false, true, true},
    };
    return members;
}

std::vector<std::string> familyNames() {
    std::vector<std::string> names;
    for (const FamilyMember& m : family()) names.emplace_back(m.name);
    return names;
}

// The pointer refers to the static table, so it stays valid and must not be freed. An unknown name
// gives null.
const FamilyMember* familyMember(const std::string& name) {
    for (const FamilyMember& m : family()) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

intptr_t plainHost(vst::AEffect* /*effect*/, int32_t opcode, int32_t /*index*/, intptr_t /*value*/,
                   void* /*ptr*/, float /*opt*/) {
    // Every request but the version gets 0, so a plug-in that asks this host for anything else
    // learns nothing.
    return opcode == vst::audioMasterVersion ? 2400 : 0;
}

RawInstance::RawInstance(const std::string& name, vst::HostCallback host, const char* entry)
    : library_(std::make_unique<host::Library>(pluginPath(name))) {
    auto proc = reinterpret_cast<host::EntryProc>(library_->symbol(entry));
    // Throwing here leaves no effect to close: the destructor does not run for a half-built
    // object, and library_ is released as a member.
    if (proc == nullptr) throw std::runtime_error(name + " has no symbol " + entry);
    effect_ = proc(host);
}

// This body runs before library_ is destroyed, so the plug-in's code is still loaded when it
// handles effClose.
RawInstance::~RawInstance() {
    if (effect_ != nullptr) close();
}

// Needs a live effect, so it must not be called after close().
intptr_t RawInstance::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr,
                               float opt) const {
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

intptr_t RawInstance::close() {
    const intptr_t answer = dispatch(vst::effClose);
    // Forgetting the effect keeps the destructor from closing it a second time.
    effect_ = nullptr;
    return answer;
}

GuardedBuffers::GuardedBuffers(int channels, std::size_t frames, float fill) : frames_(frames) {
    storage_.resize(static_cast<std::size_t>(channels));
    for (auto& s : storage_) {
        // Each channel is laid out as kGuard sentinels, the frames, then kGuard sentinels.
        // pointers_ holds the address of the first frame, so these vectors must not be resized
        // later.
        s.assign(frames + 2 * kGuard, kSentinel);
        std::fill(s.begin() + kGuard, s.begin() + static_cast<std::ptrdiff_t>(kGuard + frames), fill);
        pointers_.push_back(s.data() + kGuard);
    }
}

void GuardedBuffers::fill(float value) {
    for (float* p : pointers_) std::fill(p, p + frames_, value);
}

void GuardedBuffers::load(const std::vector<std::vector<float>>& signals) {
    // Surplus signals are ignored, and a signal shorter than the buffer leaves the remaining
    // frames as they were.
    for (std::size_t c = 0; c < pointers_.size() && c < signals.size(); ++c) {
        std::copy_n(signals[c].begin(), std::min(frames_, signals[c].size()), pointers_[c]);
    }
}

std::vector<std::vector<float>> GuardedBuffers::contents() const {
    std::vector<std::vector<float>> out;
    for (const float* p : pointers_) out.emplace_back(p, p + frames_);
    return out;
}

bool GuardedBuffers::guardsIntact() const {
    for (const auto& s : storage_) {
        for (std::size_t k = 0; k < kGuard; ++k) {
            // Comparing bytes rather than values also catches a write that merely compares equal,
            // and works for any sentinel, even NaN.
            if (std::memcmp(&s[k], &kSentinel, sizeof(float)) != 0 ||
                std::memcmp(&s[kGuard + frames_ + k], &kSentinel, sizeof(float)) != 0) {
                return false;
            }
        }
    }
    return true;
}

std::vector<float> noise(std::size_t frames, uint32_t seed, float amplitude) {
    std::vector<float> out(frames);
    uint32_t state = seed * 2654435761u + 12345u;
    for (float& x : out) {
        state = state * 1664525u + 1013904223u;  // a plain LCG: reproducible everywhere
        // The top 24 bits give a number from 0 up to but not including 1, which the next line
        // spreads over -amplitude to amplitude: a shifted state of 2^23 gives 0.5 and so a sample
        // of 0.
        const double unit = static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
        x = static_cast<float>((2.0 * unit - 1.0) * amplitude);
    }
    return out;
}

// Each channel has its own pair of tones (220 and 1330 Hz, then 440 and 1500 Hz) and its own noise
// seed, so swapped channels show. The peak stays within 0.5 + 0.25 + 0.1 = 0.85. Time is counted
// at 44100 Hz whatever rate the plug-in runs at.
std::vector<std::vector<float>> loudSignal(int channels, std::size_t frames, uint32_t seed) {
    std::vector<std::vector<float>> out;
    for (int c = 0; c < channels; ++c) {
        const double f1 = 220.0 * (1 + c);
        const double f2 = 1330.0 + 170.0 * c;
        std::vector<float> hiss = noise(frames, seed + static_cast<uint32_t>(c), 0.1f);
        std::vector<float> x(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f1 * t) +
                                      0.25 * std::sin(2 * std::numbers::pi * f2 * t + c) + hiss[i]);
        }
        out.push_back(std::move(x));
    }
    return out;
}

// The first input sets the length, so the others must be at least as long, and no inputs means no
// frames. blockSizes is used in rotation and needs at least one entry, none of them zero: {512,
// 100} over 1000 frames gives blocks of 512, 100 and 388.
std::vector<std::vector<float>> renderEffect(vst::AEffect* effect,
                                             const std::vector<std::vector<float>>& inputs,
                                             const std::vector<std::size_t>& blockSizes,
                                             bool accumulate) {
    const std::size_t frames = inputs.empty() ? 0 : inputs[0].size();
    const auto nIn = static_cast<std::size_t>(effect->numInputs);
    const auto nOut = static_cast<std::size_t>(effect->numOutputs);
    // The zeros matter when accumulating: process adds to what is there, so the result is exactly
    // the plug-in's contribution.
    std::vector<std::vector<float>> outputs(nOut, std::vector<float>(frames, 0.0f));
    std::vector<float> silence(frames, 0.0f);
    std::vector<float*> in(nIn);
    std::vector<float*> out(nOut);
    std::size_t turn = 0;
    for (std::size_t pos = 0; pos < frames;) {
        const std::size_t n = std::min(blockSizes[turn++ % blockSizes.size()], frames - pos);
        for (std::size_t c = 0; c < nIn; ++c) {
            // Inputs the caller did not supply read silence. The cast is needed because the effect
            // takes non-const pointers.
            in[c] = c < inputs.size() ? const_cast<float*>(inputs[c].data()) + pos : silence.data() + pos;
        }
        for (std::size_t c = 0; c < nOut; ++c) out[c] = outputs[c].data() + pos;
        if (accumulate) {
            effect->process(effect, in.data(), out.data(), static_cast<int32_t>(n));
        } else {
            effect->processReplacing(effect, in.data(), out.data(), static_cast<int32_t>(n));
        }
        pos += n;
    }
    return outputs;
}

std::vector<std::vector<float>> render(const host::Plugin& plugin,
                                       const std::vector<std::vector<float>>& inputs,
                                       std::size_t blockSize, bool accumulate) {
    return renderEffect(plugin.effect(), inputs, {blockSize}, accumulate);
}

// Stricter than comparing values: 0.0 and -0.0 differ, while NaNs with the same bits match. Shapes
// must agree too.
bool sameBits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t c = 0; c < a.size(); ++c) {
        if (a[c].size() != b[c].size()) return false;
        if (!a[c].empty() && std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace veskar::test
