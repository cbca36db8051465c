/*
 * Synthesises eight seconds of drums, bass and chords, renders them through a table of plug-in
 * chains and writes WAV files, pictures and an HTML page into one folder. makeDemoSignal adds the
 * voices into a Mix and scales the result; a separate track of the kick alone goes along to key a
 * side-chain. runDemo writes both signals first, since each render reads them back as files, then
 * turns each DemoCase into a RenderRequest. A case that cannot be rendered becomes a note and the
 * loop goes on, but an interrupt ends the run. Page and table come last, from the rows and notes
 * collected on the way.
 */
#include "demo.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "demo_page.h"
#include "noise.h"
#include "plot.h"
#include "plugin_search.h"
#include "progress.h"
#include "render.h"
#include "summary.h"

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979323846;

// The buses the voices are summed into. All three must have the same length, because add checks
// its writes against left alone.
struct Mix {
    std::vector<float> left, right, kick;
    int rate;

    // Adds a voice from frame `at` on. The two gains are the cosine and sine of one angle, so
    // their squares sum to gain squared wherever the voice sits: pan 0.2 gives about 0.95 left and
    // 0.31 right, pan 0.5 gives 0.707 on both sides.
    void add(std::size_t at, const std::vector<float>& voice, float gain, float pan, bool isKick = false) {
        // Constant-power pan, 0 left to 1 right.
        const float gl = gain * static_cast<float>(std::cos(pan * kPi / 2)), gr = gain * static_cast<float>(std::sin(pan * kPi / 2));
        // A voice that runs past the end is cut off there; the last snare, begun at 7.875 s and
        // 0.25 s long, loses its second half this way.
        for (std::size_t i = 0; i < voice.size() && at + i < left.size(); ++i) {
            left[at + i] += gl * voice[i];
            right[at + i] += gr * voice[i];
            // 0.7071 is the gain of a centred pan, so the kick track equals the kick's share in
            // either channel as long as kicks are added at pan 0.5.
            if (isKick) kick[at + i] += gain * 0.70710678f * voice[i];
        }
    }
};

// A sine that falls from 120 Hz towards 45 Hz while it fades, with 2 ms of noise as the beater's
// click. At 30 ms the pitch is 45 + 75/e, about 73 Hz.
std::vector<float> kickVoice(int rate, Noise& noise) {
    std::vector<float> v(static_cast<std::size_t>(0.35 * rate));
    double phase = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The phase is summed step by step because the frequency changes; sin(2πft) with a moving
        // f would give the wrong pitch.
        phase += 2 * kPi * (45.0 + 75.0 * std::exp(-t / 0.03)) / rate;
        // Noise is drawn only during the click. The generator is shared by the drum voices, so a
        // change in how many values one of them draws alters the noise of all that follow.
        const double click = t < 0.002 ? 0.4 * noise.next() : 0.0;
        v[i] = static_cast<float>(std::sin(phase) * std::exp(-t / 0.12) + click);
    }
    return v;
}

// Noise for the wires and a 185 Hz tone for the drum's body, each with its own decay; the tone
// dies away sooner, with 50 ms against 70 ms.
std::vector<float> snareVoice(int rate, Noise& noise) {
    std::vector<float> v(static_cast<std::size_t>(0.25 * rate));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        v[i] = static_cast<float>(0.6 * noise.next() * std::exp(-t / 0.07) + 0.4 * std::sin(2 * kPi * 185.0 * t) * std::exp(-t / 0.05));
    }
    return v;
}

std::vector<float> hatVoice(int rate, Noise& noise) {
    std::vector<float> v(static_cast<std::size_t>(0.06 * rate));
    // Starting from zero makes the first sample half the first noise value, with no special case
    // in the loop.
    float last = 0.0f;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const float n = noise.next();
        v[i] = static_cast<float>((n - last) * 0.5 * std::exp(-t / 0.015));  // a first difference: mostly highs
        last = n;
    }
    return v;
}

