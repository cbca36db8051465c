/*
 * Draws measured curves through PLplot's cairo drivers as a one-page PNG or SVG. drawResponse and
 * drawDynamics derive the axis ranges from the data and drive a Page, which holds the PLplot
 * session: the title comes first because its height sets the top of the panels, then each panel
 * gets its axes, curves and legend, and commit() hands the file over. Axes, curves and legends use
 * the window stored by the latest panel() call. PLplot's state and lastAbort are global to the
 * process, so only one Page may be open at a time.
 */
#include "plot_draw.h"

#include <plplot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "audio_file.h"
#include "cli_error.h"

// Fontconfig, which draws the text, and the loader PLplot finds its drivers with keep caches for
// the life of the process; under LeakSanitizer they are not this program's leaks.
#if defined(__SANITIZE_ADDRESS__)
#define VESKAR_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested because a compiler without __has_feature could not parse this call in the same condition
// as the defined() test.
#define VESKAR_LEAK_CHECKED 1
#endif
#endif
#ifdef VESKAR_LEAK_CHECKED
// The sanitizer runtime finds both hooks by their exact C names. This one keeps its list of
// matched suppressions out of the program's output.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libltdl.so\nleak:libpango\nleak:libcairo.so\nleak:libglib-2.0.so\n";
}
#endif

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;

// Colour map 0 of every picture.
enum Colour : PLINT { kBackground = 0, kInk = 1, kMinorGrid = 2, kMajorGrid = 3, kUnity = 4, kFaint = 5, kFirstSeries = 6 };
// A seventh curve starts again with the first series colour, as the index is taken modulo this
// count.
constexpr int kSeriesColours = 6;
// Rows are indexed by Colour, with the series colours from kFirstSeries on. A colour added to the
// enum needs its row at the same position, or all later colours shift.
constexpr int kPalette[kFirstSeries + kSeriesColours][3] = {
    {255, 255, 255}, {20, 20, 20},   {232, 232, 232}, {196, 196, 196}, {120, 120, 120}, {170, 170, 170},
    {31, 119, 180},  {214, 39, 40},  {44, 160, 44},   {255, 127, 14},  {148, 103, 189}, {140, 86, 75},
};

// Global because PLplot's abort handler receives no user pointer. Empty means no error; Page's
// constructor clears it and commit() reads it.
std::string lastAbort;

// PLplot returns to its caller after this kind of error and drawing goes on, so the message is
// only stored, a later one replacing an earlier one, and commit() turns it into an exception.
extern "C" void onPlotAbort(PLCHAR_VECTOR message) { lastAbort = message != nullptr ? message : "unknown error"; }

/** PLplot takes '#' as the start of an escape sequence. */
std::string escaped(const std::string& text) {
    // "Gain #2" becomes "Gain ##2", which PLplot prints with a single '#'.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '#') out += '#';
    }
    return out;
}

/**
 * One picture being drawn: PLplot writes it into the picture's OutputTarget, which puts it in
 * place (or writes it through into a device or a pipe) when it is complete.
 */
class Page {
public:
    // Opens the PLplot session and measures the page in millimetres for the layout. If it throws,
    // ~Page does not run, so the descriptor is closed by hand and a target of its own goes with
    // own_.
    explicit Page(const Picture& picture) : picture_(picture) {
        if (picture.width < 16 || picture.height < 16 || picture.width > 16384 || picture.height > 16384) {
            throw CliError(kExitUsage, "--size must lie from 16x16 to 16384x16384");
        }
        if (picture.target == nullptr) own_ = std::make_unique<OutputTarget>(picture.path);
        target_ = picture.target != nullptr ? picture.target : own_.get();
        // PLplot closes the file it is given at plend; the target keeps its own descriptor.
        const int fd = ::dup(target_->fd());
        FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (file == nullptr) {
            // Saved first, because close() may overwrite errno. The descriptor needs closing only
            // here: once fdopen succeeds, the FILE owns it.
            const int error = errno;
            if (fd >= 0) ::close(fd);
            throw CliError(kExitOutput, "cannot write '" + picture.path + "': " + std::strerror(error));
        }
        lastAbort.clear();
        plsabort(onPlotAbort);
        // Any format other than "svg" is drawn as PNG. Device, file, page size and colours must
        // all be set before plinit, which starts the driver with them.
        plsdev(picture.format == "svg" ? "svgcairo" : "pngcairo");
        plsfile(file);
        plspage(0.0, 0.0, picture.width, picture.height, 0, 0);
        plscmap0n(kFirstSeries + kSeriesColours);
        for (int i = 0; i < kFirstSeries + kSeriesColours; ++i) plscol0(i, kPalette[i][0], kPalette[i][1], kPalette[i][2]);
        plinit();
        open_ = true;
        pladv(0);
        // Text scales with the picture, as if 900 pixels wide.
        const double scale = std::clamp(std::min(picture.width / 900.0, picture.height / 600.0), 0.5, 3.0);
        // The tighter direction decides the scale: 1800x1200 gives 2, while 300x300 gives 0.33 and
        // is raised to 0.5 to stay legible.
        plschr(0.0, 0.85 * scale);
        // Reads back the default and the scaled character height. plschr takes factors of the
        // default height, so later sizes are written as charScaledMm_ / charMm_.
        plgchr(&charMm_, &charScaledMm_);
        PLFLT x0, x1, y0, y1;
        plgspa(&x0, &x1, &y0, &y1);
        pageWidthMm_ = x1 - x0;
        pageHeightMm_ = y1 - y0;
    }

