// Test support: loading the built plug-ins through the host library, guard-banded buffers,
// test signals and the identity the whole family is expected to report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vst_host.h"

namespace veskar::test {

/** Path of a built plug-in, e.g. pluginPath("Lunder"). */
std::string pluginPath(const std::string& name);

/** Loads a built plug-in by name; fails the test (throws) if it cannot. */
std::unique_ptr<host::Plugin> loadPlugin(const std::string& name, host::HostSettings settings = {});

/** Every plug-in library the build has produced, by name. */
std::vector<std::string> builtPlugins();
/** The names of the whole family, in the order of its table. */
std::vector<std::string> familyNames();

/** What one plug-in of the family must report to a host. */
struct FamilyMember {
    const char* name;  // effect name, product string and library name
    const char* code;  // the unique ID's four characters
    int32_t uniqueId;
    int32_t inputs;
    int32_t outputs;
    int32_t params;
    int32_t delay;       // initial delay right after construction at 44100 Hz
    bool pins;           // answers the pin property queries
    bool nanParameters;  // getParameter answers NaN for every index (no parameters at all)
    bool processAdds;    // process adds its result; otherwise it may also leave the outputs alone
};

/** The whole family. */
const std::vector<FamilyMember>& family();
/** The row of a plug-in, or null for a name outside the family. */
const FamilyMember* familyMember(const std::string& name);

/** A host callback as a plain host answers: 2400 to the version query, 0 to everything else. */
intptr_t plainHost(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                   float opt);

/**
 * A plug-in instance driven by hand: the entry point has been called and nothing else, so a test
 * sees the record exactly as the plug-in handed it over and decides every call itself.
 * Closes the instance (effClose, nothing before it) on destruction unless close() ran.
 */
class RawInstance {
public:
    explicit RawInstance(const std::string& name, vst::HostCallback host = plainHost,
                         const char* entry = "VSTPluginMain");
    ~RawInstance();
    RawInstance(const RawInstance&) = delete;
    RawInstance& operator=(const RawInstance&) = delete;

    /** The record the entry point returned; null if it returned none. */
    vst::AEffect* effect() const { return effect_; }
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f) const;
    /** Sends effClose and returns its answer. */
    intptr_t close();
    host::Library& library() { return *library_; }

private:
    std::unique_ptr<host::Library> library_;
    vst::AEffect* effect_ = nullptr;
};

/**
 * Channel buffers with guard bands before and after every channel. Each guard holds a sentinel
 * value; guardsIntact() fails on any write outside the frames.
 */
class GuardedBuffers {
public:
    static constexpr std::size_t kGuard = 16;
    static constexpr float kSentinel = -12345.678f;

    GuardedBuffers(int channels, std::size_t frames, float fill = 0.0f);

    float** channels() { return pointers_.data(); }
    float* channel(int c) { return pointers_[static_cast<std::size_t>(c)]; }
    const float* channel(int c) const { return pointers_[static_cast<std::size_t>(c)]; }
    std::size_t frames() const { return frames_; }
    int count() const { return static_cast<int>(pointers_.size()); }
    void fill(float value);
    /** Copies signals[c] (as much as fits) into channel c. */
    void load(const std::vector<std::vector<float>>& signals);
    /** The frames of every channel. */
    std::vector<std::vector<float>> contents() const;
    bool guardsIntact() const;

private:
    std::size_t frames_;
    std::vector<std::vector<float>> storage_;
    std::vector<float*> pointers_;
};

/** Reproducible white noise in [-amplitude, amplitude]. */
std::vector<float> noise(std::size_t frames, uint32_t seed, float amplitude = 1.0f);

/** A loud test signal per channel: two sines (-6 and -12 dBFS) and a little noise, peak below
 *  -1 dBFS, different on every channel, so that dynamics processors work all the time. */
std::vector<std::vector<float>> loudSignal(int channels, std::size_t frames, uint32_t seed = 1);

/** Runs whole signals through one audio entry of a record in blocks; the block sizes are used in
 *  turn (the last block may be shorter). Missing input channels are silent. */
std::vector<std::vector<float>> renderEffect(vst::AEffect* effect,
                                             const std::vector<std::vector<float>>& inputs,
                                             const std::vector<std::size_t>& blockSizes,
                                             bool accumulate = false);

/** Runs whole signals through processReplacing (or process) in blocks of the given size (the
 *  last one may be shorter) and returns the outputs. */
std::vector<std::vector<float>> render(const host::Plugin& plugin,
                                       const std::vector<std::vector<float>>& inputs,
                                       std::size_t blockSize, bool accumulate = false);

/** True when both hold the same float bit patterns (so NaN equals NaN, and -0 differs from 0). */
bool sameBits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b);

}  // namespace veskar::test
