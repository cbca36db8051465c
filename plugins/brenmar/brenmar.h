// Brenmar as the shell's Effect builds it: its table and working values (params.h) and the
// maximiser as its audio state.
#pragma once

#include <cstdint>
#include <new>

#include "effect.h"
#include "maximiser.h"
#include "params.h"

namespace veskar::brenmar {

/** Brenmar as the shell's Effect builds it: the maximiser is its audio state. */
struct Brenmar {
    using Settings = brenmar::Settings;
    using State = Maximiser;
    static constexpr Identity identity{"Brenmar", fourCC("BRNQ"), 2, 2};
    static constexpr const auto& table = kTable;

    static Settings initial(double /*rate*/) { return Settings{}; }
    static void set(Settings& s, int32_t index, float raw, double rate) {
        s.set(index, raw, static_cast<float>(rate));
    }
    /** A new instance needs its delay line; without the memory there is no instance. */
    static void prepare(Maximiser& m, double rate) {
        if (!m.resize(lengthForRate(static_cast<float>(rate)))) throw std::bad_alloc();
    }
    /** Clears the delay line; resizes it when the truncated rate changed. If the new buffers
     *  cannot be had, the old ones and their latency stay. */
    static void reset(Maximiser& m, double rate) {
        m.resize(lengthForRate(static_cast<float>(rate)));
        m.reset();
    }
    static int32_t latency(const Maximiser& m) { return m.latency(); }
    template <Output O>
    static void process(const Settings& p, Maximiser& m, float** in, float** out, int32_t frames) {
        m.process<O>(p, in[0], in[1], out[0], out[1], frames);
    }
};

}  // namespace veskar::brenmar