    // Ends the session before discarding, so PLplot has closed its file by then. After a completed
    // commit() neither step applies; if commit() throws after plend, open_ is already false and
    // plend is not called twice.
    ~Page() {
        if (open_) plend();
        if (!committed_) target_->discard();
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    /** Ends the picture and puts it in place. */
    void commit() {
        // plend flushes and closes PLplot's copy of the descriptor; only then is the size seen
        // through the target's own descriptor final.
        plend();
        open_ = false;
        if (!lastAbort.empty()) throw CliError(kExitFailure, "drawing failed: " + lastAbort);
        struct stat st{};
        if (::fstat(target_->fd(), &st) != 0 || st.st_size == 0) {
            throw CliError(kExitOutput, "cannot write '" + picture_.path + "': nothing was drawn");
        }
        target_->commit();
        // Set last, so that the destructor still discards the target if its commit throws.
        committed_ = true;
    }

    /** The title at the top, a line per stage and a smaller note under them; long lines wrap
     *  at commas. Returns the height it takes, as a fraction of the page. */
    double title(const std::vector<std::string>& lines, const std::string& note) {
        std::vector<std::pair<std::string, double>> rows;  // text and size
        const double size = lines.size() == 1 ? 1.15 : 1.0;
        for (const auto& line : lines) {
            for (const auto& row : wrap(line, size)) rows.emplace_back(row, size);
        }
        if (!note.empty()) rows.emplace_back(note, 0.85);
        // A window from 0 to 1 over the whole page makes the coordinates below fractions of the
        // page.
        plvpor(0.0, 1.0, 0.0, 1.0);
        plwind(0.0, 1.0, 0.0, 1.0);
        plcol0(kInk);
        double y = 1.0;
        for (const auto& [text, size] : rows) {
            // A row is 1.6 character heights. With 4 mm characters at size 1 on a 200 mm page that
            // is 6.4 mm, or 0.032 of the height.
            const double h = 1.6 * size * charScaledMm_ / pageHeightMm_;
            y -= h;
            plschr(0.0, size * charScaledMm_ / charMm_);
            plptex(0.5, y + 0.25 * h, 1.0, 0.0, 0.5, escaped(text).c_str());
            // The character size persists in PLplot, and the axis labels and headings drawn later
            // rely on this normal size.
            plschr(0.0, charScaledMm_ / charMm_);
        }
        return 1.0 - y + 0.02;
    }

    /** Opens a panel: viewport (fractions of the page) and the window of the data. */
    void panel(double x0, double x1, double y0, double y1, double wx0, double wx1, double wy0, double wy1) {
        plvpor(x0, x1, y0, y1);
        plwind(wx0, wx1, wy0, wy1);
        // The axes, curve() and legend() compute positions from this copy of the window, so
        // panel() has to be called before them.
        wx0_ = wx0;
        wx1_ = wx1;
        wy0_ = wy0;
        wy1_ = wy1;
    }

    /** Grid and frame of a linear panel, ticks every xStep and yStep. */
    void linearAxes(double xStep, double yStep, const char* xLabel, const char* yLabel) {
        plwidth(1.0);
        plcol0(kMajorGrid);
        // The grid goes down first in grey, and the frame, ticks and numbers are drawn over it in
        // ink.
        plbox("g", xStep, 0, "g", yStep, 0);
        plcol0(kInk);
        plbox("bcnst", xStep, 0, "bcnstv", yStep, 0);
        labels(xLabel, yLabel);
    }

    /** The same with a logarithmic frequency axis from the window's x (log10 of Hz): lines at
     *  1, 2, 5 times each decade, labelled as audio tools do (20, 50, 100, ... 1k, 2k, 10k, 20k). */
    void frequencyAxes(double yStep, const char* yLabel, bool label) {
        const bool numbers = true;
        plwidth(1.0);
        for (double decade = 1.0; decade <= 100000.0; decade *= 10.0) {
            // Stops at 9, since 10 times a decade is the first line of the next one and would be
            // drawn twice.
            for (int m = 1; m <= 9; ++m) {
                const double f = decade * m;
                const double x = std::log10(f);
                // The tolerance keeps a line that falls on the window's edge, such as 20 Hz, when
                // its logarithm is rounded slightly outside.
                if (x < wx0_ - 1e-9 || x > wx1_ + 1e-9) continue;
                const bool major = m == 1 || m == 2 || m == 5;
                plcol0(major ? kMajorGrid : kMinorGrid);
                pljoin(x, wy0_, x, wy1_);
                if (major && numbers) {
                    char text[16];
                    if (f >= 1000.0) {
                        std::snprintf(text, sizeof text, "%gk", f / 1000.0);
                    } else {
                        std::snprintf(text, sizeof text, "%g", f);
                    }
                    plcol0(kInk);
                    // plmtex wants a fraction of the edge: in a window from 20 Hz to 20 kHz, 200
                    // Hz lies at (2.301 - 1.301) / 3 = 0.333.
                    plmtex("b", 1.5, (x - wx0_) / (wx1_ - wx0_), 0.5, text);
                }
            }
        }
        plcol0(kMajorGrid);
        plbox("", 0, 0, "g", yStep, 0);
        plcol0(kInk);
        plbox("bc", 0, 0, "bcnstv", yStep, 0);
        labels(label ? "frequency (Hz)" : "", yLabel);
    }

    /** A small heading above the current panel. */
    void heading(const std::string& text) {
        plcol0(kInk);
        plmtex("t", 0.8, 0.0, 0.0, escaped(text).c_str());
    }

    /** A curve in the window's coordinates: NaN leaves a gap, −inf sits on the bottom edge. */
    void curve(const std::vector<double>& x, const std::vector<double>& y, PLINT colour, double width,
               bool dashed = false) {
        plcol0(colour);
        plwidth(width);
        if (dashed) {
            // plstyl takes micrometres: dashes of 4 mm with gaps of 2.5 mm.
            const PLINT mark = 4000, space = 2500;
            plstyl(1, &mark, &space);
        }
        std::vector<PLFLT> xs, ys;
        // Draws the run of points collected since the last gap. A single point between two gaps
        // makes no line and is dropped.
        const auto flush = [&] {
            if (xs.size() >= 2) plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
            xs.clear();
            ys.clear();
        };
        for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
            double v = y[i];
            if (std::isnan(v) || std::isnan(x[i])) {
                flush();
                continue;
            }
            // Values outside the window run along its edge: -90 in a window that starts at -72 is
            // drawn at -72. NaN must be sorted out before, as clamp would pass it on.
            v = std::clamp(v, wy0_, wy1_);
            xs.push_back(x[i]);
            ys.push_back(v);
        }
        flush();
        // Back to solid lines, or the dashes would carry over into the next grid and frame.
        if (dashed) plstyl(0, nullptr, nullptr);
        plwidth(1.0);
    }

