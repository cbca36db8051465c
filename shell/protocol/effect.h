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
        bindAudioEntries<Effect, P::identity.numInputs, P::identity.numOutputs>();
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

    void processReplacing(float** in, float** out, int32_t frames) final {
        P::template process<Output::Replace>(settings_.acquire(), state_, in, out, frames);
    }
    void process(float** in, float** out, int32_t frames) final {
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

/** A stereo loop over one block: the set a block reads, the audio state, two inputs, two
 *  outputs (which may be the inputs) and the frame count. */
template <class S, class St>
using StereoLoop = void (*)(const S&, St&, const float*, const float*, float*, float*, int32_t);

/**
 * The description Effect<P> is built from, for a stereo plug-in whose working values and audio
 * state carry their own steps:
 *
 *   S::set(index, raw, float rate), or S::set(index, raw) where no working value hangs on the rate;
 *   optionally static S::initial(float rate), else a new S is its default;
 *   St::reset(float rate);
 *   Replace and Accumulate, the plug-in's loop for each Output.
 *
 * The plug-in adds only its identity:
 *   struct Kestrin : StereoEffect<Settings, State, kTable, &process<Output::Replace>,
 *                                 &process<Output::Accumulate>> { static constexpr Identity identity{...}; };
 */
template <class S, class St, const auto& Table, StereoLoop<S, St> Replace, StereoLoop<S, St> Accumulate>
struct StereoEffect {
    using Settings = S;
    using State = St;
    static constexpr const auto& table = Table;

    static Settings initial(double rate) {
        if constexpr (requires { S::initial(0.0f); }) {
            return S::initial(static_cast<float>(rate));
        } else {
            return S{};
        }
    }
    static void set(Settings& s, int32_t index, float raw, double rate) {
        if constexpr (requires { s.set(index, raw, 0.0f); }) {
            s.set(index, raw, static_cast<float>(rate));
        } else {
            s.set(index, raw);
        }
    }
    static void reset(State& s, double rate) { s.reset(static_cast<float>(rate)); }
    template <Output O>
    static void process(const Settings& p, State& s, float** in, float** out, int32_t frames) {
        (O == Output::Replace ? Replace : Accumulate)(p, s, in[0], in[1], out[0], out[1], frames);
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
