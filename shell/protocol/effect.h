// The one AVst of the family: a plug-in's table, its working values and its audio state turned
// into the VST 2 instance, written once for every plug-in.
#pragma once

#include <cstdint>

#include "output.h"
#include "param_table.h"
#include "plugin.h"
#include "published.h"
#include "textformat.h"

namespace veskar {

/**
 * The instance built from a plug-in description P:
 *
 *   using Settings = ...;   the set a block reads, published whole (published.h)
 *   using State = ...;      the audio side's memories, touched by the audio entries and suspend
 *   static constexpr Identity identity;
 *   static constexpr const auto& table = ...;         its ParamTable<Settings, N>
 *   static Settings initial(double rate);              the working values of a new instance
 *   static void set(Settings&, int32_t index, float raw, double rate);   setParameter, index valid
 *   static void reset(State&, double rate);            suspend: clear memories at the current rate
 *   template <Output O>
 *   static void process(const Settings&, State&, float** in, float** out, int32_t frames);
 *
 * and optionally `static void prepare(State&, double rate)`, which gets the state's buffers at
 * construction and may throw (no instance is made), and `static int32_t latency(const State&)`,
 * reported after construction and after every suspend.
 */
template <class P>
class Effect : public Plugin {
public:
    using Settings = typename P::Settings;
    using State = typename P::State;

    explicit Effect(vst::HostCallback audioMaster)
        : Plugin(audioMaster, P::identity, static_cast<int32_t>(P::table.size())),
          settings_(P::initial(getSampleRate())) {
        if constexpr (requires(State& s) { P::prepare(s, 0.0); }) P::prepare(state_, getSampleRate());
        resetState();
    }

    void suspend() override { resetState(); }

    void setParameter(int32_t index, float value) override {
        if (!isParamIndex(index)) return;
        const double rate = getSampleRate();  // the rate in force at the call
        settings_.update([&](Settings& s) { P::set(s, index, value, rate); });
    }

    float getParameter(int32_t index) override {
        if (!isParamIndex(index)) return 0.0f;
        return settings_.read([&](const Settings& s) { return row(index).readBack(s); });
    }

    void getParameterName(int32_t index, char* text) override {
        if (isParamIndex(index)) copyText(text, row(index).name, kParamNameChars);
    }

    void getParameterLabel(int32_t index, char* text) override {
        if (isParamIndex(index)) copyText(text, row(index).label, kParamTextChars);
    }

    void getParameterDisplay(int32_t index, char* text) override {
        if (!isParamIndex(index)) return;
        const Shown shown = settings_.read([&](const Settings& s) { return row(index).shown(s); });
        writeShown(row(index).format, shown, getSampleRate(), text);
    }

    void processReplacing(float** in, float** out, int32_t frames) override {
        P::template process<Output::Replace>(settings_.acquire(), state_, in, out, frames);
    }
    void process(float** in, float** out, int32_t frames) override {
        P::template process<Output::Accumulate>(settings_.acquire(), state_, in, out, frames);
    }

protected:
    static constexpr const ParamRow<Settings>& row(int32_t index) {
        return P::table[static_cast<std::size_t>(index)];
    }

    SharedParams<Settings> settings_;
    State state_{};  // audio thread, and suspend while no block runs

private:
    void resetState() {
        P::reset(state_, getSampleRate());
        if constexpr (requires(const State& s) { P::latency(s); }) setInitialDelay(P::latency(state_));
    }
};

/** What row index of P shows for raw value raw at rate fs, set on a new instance: the display
 *  as a function of the raw value, for hosts and tools that show parameters in their units. */
template <class P>
Shown previewRaw(int32_t index, float raw, double rate) {
    typename P::Settings s = P::initial(rate);
    P::set(s, index, raw, rate);
    return P::table[static_cast<std::size_t>(index)].shown(s);
}

}  // namespace veskar