/** A band-limited saw of a few harmonics with a plucked envelope. */
std::vector<float> bassVoice(int rate, double freq, double length) {
    std::vector<float> v(static_cast<std::size_t>(length * rate));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double s = 0.0;
        // Harmonic h has the level 1/h, as in a saw. The limit of rate / 2.5 keeps partials below
        // half the sample rate, where they would fold back; at 44100 Hz it is 17640 Hz, so the
        // demo's notes, 65.41 Hz at most, get all eight.
        for (int h = 1; h <= 8 && h * freq < rate / 2.5; ++h) s += std::sin(2 * kPi * h * freq * t) / h;
        // Three factors multiply: a 5 ms rise, the decay of the pluck and a 10 ms fall to zero at
        // the end. Without the two ramps a note would start or stop with a click.
        const double env = std::min(t / 0.005, 1.0) * std::exp(-t / 0.35) * std::min((length - t) / 0.01, 1.0);
        v[i] = static_cast<float>(0.55 * s * env);
    }
    return v;
}

/** A soft triad: three voices of three odd harmonics each, slightly detuned by `detune`. */
std::vector<float> chordVoice(int rate, const double (&notes)[3], double length, double detune) {
    std::vector<float> v(static_cast<std::size_t>(length * rate));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double s = 0.0;
        for (double f : notes) {
            const double g = f * detune;
            // Only harmonics 1, 3 and 5 sound, at 1, 1/9 and 1/25 of the level, which keeps the
            // tone dark beside the bass's saw.
            s += std::sin(2 * kPi * g * t) + std::sin(2 * kPi * 3 * g * t) / 9 + std::sin(2 * kPi * 5 * g * t) / 25;
        }
        const double env = std::min(t / 0.05, 1.0) * std::min((length - t) / 0.05, 1.0);
        v[i] = static_cast<float>(0.3 * s * env);
    }
    return v;
}

}  // namespace

