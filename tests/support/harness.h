// Test support: loading the built plug-ins through the host library, guard-banded buffers.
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

/** Every plug-in of the family that the build has produced, by name. */
std::vector<std::string> builtPlugins();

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
    bool guardsIntact() const;

private:
    std::size_t frames_;
    std::vector<std::vector<float>> storage_;
    std::vector<float*> pointers_;
};

/** Runs whole signals through processReplacing in blocks of the given size (the last one may be
 *  shorter) and returns the outputs. */
std::vector<std::vector<float>> render(const host::Plugin& plugin,
                                       const std::vector<std::vector<float>>& inputs,
                                       std::size_t blockSize, bool accumulate = false);

}  // namespace veskar::test