    /** Legend rows in the top left (or bottom left) corner of the current panel. */
    void legend(const std::vector<std::pair<std::string, PLINT>>& entries, bool bottom = false) {
        // The layout is worked out in millimetres and then converted to window units, so the
        // colour samples are 7 mm long whatever the axes show.
        const double rowHeight = 1.7 * charScaledMm_;
        PLFLT vx0, vx1, vy0, vy1;
        plgvpd(&vx0, &vx1, &vy0, &vy1);
        const double panelHeightMm = (vy1 - vy0) * pageHeightMm_;
        const double panelWidthMm = (vx1 - vx0) * pageWidthMm_;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            // Counted from the top edge, or from the bottom edge when `bottom` is set. There, two
            // entries sit 1.8 and 0.8 rows up, so the first one is still the upper one.
            const double row = bottom ? static_cast<double>(entries.size() - k) - 0.2 : static_cast<double>(k) + 1.0;
            const double yMm = bottom ? row * rowHeight : panelHeightMm - row * rowHeight;
            const double y = wy0_ + (wy1_ - wy0_) * yMm / panelHeightMm;
            const double xa = wx0_ + (wx1_ - wx0_) * 2.0 / panelWidthMm;
            const double xb = wx0_ + (wx1_ - wx0_) * 9.0 / panelWidthMm;
            const double xt = wx0_ + (wx1_ - wx0_) * 10.5 / panelWidthMm;
            plcol0(entries[k].second);
            plwidth(2.5);
            pljoin(xa, y, xb, y);
            plwidth(1.0);
            plcol0(kInk);
            plptex(xt, y, 1.0, 0.0, 0.0, escaped(entries[k].first).c_str());
        }
    }

