// Quillet as the shell's Effect builds it: its table and working values (params.h) and the
// equaliser as its audio state.
#pragma once

#include <cstdint>

#include "effect.h"
#include "equaliser.h"
#include "params.h"

namespace veskar::quillet {

/** Quillet as the shell's Effect builds it: the equaliser holds the filter memories. */
struct Quillet {
    using Settings = quillet::Settings;
    using State = Equaliser;
    static constexpr Identity identity{"Quillet", fourCC("KSTV"), 2, 2};
    static constexpr const auto& table = kTable;

    static Settings initial(double rate) { return Settings::atConstruction(rate); }
    /** The rate in force now designs the section. */
    static void set(Settings& s, int32_t index, float raw, double rate) { s.set(index, raw, rate); }
    static void reset(Equaliser& e, double /*rate*/) { e.suspend(); }
    template <Output O>
    static void process(const Settings& s, Equaliser& e, float** in, float** out, int32_t frames) {
        e.process(s, in, out, frames, O);
    }
};

}  // namespace veskar::quillet
