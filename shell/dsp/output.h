// What an audio entry does with its result.
#pragma once

namespace veskar {

/** processReplacing overwrites the outputs (Replace), process adds to them (Accumulate). */
enum class Output { Replace, Accumulate };

/** Writes one output sample as the entry does: out = v, or out += v. */
template <Output O>
[[gnu::always_inline]] inline void store(float& out, float v) {
    if constexpr (O == Output::Accumulate) {
        out += v;
    } else {
        out = v;
    }
}

}  // namespace veskar