private:
    // Null or empty text draws nothing, which is how a panel goes without a label.
    void labels(const char* x, const char* y) {
        plcol0(kInk);
        if (x != nullptr && *x != '\0') plmtex("b", 3.0, 0.5, 0.5, x);
        if (y != nullptr && *y != '\0') plmtex("l", 3.6, 0.5, 0.5, y);
    }

    std::vector<std::string> wrap(const std::string& line, double size) const {
        // Glyphs of the sans-serif face average about 0.6 of the character height.
        const auto perLine = static_cast<std::size_t>(std::max(20.0, 0.92 * pageWidthMm_ / (0.7 * size * charScaledMm_)));
        std::vector<std::string> rows;
        std::string rest = line;
        while (rest.size() > perLine) {
            // Breaks at the last comma within the limit, or failing that at the last space. A
            // break at position 0 is refused, as it would leave a row without text.
            std::size_t cut = rest.rfind(", ", perLine);
            if (cut == std::string::npos || cut == 0) cut = rest.rfind(' ', perLine);
            if (cut == std::string::npos || cut == 0) cut = perLine;
            // The comma stays at the end of the row and the space is dropped: "Gain 1, Mix 2" cut
            // at 6 gives "Gain 1," and "Mix 2".
            const bool comma = rest.compare(cut, 2, ", ") == 0;
            rows.push_back(rest.substr(0, cut + (comma ? 1 : 0)));
            rest = rest.substr(std::min(rest.size(), cut + (comma ? 2 : 1)));
        }
        rows.push_back(rest);
        return rows;
    }

    Picture picture_;
    std::unique_ptr<OutputTarget> own_;
    // Not owned: points to the caller's target or to own_, which stays empty when the caller
    // supplies one.
    OutputTarget* target_ = nullptr;
    bool open_ = false;
    bool committed_ = false;
    PLFLT charMm_ = 0.0, charScaledMm_ = 0.0;
    double pageWidthMm_ = 1.0, pageHeightMm_ = 1.0;
    double wx0_ = 0.0, wx1_ = 1.0, wy0_ = 0.0, wy1_ = 1.0;
};

/** The lowest and highest finite values. */
std::pair<double, double> finiteRange(const std::vector<double>& v, double lo, double hi) {
    double a = std::numeric_limits<double>::infinity(), b = -a;
    for (double x : v) {
        if (!std::isfinite(x)) continue;
        a = std::min(a, x);
        b = std::max(b, x);
    }
    // a is still above b only when no value was finite, as in an empty curve; the caller's
    // fallback range is returned then.
    if (a > b) return {lo, hi};
    return {a, b};
}

// The 1e-9 keeps a value that misses a multiple only by rounding error from moving a whole step.
// floorTo(-13, 6) is -18 and ceilTo(13, 6) is 18; the step must be positive.
double floorTo(double v, double step) { return std::floor(v / step + 1e-9) * step; }
double ceilTo(double v, double step) { return std::ceil(v / step - 1e-9) * step; }

std::string channelName(int c) { return std::to_string(c + 1); }

std::string delayText(int64_t latency) {
    return latency > 0 ? ", reported delay of " + std::to_string(latency) + " samples taken out" : "";
}

}  // namespace

