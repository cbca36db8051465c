/*
 * Turns finished render results into fixed-width text tables on an output stream. Both printers
 * first find the width of the name column, then hand that width to a header function and to a row
 * function whose format strings have matching columns. Numbers pass through small formatters that
 * print "-" where there is nothing to show, so a missing figure still fills its column. Nothing is
 * kept between calls: the records, the width and the stream all come in as arguments.
 */
#include "summary.h"

#include <cmath>
#include <cstdio>

#include "audio_file.h"
#include "progress.h"

namespace veskar::cli {
namespace {

// Anything below 0.05 dB prints as "0.0 dB". That covers tiny negative values too: -0.01 would
// otherwise round to "-0.0".
std::string gainText(const std::optional<double>& db) {
    if (!db) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dB", *db < 0.05 ? 0.0 : *db);
    return text;
}

// The field widths must stay in step with header(), or the titles drift off their figures. A name
// longer than nameWidth is not cut but pushes the rest to the right, and a line beyond 255
// characters is cut by snprintf. The temporary strings behind each c_str() live until the call
// returns.
std::string row(const std::string& name, int nameWidth, const StageSummary& s, double audioSeconds) {
    char text[256];
    std::snprintf(text, sizeof text, "  %-*s %8lld %8s %8s %8s %8s %8s %8s", nameWidth, name.c_str(),
                  static_cast<long long>(s.latency), levelText(s.peakInDb).c_str(), levelText(s.rmsInDb).c_str(),
                  levelText(s.peakOutDb).c_str(), levelText(s.rmsOutDb).c_str(), gainText(s.gainReductionDb).c_str(),
                  speedText(audioSeconds, s.seconds).c_str());
    return text;
}

std::string header(const std::string& first, int nameWidth) {
    char text[256];
    std::snprintf(text, sizeof text, "  %-*s %8s %8s %8s %8s %8s %8s %8s", nameWidth, first.c_str(), "latency",
                  "peak in", "RMS in", "peak out", "RMS out", "max GR", "speed");
    return text;
}

// The pointer to member picks the figure, so one function serves integrated loudness, range and
// true peak, before and after the chain.
std::string figureText(const std::optional<LoudnessFigures>& f, double LoudnessFigures::*which) {
    if (!f) return "-";
    const double v = (*f).*which;
    // NaN is caught here because levelText has no case for it; minus infinity goes through and
    // prints as "-inf".
    if (std::isnan(v)) return "-";
    return levelText(v);
}

// Three figures of the input, then the same three of the output; loudnessHeader() names them in
// this order.
std::string loudnessRow(const std::string& name, int nameWidth, const StageSummary& s) {
    char text[256];
    std::snprintf(text, sizeof text, "  %-*s %8s %8s %8s %8s %8s %8s", nameWidth, name.c_str(),
                  figureText(s.loudnessIn, &LoudnessFigures::integratedLufs).c_str(),
                  figureText(s.loudnessIn, &LoudnessFigures::rangeLu).c_str(),
                  figureText(s.loudnessIn, &LoudnessFigures::truePeakDb).c_str(),
                  figureText(s.loudnessOut, &LoudnessFigures::integratedLufs).c_str(),
                  figureText(s.loudnessOut, &LoudnessFigures::rangeLu).c_str(),
                  figureText(s.loudnessOut, &LoudnessFigures::truePeakDb).c_str());
    return text;
}

std::string loudnessHeader(const std::string& first, int nameWidth) {
    char text[256];
    std::snprintf(text, sizeof text, "  %-*s %8s %8s %8s %8s %8s %8s", nameWidth, first.c_str(), "LUFS in", "LRA in",
                  "dBTP in", "LUFS out", "LRA out", "dBTP out");
    return text;
}

std::string channelsText(int n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); }

}  // namespace

// %g drops trailing zeros, so 0.5 prints as "0.5", and six digits hide the noise of widening a
// float: 0.1f prints as "0.1".
std::string rawText(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
    return text;
}

// The brackets appear only if the display or the label holds text; with neither, the result ends
// after the raw value.
std::string settingText(const AppliedSetting& s) {
    std::string shown = s.display;
    if (!s.label.empty()) shown += " " + s.label;
    return s.name + " = " + rawText(s.raw) + (shown.empty() ? "" : " (" + shown + ")");
}

// Minus infinity is the level of pure silence, the logarithm of zero, and gets its own text so it
// doesn't depend on the C library's spelling.
std::string levelText(double db) {
    if (std::isinf(db) && db < 0) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", db);
    return text;
}