// Builds the left and right channels and, if kickOut is not null, the kick alone at the same
// scale. Voices are made in a fixed order from one Noise object, so moving the calls around
// changes the drums even where their times stay the same.
std::vector<std::vector<float>> makeDemoSignal(int rate, std::vector<float>* kickOut) {
    // 120 beats per minute, four bars of four beats: quiet intro, loud, quiet breakdown, loudest.
    const double beat = 0.5;
    const int bars = 4;
    // 4 bars × 4 beats × 0.5 s × 44100 Hz makes 352800 frames, the eight seconds that the texts of
    // the demo speak of.
    const auto frames = static_cast<std::size_t>(bars * 4 * beat * rate);
    Mix mix{std::vector<float>(frames), std::vector<float>(frames), std::vector<float>(frames), rate};
    Noise noise;
    // Turns a time into a frame index, rounding down: 0.5 s at 44100 Hz is frame 22050.
    const auto at = [&](double seconds) { return static_cast<std::size_t>(seconds * rate); };

    // One row per bar, in Hz: A minor, F, C and G major. The bass has one note per beat, and its
    // rows follow the same bars.
    const double chords[4][3] = {{220.0, 261.63, 329.63}, {174.61, 220.0, 261.63}, {261.63, 329.63, 392.0}, {196.0, 246.94, 293.66}};
    const double bassNotes[4][4] = {{55.0, 55.0, 65.41, 49.0}, {43.65, 43.65, 55.0, 49.0}, {65.41, 65.41, 49.0, 55.0}, {49.0, 49.0, 61.74, 55.0}};
    // The quiet bars lie 20 and 22 dB below the loud ones, a gap wide enough for compressors and
    // limiters to treat them differently.
    const float barLevel[bars] = {0.1f, 1.0f, 0.08f, 1.0f};

    for (int bar = 0; bar < bars; ++bar) {
        const double t0 = bar * 4 * beat;
        const float level = barLevel[bar];
        const bool loud = level > 0.5f;
        // The same chord is added twice, detuned by 0.2 % down on the left and up on the right.
        // The 220 Hz note becomes 219.56 and 220.44 Hz, and the slow drift between them gives the
        // mix a side signal.
        mix.add(at(t0), chordVoice(rate, chords[bar % 4], 4 * beat, 0.998), 0.5f * level, 0.2f);
        mix.add(at(t0), chordVoice(rate, chords[bar % 4], 4 * beat, 1.002), 0.5f * level, 0.8f);
        for (int b = 0; b < 4; ++b) {
            const double tb = t0 + b * beat;
            // The first bar has no bass. A note lasts 0.45 s of the 0.5 s beat, so each one has
            // ended before the next begins.
            if (bar != 0) mix.add(at(tb), bassVoice(rate, bassNotes[bar % 4][b], 0.45), 0.9f * level, 0.5f);
            // Two hats per beat, the second softer. The level has a floor of 0.25, so on the beat
            // in bar 1 a hat gets 0.5 × 0.25 = 0.125 instead of 0.05 and stays audible.
            for (int e = 0; e < 2; ++e) mix.add(at(tb + e * beat / 2), hatVoice(rate, noise), (e ? 0.35f : 0.5f) * std::max(level, 0.25f), 0.7f);
            // Kick and snare play in the loud bars only, so the kick track is silent throughout
            // bars 1 and 3.
            if (!loud) continue;
            if (b % 2 == 0) mix.add(at(tb), kickVoice(rate, noise), 1.0f, 0.5f, true);
            if (b % 2 == 1) mix.add(at(tb), snareVoice(rate, noise), 0.8f, 0.42f);
            // Here tb is 7.5 s, which puts the extra kick at 7.75 s and the extra snare at 7.875
            // s.
            if (bar == 3 && b == 3) {  // a fill into the end
                mix.add(at(tb + beat / 2), kickVoice(rate, noise), 0.8f, 0.5f, true);
                mix.add(at(tb + 3 * beat / 4), snareVoice(rate, noise), 0.9f, 0.58f);
            }
        }
    }

    float peak = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) peak = std::max({peak, std::fabs(mix.left[i]), std::fabs(mix.right[i])});
    // One factor taken from the louder channel serves both channels and the kick, which keeps the
    // stereo balance and the kick's level against the mix. A silent mix is left as it is, since
    // dividing by its peak would not work.
    const float scale = peak > 0.0f ? 0.89125094f / peak : 1.0f;  // −1 dBFS
    for (std::size_t i = 0; i < frames; ++i) {
        mix.left[i] *= scale;
        mix.right[i] *= scale;
        mix.kick[i] *= scale;
    }
    if (kickOut != nullptr) *kickOut = std::move(mix.kick);
    return {std::move(mix.left), std::move(mix.right)};
}

}  // namespace veskar::cli

