#include "harness.h"

#include <algorithm>
#include <filesystem>

namespace veskar::test {

std::string pluginPath(const std::string& name) {
    return std::string(VESKAR_PLUGIN_DIR) + "/" + name + ".so";
}

std::unique_ptr<host::Plugin> loadPlugin(const std::string& name, host::HostSettings settings) {
    return host::Plugin::load(pluginPath(name), settings);
}

std::vector<std::string> builtPlugins() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(VESKAR_PLUGIN_DIR)) {
        if (entry.path().extension() == ".so") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

GuardedBuffers::GuardedBuffers(int channels, std::size_t frames, float fill) : frames_(frames) {
    storage_.resize(static_cast<std::size_t>(channels));
    for (auto& s : storage_) {
        s.assign(frames + 2 * kGuard, kSentinel);
        std::fill(s.begin() + kGuard, s.begin() + static_cast<std::ptrdiff_t>(kGuard + frames), fill);
        pointers_.push_back(s.data() + kGuard);
    }
}

void GuardedBuffers::fill(float value) {
    for (float* p : pointers_) std::fill(p, p + frames_, value);
}

bool GuardedBuffers::guardsIntact() const {
    for (const auto& s : storage_) {
        for (std::size_t k = 0; k < kGuard; ++k) {
            if (s[k] != kSentinel || s[kGuard + frames_ + k] != kSentinel) return false;
        }
    }
    return true;
}

std::vector<std::vector<float>> render(const host::Plugin& plugin,
                                       const std::vector<std::vector<float>>& inputs,
                                       std::size_t blockSize, bool accumulate) {
    const std::size_t frames = inputs.empty() ? 0 : inputs[0].size();
    const int nIn = plugin.numInputs();
    const int nOut = plugin.numOutputs();
    std::vector<std::vector<float>> outputs(static_cast<std::size_t>(nOut), std::vector<float>(frames, 0.0f));
    std::vector<std::vector<float>> silentInputs;
    std::vector<float*> in(static_cast<std::size_t>(nIn));
    std::vector<float*> out(static_cast<std::size_t>(nOut));
    std::vector<float> silence(frames, 0.0f);
    for (std::size_t pos = 0; pos < frames; pos += blockSize) {
        const std::size_t n = std::min(blockSize, frames - pos);
        for (int c = 0; c < nIn; ++c) {
            const auto uc = static_cast<std::size_t>(c);
            in[uc] = uc < inputs.size() ? const_cast<float*>(inputs[uc].data()) + pos : silence.data() + pos;
        }
        for (int c = 0; c < nOut; ++c) out[static_cast<std::size_t>(c)] = outputs[static_cast<std::size_t>(c)].data() + pos;
        if (accumulate) {
            plugin.process(in.data(), out.data(), static_cast<int32_t>(n));
        } else {
            plugin.processReplacing(in.data(), out.data(), static_cast<int32_t>(n));
        }
    }
    return outputs;
}

}  // namespace veskar::test
