/*
 * Turns the demo's results into one HTML string and writes it to a file. writeDemoPage opens the
 * output target, has demoPageHtml build the whole text in memory, then writes it out and commits.
 * demoPageHtml goes through the entries in order and joins for each the players, the settings of
 * its stages and the figures of the whole chain; the notes follow the last entry. The helpers
 * escape the plain text they receive and return finished markup, so their results are appended as
 * they are and must not be escaped a second time.
 */
#include "demo_page.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "audio_file.h"
#include "cli_error.h"

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;

// Replaces character by character in a single pass, so the ampersands it inserts are not escaped
// again. Single quotes pass through unchanged, which is why attributes built from the result must
// stand in double quotes.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

/** A figure with its unit, or a dash where there is none (silence, too short to measure). */
std::string figure(double v, const char* unit, int decimals = 1) {
    if (!std::isfinite(v)) return "&ndash;";
    char text[48];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, v, unit);
    std::string s = text;
    // The result is markup from here on: -1 with two decimals and dBFS becomes a minus entity
    // followed by "1.00 dBFS". Passing it through escaped would show the entity's letters on the
    // page.
    if (s[0] == '-') s = "&minus;" + s.substr(1);
    return s;
}

// The file name serves as link target, link text and audio source, so a browser that cannot play
// the file still offers the link.
std::string player(const std::string& caption, const std::string& file) {
    return "<figure class=\"player\"><figcaption>" + escaped(caption) + " <a href=\"" + escaped(file) + "\">" +
           escaped(file) + "</a></figcaption><audio controls preload=\"metadata\" src=\"" + escaped(file) +
           "\"></audio></figure>\n";
}

std::string figuresTable(const StageSummary& chain) {
    // Puts both figures in unescaped because figure returns entities; `what` must therefore be
    // plain text without special characters, as the literals below are.
    const auto row = [](const char* what, const std::string& in, const std::string& out) {
        return "<tr><th scope=\"row\">" + std::string(what) + "</th><td>" + in + "</td><td>" + out + "</td></tr>\n";
    };
    std::string t = "<table class=\"figures\">\n<thead><tr><th></th><th scope=\"col\">input</th><th scope=\"col\">output</th></tr></thead>\n<tbody>\n";
    t += row("sample peak", figure(chain.peakInDb, "dBFS", 2), figure(chain.peakOutDb, "dBFS", 2));
    t += row("RMS", figure(chain.rmsInDb, "dBFS", 2), figure(chain.rmsOutDb, "dBFS", 2));
    // The three loudness rows appear together or not at all: with only one side measured there
    // would be nothing to compare.
    if (chain.loudnessIn && chain.loudnessOut) {
        t += row("true peak", figure(chain.loudnessIn->truePeakDb, "dBTP", 2), figure(chain.loudnessOut->truePeakDb, "dBTP", 2));
        t += row("integrated loudness", figure(chain.loudnessIn->integratedLufs, "LUFS"),
                 figure(chain.loudnessOut->integratedLufs, "LUFS"));
        t += row("loudness range", figure(chain.loudnessIn->rangeLu, "LU"), figure(chain.loudnessOut->rangeLu, "LU"));
    }
    t += "</tbody>\n</table>\n";
    // Reductions below 0.05 dB, negative ones included, are set to 0.0, so that a tiny negative
    // such as -0.02 does not print as minus 0.0. Without a value the text says why there is no
    // figure.
    t += "<p class=\"more\">largest gain reduction: " +
         (chain.gainReductionDb ? figure(*chain.gainReductionDb < 0.05 ? 0.0 : *chain.gainReductionDb, "dB")
                                : std::string("not a gain (the output is not the input times a gain)")) +
         "; reported delay: " + std::to_string(chain.latency) + " samples, compensated</p>\n";
    return t;
}

std::string settingsTable(const RenderSummary& s) {
    std::string t = "<table class=\"settings\">\n<thead><tr><th scope=\"col\">plug-in</th><th scope=\"col\">parameter</th>"
                    "<th scope=\"col\">shows</th><th scope=\"col\">raw</th></tr></thead>\n<tbody>\n";
    for (const auto& st : s.stages) {
        // A stage without listed settings still gets a row, so the table names the whole chain.
        if (st.settings.empty()) {
            t += "<tr><td>" + escaped(st.name) + "</td><td colspan=\"3\">default settings</td></tr>\n";
            continue;
        }
        // Only the first row of a stage carries its name; the empty cells below it belong to the
        // same plug-in.
        bool first = true;
        for (const auto& p : st.settings) {
            char raw[32];
            std::snprintf(raw, sizeof raw, "%.6g", static_cast<double>(p.raw));
            t += "<tr><td>" + (first ? escaped(st.name) : std::string()) + "</td><td>" + escaped(p.name) + "</td><td>" +
                 escaped(p.display + (p.label.empty() ? "" : " " + p.label)) + "</td><td>" + raw + "</td></tr>\n";
            first = false;
        }
    }
    return t + "</tbody>\n</table>\n";
}