std::string pictureFormatOf(const std::string& path) {
    // Only the last extension counts, in any case: "a.b.PNG" is "png". An empty result means the
    // name does not tell, and runPlot then asks for --format.
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".png") return "png";
    if (ext == ".svg") return "svg";
    return {};
}

void drawResponse(const Picture& picture, const std::vector<std::string>& title, const Response& response,
                  int64_t latency) {
    Page page(picture);
    const double top = 1.0 - page.title(title, "") - 0.04;

    // Paths with the same curve share one line and one legend entry.
    struct Line {
        // Points into the response passed to drawResponse, which outlives the list.
        const ResponsePath* path;
        std::string label;
    };
    std::vector<Line> lines;
    for (const auto& p : response.paths) {
        const std::string name = "in " + channelName(p.from) + " \u2192 out " + channelName(p.to);
        bool merged = false;
        for (auto& l : lines) {
            bool same = true;
            for (std::size_t i = 0; i < p.gainDb.size() && same; ++i) {
                // The remainder compares phases around the circle: 179.98 and -179.98 differ by
                // 359.96, which becomes -0.04, so they count as equal. Two gains of −inf give a
                // NaN difference, which fails the test and keeps the curves apart. Both paths need
                // the same number of points.
                same = std::fabs(p.gainDb[i] - l.path->gainDb[i]) < 0.01 &&
                       std::fabs(std::remainder(p.phaseDeg[i] - l.path->phaseDeg[i], 360.0)) < 0.1;
            }
            if (same) {
                l.label += ", " + name;
                merged = true;
                break;
            }
        }
        if (!merged) lines.push_back({&p, name});
    }

    std::vector<double> x;
    for (double f : response.frequencies) x.push_back(std::log10(f));
    const double x0 = x.empty() ? std::log10(20.0) : x.front(), x1 = x.empty() ? std::log10(20000.0) : x.back();

    // The axis covers at least ±12 dB, so a flat curve is not magnified into noise, and each path
    // can only widen it.
    double lo = -12.0, hi = 12.0;
    for (const auto& l : lines) {
        const auto [a, b] = finiteRange(l.path->gainDb, lo, hi);
        lo = std::min(lo, a);
        hi = std::max(hi, b);
    }
    // Leaves at least 1 dB of room and rounds outwards to 6 dB: the default ±12 becomes ±18, a
    // span of 36 with steps of 6. The bottom stops at -60, where curve() holds deeper notches.
    hi = ceilTo(hi + 1.0, 6.0);
    lo = std::max(-60.0, floorTo(lo - 1.0, 6.0));
    const double span = hi - lo;
    const double step = span <= 36.0 ? 6.0 : span <= 72.0 ? 12.0 : 24.0;

    page.panel(0.09, 0.97, 0.40, top, x0, x1, lo, hi);
    page.frequencyAxes(step, "gain (dB)", false);
    page.heading("magnitude");
    std::vector<std::pair<std::string, PLINT>> legend;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const PLINT colour = kFirstSeries + static_cast<PLINT>(k % kSeriesColours);
        page.curve(x, lines[k].path->gainDb, colour, 2.0);
        legend.emplace_back(lines[k].label, colour);
    }
    if (lines.empty()) legend.emplace_back("no input reaches an output", kFaint);
    page.legend(legend);

    // Same left and right edges and the same window as the magnitude above, so a frequency lies at
    // the same place in both panels.
    page.panel(0.09, 0.97, 0.11, 0.31, x0, x1, -180.0, 180.0);
    page.frequencyAxes(90.0, "phase (\u00b0)", true);
    page.heading("phase" + delayText(latency));
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const PLINT colour = kFirstSeries + static_cast<PLINT>(k % kSeriesColours);
        // A wrap from +180° to −180° is a gap, not a vertical line across the panel.
        std::vector<double> phase = lines[k].path->phaseDeg;
        std::vector<double> xs = x;
        for (std::size_t i = 1; i < phase.size(); ++i) {
            // The point before the jump is blanked in a copy: 179 followed by -179 loses the 179,
            // and the line starts again at -179. By then that point has served in its own
            // comparison, so the NaN does not affect the next one.
            if (std::fabs(phase[i] - phase[i - 1]) > 180.0) phase[i - 1] = std::numeric_limits<double>::quiet_NaN();
        }
        page.curve(xs, phase, colour, 1.5);
    }
    page.commit();
}