// A time of zero or less gives "-" and avoids the division. 30 s of audio in 0.8 s gives "37.5x",
// and 256 s in 0.5 s gives "512x". The limit is tested before rounding, so 99.97 prints as
// "100.0x".
std::string speedText(double audioSeconds, double seconds) {
    if (seconds <= 0.0) return "-";
    const double x = audioSeconds / seconds;
    char text[32];
    std::snprintf(text, sizeof text, x >= 100.0 ? "%.0fx" : "%.1fx", x);
    return text;
}

void printRenderSummary(const RenderSummary& s, std::ostream& out) {
    // Without a positive sample rate the duration is taken as 0, which avoids dividing by zero.
    const double seconds = s.sampleRate > 0 ? static_cast<double>(s.frames) / s.sampleRate : 0.0;
    out << "input   " << s.input << ": " << describeFormat(s.inputFormat) << ", " << s.sampleRate << " Hz, "
        << channelsText(s.inputChannels) << ", " << clockText(seconds) << " (" << s.frames << " frames)\n";
    if (!s.sidechain.empty()) out << "side    " << s.sidechain << "\n";
    out << "output  " << s.output << ": " << describeFormat(s.outputFormat) << ", " << s.sampleRate << " Hz, "
        << channelsText(s.outputChannels) << ", "
        << (s.compensated ? "aligned with the input" : "raw stream, not aligned") << "\n\n";

    // 7 fits the title "plug-in"; the 3 added to each name is room for a prefix such as "1. ", so
    // "Limiter" asks for 10.
    int width = 7;
    for (const auto& st : s.stages) width = std::max(width, static_cast<int>(st.name.size()) + 3);
    out << header("plug-in", width) << "\n";
    for (std::size_t k = 0; k < s.stages.size(); ++k) {
        const StageSummary& st = s.stages[k];
        out << row(std::to_string(k + 1) + ". " + st.name, width, st, seconds) << "\n";
        for (const auto& setting : st.settings) out << "       " << settingText(setting) << "\n";
    }
    out << row("chain", width, s.chain, seconds) << "\n\n";
    // The chain's output loudness decides for the whole table; a stage without figures of its own
    // still gets a row, filled with "-".
    if (s.chain.loudnessOut) {
        out << loudnessHeader("loudness", width) << "\n";
        for (std::size_t k = 0; k < s.stages.size(); ++k) {
            out << loudnessRow(std::to_string(k + 1) + ". " + s.stages[k].name, width, s.stages[k]) << "\n";
        }
        // With a single stage, that stage's row already stands for the chain.
        if (s.stages.size() > 1) out << loudnessRow("chain", width, s.chain) << "\n";
        out << "\n";
    }
    out << "Levels in dBFS (20 log10); max GR: the largest gain reduction, where the output is the input times a\n"
           "gain; speed: multiple of real time (the chain's includes reading and writing the files).\n";
    // Same test as for the loudness table, so the legend appears only together with it.
    if (s.chain.loudnessOut) {
        out << "Loudness: integrated (LUFS) and loudness range (LRA, LU) as broadcasters measure them; true peak\n"
               "(dBTP) between the samples, four times oversampled. '-': too short or silent to measure.\n";
    }
    if (s.clippedSamples > 0) {
        out << "note: " << s.clippedSamples << " samples beyond full scale were clipped in the "
            << describeFormat(s.outputFormat) << " output\n";
    }
    if (s.nonFiniteSamples > 0) {
        out << "warning: the chain produced " << s.nonFiniteSamples << " samples that are not numbers; they were written as 0\n";
    }
}

void printDemoTable(const std::vector<DemoRow>& rows, std::ostream& out) {
    // 4 fits the title "file"; names carry no number here, so nothing is added to their length.
    int width = 4;
    for (const auto& r : rows) width = std::max(width, static_cast<int>(r.file.size()));
    out << header("file", width) << "\n";
    for (const auto& r : rows) {
        out << row(r.file, width, r.chain, r.audioSeconds) << "\n";
        // A row starts with two spaces and the name column, so width + 4 puts these lines two
        // columns past the names: a width of 10 gives 14 spaces.
        const std::string indent(static_cast<std::size_t>(width) + 4, ' ');
        out << indent << r.what << "\n";
        // Both sides are needed, since the line shows each figure as before -> after.
        if (r.chain.loudnessIn && r.chain.loudnessOut) {
            out << indent << "  loudness " << figureText(r.chain.loudnessIn, &LoudnessFigures::integratedLufs) << " -> "
                << figureText(r.chain.loudnessOut, &LoudnessFigures::integratedLufs) << " LUFS, true peak "
                << figureText(r.chain.loudnessIn, &LoudnessFigures::truePeakDb) << " -> "
                << figureText(r.chain.loudnessOut, &LoudnessFigures::truePeakDb) << " dBTP\n";
        }
        for (const auto& d : r.details) out << indent << "  " << d << "\n";
    }
}

}  // namespace veskar::cli