// Goes into the style element unescaped. The selectors rely on the class names written by the
// functions here, so a class must be renamed in both places.
constexpr const char* kStyle = R"(
body { font-family: "DejaVu Sans", sans-serif; max-width: 62rem; margin: 2rem auto; padding: 0 1rem;
       color: #1a1a1a; background: #fff; line-height: 1.45; }
h1 { font-size: 1.6rem; margin-bottom: 0.2rem; }
h2 { font-size: 1.2rem; margin: 0 0 0.3rem; }
section { border-top: 1px solid #ccc; padding: 1.2rem 0; }
.shows { margin: 0 0 0.8rem; }
.players { display: flex; flex-wrap: wrap; gap: 0.5rem 1.5rem; }
figure.player { margin: 0; }
figcaption { font-size: 0.85rem; color: #555; }
audio { width: 19rem; }
.tables { display: flex; flex-wrap: wrap; gap: 1rem 2rem; align-items: flex-start; margin: 0.8rem 0; }
table { border-collapse: collapse; font-size: 0.9rem; }
th, td { text-align: left; padding: 0.15rem 0.6rem; border-bottom: 1px solid #e4e4e4; }
.figures td { text-align: right; font-variant-numeric: tabular-nums; }
.more { font-size: 0.85rem; color: #555; margin: 0.3rem 0; }
img { max-width: 100%; height: auto; border: 1px solid #e4e4e4; }
.notes { color: #8a4b00; }
)";

}  // namespace

std::string demoPageHtml(const DemoPage& page) {
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Veskar demo: hear and see what each plug-in does</title>\n<style>" +
         std::string(kStyle) + "</style>\n</head>\n<body>\n";
    h += "<h1>Veskar demo</h1>\n<p>" + escaped(page.description) +
         " Each section below plays the input and what a plug-in made of it, lists the settings as the "
         "plug-in displays them and the figures veskar measured, and shows a picture measured through the "
         "plug-in's VST 2 interface: the frequency response of the linear ones, the transfer curve and the "
         "gain over time of the dynamics ones. Every file lies in this folder.</p>\n";
    h += "<section id=\"input\">\n<h2>The input</h2>\n<div class=\"players\">\n" + player("input", page.input) +
         "</div>\n</section>\n";
    for (const auto& e : page.entries) {
        // The stem serves as the section's anchor: "mix.wav" gives "mix". Anchors are unique only
        // if the stems differ from one another and from "input", which the first section uses.
        const std::string id = fs::path(e.file).stem().string();
        h += "<section id=\"" + escaped(id) + "\">\n<h2>" + escaped(e.file) + " &mdash; " + escaped(e.chain) + "</h2>\n";
        h += "<p class=\"shows\">" + escaped(e.shows) + "</p>\n<div class=\"players\">\n";
        h += player("input", page.input) + player("output", e.file);
        if (!e.sidechain.empty()) h += player("side-chain", e.sidechain);
        h += "</div>\n<div class=\"tables\">\n" + settingsTable(e.summary) + "<div>\n" + figuresTable(e.summary.chain) +
             "</div>\n</div>\n";
        if (!e.picture.empty()) {
            // Width and height let the browser reserve the space before the picture loads; the
            // style's max-width and automatic height still shrink it in proportion on narrow
            // screens.
            h += "<img src=\"" + escaped(e.picture) + "\" width=\"" + std::to_string(e.pictureWidth) + "\" height=\"" +
                 std::to_string(e.pictureHeight) + "\" alt=\"what " + escaped(e.chain) + " does, as measured\">\n";
        }
        h += "</section>\n";
    }
    if (!page.notes.empty()) {
        h += "<section class=\"notes\">\n<h2>Left out</h2>\n<ul>\n";
        for (const auto& n : page.notes) h += "<li>" + escaped(n) + "</li>\n";
        h += "</ul>\n</section>\n";
    }
    h += "<footer class=\"more\">Levels in dBFS (20 log10); loudness and true peak as the loudness standard measures "
         "them; the largest gain reduction where the output is the input times a gain.</footer>\n</body>\n</html>\n";
    return h;
}

void writeDemoPage(const DemoPage& page, const std::string& path) {
    // The page is written as every output of veskar is: complete or not at all.
    OutputTarget target(path);
    const std::string html = demoPageHtml(page);
    // A write may take fewer bytes than offered, so `at` advances by what was accepted: if 4096 of
    // 10000 bytes go out, the next call starts at offset 4096.
    for (std::size_t at = 0; at < html.size();) {
        const ssize_t wrote = ::write(target.fd(), html.data() + at, html.size() - at);
        // A signal arrived before anything was written; `at` is unchanged, so the same bytes are
        // offered again.
        if (wrote < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, since retrying it could loop forever; EIO supplies the
        // message when errno holds nothing. The exception leaves the function before the commit.
        if (wrote <= 0) throw CliError(kExitOutput, "cannot write '" + path + "': " + std::strerror(errno != 0 ? errno : EIO));
        at += static_cast<std::size_t>(wrote);
    }
    // Must come after the loop, when the last byte has been accepted.
    target.commit();
}

}  // namespace veskar::cli