namespace veskar::cli {
namespace {

// A parameter by the name --set accepts and its raw value from 0 to 1; runDemo joins the two into
// the text of a setting.
struct DemoSetting {
    const char* name;
    float raw;
};
// One plug-in of a chain. An empty settings list is allowed and leaves the plug-in as it is when
// loaded.
struct DemoStep {
    const char* plugin;
    std::vector<DemoSetting> settings;
};
// One render of the demo: the WAV file it writes, the sentence shown beside it and the stages in
// the order the signal passes them.
struct DemoCase {
    const char* file;
    const char* shows;
    bool sidechain;  // the kick alone feeds the side-chain
    std::vector<DemoStep> chain;
};

// Each plug-in at a setting that shows what it does, parameters by the names the plug-ins
// report and raw values worked out from their mappings (noted beside each).
const std::vector<DemoCase>& demoCases() {
    // Built on the first call and kept, so the reference stays valid. File names must differ from
    // each other and from input.wav and kick.wav, as all land in one folder and the picture takes
    // the same stem. The levels named in the descriptions are plain text: nothing computes them,
    // so a changed setting needs its sentence changed too.
    static const std::vector<DemoCase> cases = {
        {"lunder.wav", "left/right to mid/side: mid on the left channel, side on the right", false, {{"Lunder", {}}}},
        {"ombrel.wav", "mid/side and back, the side 4 dB up: a wider stereo image", false,
         {{"Lunder", {}}, {"Ombrel", {{"Side", 0.62996f}}}}},  // 4 × raw² = 2^(4/6)
        {"sorvel.wav", "compressor at -16 dB, 4:1: the loud bars come down by about 6 dB, the quiet ones stay", false,
         {{"Sorvel",
           {{"Threshold", 0.45706f},  // 90 × raw^(1/4) − 90 = −16 dB
            {"Ratio", 0.5625f}}}}},   // 1 − sqrt(raw) = 1/4
        {"quillet.wav", "equaliser: lows thinned, presence and air lifted", false,
         {{"Quillet",
           {{"Highpass", 0.10138f},   // 23995 × raw³ + 5 = 30 Hz
            {"Gain:1", 0.29587573f},  // low shelf at 240 Hz, −4 dB
            {"Gain:4", 0.75f},        // peak at 2500 Hz, +6 dB
            {"Gain:5", 0.70412f}}}}},  // high shelf at 12 kHz, +4 dB
        {"brenmar.wav", "maximiser at -10 dB: about 7 LU louder, every half-wave's sample peak held at -0.5 dB; between the "
         "samples the true peaks reach about +1.5 dBTP", false,
         {{"Brenmar",
           {{"Threshold", 0.5f},      // 20 × raw − 20 = −10 dB
            {"Release", 0.3f},        // 2.5 × raw³ s = 67.5 ms
            {"Ceiling", 0.91667f}}}}},  // 6 × raw − 6 = −0.5 dB
        {"tavisk.wav", "limiter at -8 dB: quiet bars up to 7.5 dB up, sample peaks held at -1 dB; true peaks reach about "
         "+0.9 dBTP", false,
         {{"Tavisk",
           {{"Threshold", 0.6f},      // −8 dB
            {"Release", 0.4f},        // 2.5 × raw³ s = 160 ms
            {"Ceiling", 0.91667f}}}}},  // −0.5 dB, applied twice: peaks at −1 dB
        {"kestrin.wav", "limiter at -6 dB: quiet bars up to 6 dB up, sample peaks held at -1 dB; true peaks reach about "
         "+0.7 dBTP", false,
         {{"Kestrin",
           {{"Threshold", 0.7f},      // −6 dB
            {"Out Ceiling", 0.83333f}}}}},  // −1 dB
        {"morvaine.wav", "compressor at -18 dB, 3:1, 6 dB soft knee, 5 ms look-ahead: the loud bars come down", false,
         {{"Morvaine",
           {{"Threshold", 0.4096f},   // 90 × raw^(1/4) − 90 = −18 dB
            {"Ratio", 0.44444f},      // 1 − sqrt(raw) = 1/3
            {"Knee", 0.25f},          // 24 × raw = 6 dB wide
            {"Attack", 0.26591f},     // raw⁴ s = 5 ms
            {"Attack Start", 0.3158f}}}}},  // 0.8 × (raw − 0.5)³ s = −5 ms
        {"morvaine-ducking.wav", "Morvaine keyed by the kick alone (--sidechain kick.wav): the mix ducks on every kick",
         true,
         {{"Morvaine",
           {{"Feed", 1.0f},           // SIDE: the external side-chain
            {"Threshold", 0.19753f},  // −30 dB
            {"Ratio", 0.5625f},       // 4:1
            {"Attack", 0.2f},         // 1.6 ms
            {"Release", 0.3f}}}}},    // 2.5 × raw³ s = 67.5 ms
        {"mastering.wav", "mastering chain: high-pass and air, gentle compression, then Brenmar brings it back to the "
         "input's loudness, sample peaks at -0.3 dB and true peaks about +0.1 dBTP", false,
         {{"Quillet",
           {{"Highpass", 0.10138f},   // 30 Hz
            {"Gain:5", 0.64434f}}},   // high shelf +2 dB
          {"Morvaine",
           {{"Threshold", 0.4096f},   // −18 dB
            {"Ratio", 0.25f},         // 2:1
            {"Knee", 0.25f},          // 6 dB
            {"Attack Start", 0.36428f}}},  // −2 ms look-ahead
          {"Brenmar",
           {{"Threshold", 0.7f},      // −6 dB
            {"Release", 0.3f},
            {"Ceiling", 0.95f}}}}},   // −0.3 dB
    };
    return cases;
}

// The synthesis, the WAV header, the plots and the length in seconds all rely on this one rate.
constexpr int kDemoRate = 44100;
constexpr int kDemoFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_24;

// Needs at least one channel, and none shorter than the first, whose length sets the frame count.
void writeDemoFile(const fs::path& path, const std::vector<std::vector<float>>& channels) {
    const std::size_t frames = channels.front().size();
    const std::size_t n = channels.size();
    std::vector<float> interleaved(frames * n);
    for (std::size_t i = 0; i < frames; ++i) {
        // Frames lie one after another with their channels side by side: in stereo, frame 2 of the
        // right channel goes to 2 × 2 + 1 = 5.
        for (std::size_t c = 0; c < n; ++c) interleaved[i * n + c] = channels[c][i];
    }
    AudioWriter writer(path.string(), kDemoFormat, static_cast<int>(n), kDemoRate);
    writer.write(interleaved.data(), static_cast<int64_t>(frames));
    // Committing comes last, when all frames have been handed over.
    writer.commit();
}

// Joins the plug-in names in signal order, for instance "Lunder > Ombrel".
std::string chainText(const DemoCase& c) {
    std::string s;
    for (const auto& step : c.chain) s += (s.empty() ? "" : " > ") + std::string(step.plugin);
    return s;
}

/** The page's section of one render, with its picture drawn beside the files (a picture that
 *  cannot be drawn becomes a note; the render stands). */
DemoPageEntry demoPageEntry(const DemoCase& c, const RenderSummary& summary, const fs::path& folder,
                            const RenderRequest& render, const std::vector<std::vector<float>>& signal,
                            const std::vector<float>& kick, std::vector<std::string>& notes) {
    DemoPageEntry entry;
    entry.file = c.file;
    entry.chain = chainText(c);
    entry.shows = c.shows;
    entry.summary = summary;
    if (c.sidechain) entry.sidechain = "kick.wav";
    PlotRequest plotRequest;
    plotRequest.stages = render.stages;
    plotRequest.pluginPath = render.pluginPath;
    plotRequest.sampleRate = kDemoRate;
    plotRequest.picture.format = "png";
    plotRequest.picture.width = 800;
    plotRequest.picture.height = 520;
    const std::string picture = fs::path(c.file).stem().string() + ".png";
    plotRequest.picture.path = (folder / picture).string();
    plotRequest.signal = signal;
    // The plot gets the same key as the render: the kick as a single channel where the case uses
    // the side-chain, otherwise the mix itself.
    plotRequest.side = c.sidechain ? std::vector<std::vector<float>>{kick} : signal;
    try {
        plot(plotRequest);
        // The picture's fields are filled only after plot has returned, so an entry never names a
        // picture that failed to be drawn.
        entry.picture = picture;
        entry.pictureWidth = plotRequest.picture.width;
        entry.pictureHeight = plotRequest.picture.height;
    } catch (const CliError& e) {
        // An interrupt must not shrink to a note; it is passed on to runDemo, which ends the whole
        // command with its exit code.
        if (e.code() == kExitInterrupted) throw;
        notes.push_back(picture + " not drawn: " + e.what());
    }
    return entry;
}

}  // namespace


// The extern declaration in commands.h gives this constant external linkage; a const at namespace
// scope would otherwise be visible in this source file only. The default folder, the length and
// the exit codes in the text repeat what runDemo and makeDemoSignal do and have to change with
// them.
const char* const kDemoUsage =
    "usage: veskar demo [DIR] [--plugin-path DIR] [--quiet]\n"
    "\n"
    "Makes eight seconds of music-like material (drums, a bass line and chords; bars 1 and 3\n"
    "quiet, 2 and 4 loud), renders it through each plug-in of the family at a setting that shows\n"
    "what it does and through a mastering chain (Quillet, Morvaine, Brenmar), writes the WAV files\n"
    "into DIR (default: veskar-demo) and prints what each did. Plug-ins that are not found are\n"
    "skipped with a note. DIR/index.html is a page to hear and see the renders: players, the\n"
    "settings as displayed, the figures and a picture of each (as veskar plot draws it); open it\n"
    "in a browser.\n"
    "\n"
    "      --plugin-path DIR    searches DIR first for the plug-ins (repeatable)\n"
    "  -q, --quiet              no progress bars and no table\n"
    "  -h, --help               this text\n"
    "\n"
    "Exit codes: 0 done (some plug-ins may have been skipped); 2 bad command line; 4 DIR cannot\n"
    "be written; 5 no plug-in of the family was found.\n";

int runDemo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string dir = "veskar-demo";
    std::vector<std::string> pluginPath;
    bool quiet = false;
    try {
        ArgCursor cur(args);
        std::string v;
        std::vector<std::string> positional;
        while (!cur.done()) {
            // Help ends the command at once, before later arguments are looked at and before
            // anything is written.
            if (cur.flag("help", "h")) {
                out << kDemoUsage;
                return kExitOk;
            } else if (cur.option("plugin-path", nullptr, v)) {
                pluginPath.push_back(v);
            } else if (cur.flag("quiet", "q")) {
                quiet = true;
            } else {
                // Must stay the last branch, as it takes whatever the others left and throws for
                // an unknown option.
                cur.positional(positional);
            }
        }
        if (positional.size() > 1) throw CliError(kExitUsage, "one folder at most: " + positional[1]);
        if (!positional.empty()) dir = positional[0];
    } catch (const CliError& e) {
        err << "veskar demo: " << e.what() << " (see veskar demo --help)\n";
        return e.code();
    }

