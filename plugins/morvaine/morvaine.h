// Morvaine as the shell's Effect builds it: its table and working values (settings.h) and the
// engine as its audio state.
#pragma once

#include <cstdint>

#include "buffer_store.h"
#include "effect.h"
#include "engine.h"
#include "settings.h"

namespace veskar::morvaine {

/** Morvaine as the shell's Effect builds it. Its buffers come from the BufferStore of the
 *  instance, so setParameter and suspend are the instance's own (AVst below); set here is the
 *  same computation without buffers, for previewRaw. */
struct Morvaine {
    using Settings = morvaine::Settings;
    using State = Engine<>;
    static constexpr Identity identity{"Morvaine", fourCC("RNTW"), 4, 2};
    static constexpr const auto& table = kTable;

    static Settings initial(double rate) { return defaultSettings(rate); }
    static void set(Settings& s, int32_t index, float raw, double rate) {
        switch (index) {
            case kRmsSize:
                s.rmsRaw = raw;
                s.rmsLength = fitCount(rmsSamplesFor(raw, rate), fitCount(rate, kMaxWindowSlots));
                break;
            case kAttackStart: applyAttackStart(s, raw, rate); break;
            default: applyValue(s, index, raw, rate); break;
        }
        finishCall(s);
    }
    /** The engine clears its memories when it sees a new suspend request in the settings. */
    static void reset(State&, double /*rate*/) {}
    template <Output O>
    static void process(const Settings& s, State& engine, float** in, float** out, int32_t frames) {
        engine.process<O>(s, in, out, frames);
    }
};

}  // namespace veskar::morvaine
