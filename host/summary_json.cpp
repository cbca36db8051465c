/*
 * Builds the JSON records for a render that finished, failed or was skipped. Each record starts
 * from the same head, and the ordered JSON type keeps keys in the order they are added, so the
 * order of the statements is the order in the output. A measurement with no usable value is
 * written as null with its key in place, so readers can rely on the key. The functions only return
 * the JSON value; writing it out is left to the caller.
 */
#include "summary_json.h"

#include <cmath>

#include "audio_file.h"

namespace veskar::cli {
namespace {

using json = nlohmann::ordered_json;

/** A figure in dB, or null where it has no finite value (JSON has no infinity). */
json db(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
// An absent figure and a non-finite one both end as null, so a reader can't tell "not measured"
// from minus infinity.
json db(const std::optional<double>& v) { return v ? db(*v) : json(nullptr); }

// The three loudness keys are present even when no loudness was measured; they are null then.
json levels(double peakDb, double rmsDb, const std::optional<LoudnessFigures>& loudness) {
    json j = {{"sample_peak_dbfs", db(peakDb)}, {"rms_dbfs", db(rmsDb)}};
    j["true_peak_dbtp"] = loudness ? db(loudness->truePeakDb) : json(nullptr);
    j["integrated_lufs"] = loudness ? db(loudness->integratedLufs) : json(nullptr);
    j["loudness_range_lu"] = loudness ? db(loudness->rangeLu) : json(nullptr);
    return j;
}

json measured(const StageSummary& s, double audioSeconds) {
    return {{"latency", s.latency},
            {"input", levels(s.peakInDb, s.rmsInDb, s.loudnessIn)},
            {"output", levels(s.peakOutDb, s.rmsOutDb, s.loudnessOut)},
            {"max_gain_reduction_db", db(s.gainReductionDb)},
            {"seconds", s.seconds},
            {"realtime_factor", s.seconds > 0.0 ? json(audioSeconds / s.seconds) : json(nullptr)}};
}

// The status tells a reader which other keys to expect: "ok", "error" or "skipped".
json head(const std::string& status) {
    return {{"schema", "veskar-render-summary"}, {"version", kSummaryVersion}, {"status", status}};
}

}  // namespace

json summaryJson(const RenderSummary& s) {
    // 96000 frames at 48000 Hz give 2.0 s; the value serves input, output and every realtime
    // factor.
    const double seconds = s.sampleRate > 0 ? static_cast<double>(s.frames) / s.sampleRate : 0.0;
    json j = head("ok");
    j["input"] = {{"path", s.input},
                  {"format", describeFormat(s.inputFormat)},
                  {"sample_rate", s.sampleRate},
                  {"channels", s.inputChannels},
                  {"frames", s.frames},
                  {"seconds", seconds},
                  {"levels", levels(s.chain.peakInDb, s.chain.rmsInDb, s.chain.loudnessIn)}};
    // The key stays without a sidechain, as null.
    j["sidechain"] = s.sidechain.empty() ? json(nullptr) : json{{"path", s.sidechain}};
    j["output"] = {{"path", s.output},
                   {"format", describeFormat(s.outputFormat)},
                   {"sample_rate", s.sampleRate},
                   {"channels", s.outputChannels},
                   {"frames", s.frames},
                   {"seconds", seconds},
                   {"aligned", s.compensated},
                   {"levels", levels(s.chain.peakOutDb, s.chain.rmsOutDb, s.chain.loudnessOut)}};
    j["block_size"] = s.blockSize;
    // The same flag as "aligned" under "output"; the two must agree.
    j["latency_compensation"] = s.compensated;
    j["channels"] = s.channels;
    // An explicit array, so that a chain without stages is written as [] and not as null. The same
    // goes for the parameters below.
    json stages = json::array();
    for (const StageSummary& st : s.stages) {
        // The measurements come first, then the plug-in's identity and parameters are added to the
        // same object.
        json stage = measured(st, seconds);
        stage["plugin"] = {{"path", st.path},       {"name", st.name},           {"vendor", st.vendor},
                           {"product", st.product}, {"unique_id", st.uniqueId}, {"version", st.version}};
        json parameters = json::array();
        for (const AppliedSetting& a : st.settings) {
            parameters.push_back({{"index", a.index},
                                  {"name", a.name},
                                  {"raw", static_cast<double>(a.raw)},
                                  {"display", a.display},
                                  {"label", a.label},
                                  {"request", a.request}});
        }
        stage["parameters"] = parameters;
        stages.push_back(stage);
    }
    j["stages"] = stages;
    j["chain"] = measured(s.chain, seconds);
    j["clipped_samples"] = s.clippedSamples;
    j["non_finite_samples"] = s.nonFiniteSamples;
    return j;
}

// Unlike the null sidechain of a finished render, an empty output path leaves the "output" key out
// altogether.
json failureJson(const std::string& input, const std::string& output, const CliError& error) {
    json j = head("error");
    j["error"] = {{"exit_code", static_cast<int>(error.code())}, {"message", error.what()}};
    j["input"] = {{"path", input}};
    if (!output.empty()) j["output"] = {{"path", output}};
    return j;
}

// Both paths are written as given, even if empty.
json skippedJson(const std::string& input, const std::string& output) {
    json j = head("skipped");
    j["input"] = {{"path", input}};
    j["output"] = {{"path", output}};
    return j;
}

}  // namespace veskar::cli