    const fs::path folder(dir);
    std::vector<float> kick;
    const auto signal = makeDemoSignal(kDemoRate, &kick);
    const double audioSeconds = static_cast<double>(signal.front().size()) / kDemoRate;
    try {
        std::error_code ec;
        // With an error code the call does not throw, and a folder that already exists is no
        // error. The second test catches a path that is there but is something other than a
        // folder.
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            throw CliError(kExitOutput, "cannot make folder '" + dir + "': " + (ec ? ec.message() : "not a folder"));
        }
        writeDemoFile(folder / "input.wav", signal);
        // The braces make a list of one channel, so the kick is written as a mono file.
        writeDemoFile(folder / "kick.wav", {kick});
    } catch (const CliError& e) {
        err << "veskar demo: " << e.what() << "\n";
        return e.code();
    }

    const std::vector<std::string> searchPath = pluginSearchPath(pluginPath);
    std::vector<DemoRow> rows;
    std::vector<std::string> notes;
    DemoPage page;
    page.input = "input.wav";
    page.description = "Eight seconds of music-like material (drums, a bass line and chords; bars 1 and 3 quiet, "
                       "2 and 4 loud, peaking at -1 dBFS) through each plug-in of the family and a mastering chain.";
    for (const DemoCase& c : demoCases()) {
        std::string missing;
        for (const auto& step : c.chain) {
            try {
                // Called only to see whether it throws; the path it finds is not kept. Going
                // through all the steps first lets one note name every plug-in that a chain lacks.
                findPlugin(step.plugin, searchPath);
            } catch (const CliError&) {
                missing += (missing.empty() ? "" : ", ") + std::string(step.plugin);
            }
        }
        if (!missing.empty()) {
            notes.push_back(std::string(c.file) + " skipped: " + missing + " not found");
            continue;
        }
        RenderRequest request;
        request.input = (folder / "input.wav").string();
        request.output = (folder / c.file).string();
        if (c.sidechain) request.sidechain = (folder / "kick.wav").string();
        // The render gets the folders as given on the command line, and the stages carry plain
        // names, not the paths found above.
        request.pluginPath = pluginPath;
        for (const auto& step : c.chain) {
            StageRequest stage{step.plugin, {}};
            for (const auto& s : step.settings) {
                // Nine significant digits give the float back exactly.
                char raw[32];
                std::snprintf(raw, sizeof raw, "%.9g", static_cast<double>(s.raw));
                stage.settings.push_back(std::string(s.name) + "=" + raw);
            }
            request.stages.push_back(std::move(stage));
        }
        // Progress bars are drawn only on a terminal, so a redirected error stream stays free of
        // them.
        request.progress = !quiet && stderrIsTerminal();
        request.progressLabel = c.file;
        request.measureLoudness = true;  // the page shows loudness and true peak
        try {
            const RenderSummary summary = render(request);
            DemoRow row{c.file, chainText(c) + ": " + c.shows, {}, summary.chain, audioSeconds};
            for (const auto& st : summary.stages) {
                std::string line;
                for (const auto& s : st.settings) line += (line.empty() ? "" : ", ") + settingText(s);
                if (!line.empty()) row.details.push_back(st.name + ": " + line);
            }
            // The row is stored before the picture is drawn, because a render counts even when its
            // picture fails.
            rows.push_back(std::move(row));
            page.entries.push_back(demoPageEntry(c, summary, folder, request, signal, kick, notes));
        } catch (const CliError& e) {
            // Returns without writing the page or the table. Any other failure costs only this one
            // case and leaves a note.
            if (e.code() == kExitInterrupted) {
                err << "veskar demo: " << e.what() << "\n";
                return e.code();
            }
            notes.push_back(std::string(c.file) + " skipped: " + e.what());
        }
    }

    // A single finished render is enough for a normal end. With none there is nothing to show, so
    // the command stops before the page is written.
    if (rows.empty()) {
        err << "veskar demo: no plug-in of the family was found; build them, or name their folder with --plugin-path\n";
        return kExitPlugin;
    }
    // A copy, since the same notes are printed again below.
    page.notes = notes;
    try {
        writeDemoPage(page, (folder / "index.html").string());
    } catch (const CliError& e) {
        err << "veskar demo: " << e.what() << "\n";
        return e.code();
    }
    if (!quiet) {
        out << "Demo signal " << (folder / "input.wav").string() << ": " << clockText(audioSeconds) << ", " << kDemoRate
            << " Hz, stereo, " << describeFormat(kDemoFormat)
            << "; drums, a bass line and chords, bars 1 and 3 quiet, 2 and 4 loud\n\n";
        printDemoTable(rows, out);
        out << "\nLevels in dBFS (20 log10) of the input and of the output, aligned; max GR: the largest gain\n"
               "reduction, where the output is the input times a gain; speed: multiple of real time.\n";
        for (const auto& n : notes) out << "note: " << n << "\n";
        out << "Listen to the files in " << folder.string() << "/, or open " << (folder / "index.html").string()
            << " in a browser to hear and see them.\n";
    } else {
        // Quiet drops the table but not the notes: they go to the error stream, so a skipped case
        // does not pass unseen while the exit code is 0.
        for (const auto& n : notes) err << "veskar demo: note: " << n << "\n";
    }
    return kExitOk;
}

}  // namespace veskar::cli
