// A small deterministic noise source (xorshift), so that generated signals are the same on every run.
#pragma once

#include <cstdint>

namespace veskar::cli {

/** Uniform noise from −1 to 1, the same sequence from every new instance. */
class Noise {
public:
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<float>(static_cast<double>(state_ >> 11) / 4503599627370496.0 - 1.0);
    }

private:
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace veskar::cli