void drawDynamics(const Picture& picture, const std::vector<std::string>& title, const Transfer& transfer,
                  const OverTime& overTime, int64_t latency) {
    Page page(picture);
    const std::string note = latency > 0 ? "reported delay of " + std::to_string(latency) + " samples taken out" : "";
    const double top = 1.0 - page.title(title, note) - 0.04;

    // The transfer curve, with the unity line.
    const double x0 = transfer.inputDb.empty() ? -90.0 : transfer.inputDb.front();
    const double x1 = transfer.inputDb.empty() ? 0.0 : transfer.inputDb.back();
    const auto [outLo, outHi] = finiteRange(transfer.outputDb, x0, x1);
    const double yLo = std::min(x0, floorTo(outLo, 10.0));
    // Leaves at least 6 dB above the highest input level: inputs up to 0 with outputs up to -6
    // give max(6, 0) = 6.
    const double yHi = std::max(x1 + 6.0, ceilTo(outHi + 1.0, 6.0));
    page.panel(0.08, 0.44, 0.11, top, x0, x1, std::max(yLo, -120.0), yHi);
    page.linearAxes(10.0, 10.0, "input level (dBFS)", "output level (dBFS)");
    char heading[96];
    std::snprintf(heading, sizeof heading, "static transfer curve, %.0f Hz sine", transfer.frequency);
    page.heading(heading);
    // Drawn before the measured curve, which therefore lies on top where the two coincide.
    page.curve({x0, x1}, {x0, x1}, kUnity, 1.0, true);
    page.curve(transfer.inputDb, transfer.outputDb, kFirstSeries, 2.0);
    page.legend({{"output sample peak", kFirstSeries}, {"unity", kUnity}});

    // Levels over time.
    const double t1 = overTime.timeS.empty() ? 1.0 : overTime.timeS.back() + overTime.windowSeconds;
    // t1 is the end of the last window: a last time of 7.99 s with 0.01 s windows gives 8 s and
    // ticks every second.
    const double tStep = t1 <= 10.0 ? 1.0 : t1 <= 30.0 ? 5.0 : 10.0;
    const auto [lvLo, lvHi] = finiteRange(overTime.outputDb, -60.0, 0.0);
    (void)lvLo;
    const double levelTop = std::max(0.0, ceilTo(lvHi + 0.5, 6.0));
    // Halfway between the bottom margin and the title; each panel keeps 0.05 away from it, which
    // leaves room for the lower heading.
    const double split = 0.11 + 0.5 * (top - 0.11);
    page.panel(0.55, 0.97, split + 0.05, top, 0.0, t1, -72.0, levelTop);
    page.linearAxes(tStep, 12.0, "", "level (dBFS)");
    page.heading("levels over time, 10 ms peaks");
    page.curve(overTime.timeS, overTime.inputDb, kFaint, 1.2);
    page.curve(overTime.timeS, overTime.outputDb, kFirstSeries, 1.2);
    page.legend({{"input", kFaint}, {"output", kFirstSeries}}, true);

    // Gain over time.
    const auto [gLo, gHi] = finiteRange(overTime.gainDb, 0.0, 0.0);
    // The range reaches at least from -6 to 3 dB, so the line at 0 stays visible. A lowest gain of
    // -8.2 gives floorTo(-9.2, 3) = -12.
    double lo = floorTo(std::min(-6.0, gLo - 1.0), 3.0), hi = ceilTo(std::max(3.0, gHi + 1.0), 3.0);
    lo = std::max(lo, -60.0);
    const double gStep = hi - lo <= 24.0 ? 3.0 : hi - lo <= 48.0 ? 6.0 : 12.0;
    page.panel(0.55, 0.97, 0.11, split - 0.05, 0.0, t1, lo, hi);
    page.linearAxes(tStep, gStep, "time (s)", "gain (dB)");
    page.heading("gain, output RMS over input RMS");
    page.curve({0.0, t1}, {0.0, 0.0}, kUnity, 1.0, true);
    page.curve(overTime.timeS, overTime.gainDb, kFirstSeries + 1, 1.5);
    // Has to come last: without it the destructor would discard the picture.
    page.commit();
}

}  // namespace veskar::cli
