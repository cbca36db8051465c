/*
 * Draws one-line progress displays on stderr by returning to the start of the line and overwriting
 * it. ProgressBar follows the frames of one render and limits how often it redraws; BatchProgress
 * counts files and redraws on each update. Both estimate the time left from the steady clock since
 * construction and format times with clockText. finish ends the line, and the destructor does so
 * when finish was not reached.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace veskar::cli {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string clockText(double seconds) {
    // Callers pass -1.0 when they have no estimate yet. NaN and infinity must stop here too, as
    // converting them to an integer is undefined.
    if (!std::isfinite(seconds) || seconds < 0.0) return "--:--";
    char text[32];
    // Rounding to tenths before splitting lets the carry run through: 59.96 becomes 600 tenths and
    // prints as 1:00.0.
    const auto tenths = static_cast<long long>(seconds * 10.0 + 0.5);
    const long long s = tenths / 10, h = s / 3600, m = (s / 60) % 60, sec = s % 60;
    if (h > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, sec);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld.%lld", m, sec, tenths % 10);
    }
    return text;
}

// The rate is kept at 1 or more because draw divides by it.
ProgressBar::ProgressBar(bool enabled, int64_t totalFrames, int sampleRate, std::string label)
    : enabled_(enabled), total_(std::max<int64_t>(totalFrames, 0)), sampleRate_(std::max(sampleRate, 1)),
      label_(std::move(label)), start_(std::chrono::steady_clock::now()), lastDraw_(start_) {
    if (enabled_) draw(0, false);
}

ProgressBar::~ProgressBar() {
    // A render that stopped early leaves the bar's line behind, ended.
    if (enabled_ && drawn_) std::fputs("\n", stderr);
}

void ProgressBar::update(int64_t framesDone) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    draw(framesDone, false);
}

void ProgressBar::finish() {
    if (!enabled_) return;
    // Throttled updates may have stopped short of the end, so the total is drawn here whatever was
    // last shown.
    draw(total_, true);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    // Clearing both flags keeps the destructor from adding a second newline and turns later
    // updates into no-ops.
    drawn_ = false;
    enabled_ = false;
}

void ProgressBar::draw(int64_t framesDone, bool last) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double position = static_cast<double>(framesDone) / sampleRate_;
    const double length = static_cast<double>(total_) / sampleRate_;
    const double fraction = total_ > 0 ? std::clamp(static_cast<double>(framesDone) / static_cast<double>(total_), 0.0, 1.0) : 1.0;
    const double speed = elapsed > 0.0 ? position / elapsed : 0.0;
    // At 30 s of 90 s after 3 s of work, speed is 10 and 6 s are left.
    const double left = speed > 0.0 ? std::max(length - position, 0.0) / speed : -1.0;

    int columns = 80;
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;

    char tail[128];
    std::snprintf(tail, sizeof tail, " %3d%%  %s / %s  %.1fx  %s left", static_cast<int>(fraction * 100.0),
                  clockText(position).c_str(), clockText(length).c_str(), speed,
                  last ? "0:00.0" : clockText(left).c_str());
    std::string head = label_.empty() ? std::string() : label_ + " ";
    // One column stays free so that the line does not wrap, since \r returns only to the start of
    // the current row; two go to the brackets. With 80 columns, no label and a 42-character tail,
    // 35 cells remain.
    const int room = columns - 1 - static_cast<int>(head.size()) - static_cast<int>(std::string(tail).size()) - 2;
    const int width = std::clamp(room, 0, 40);
    std::string bar;
    // With fewer than 10 cells both the bar and the label go, leaving the figures alone.
    if (width >= 10) {
        const int full = static_cast<int>(fraction * width);
        bar.reserve(static_cast<std::size_t>(width) + 2);
        bar.push_back('[');
        bar.append(static_cast<std::size_t>(full), '#');
        bar.append(static_cast<std::size_t>(width - full), '-');
        bar.push_back(']');
    } else {
        head.clear();
    }
    // The closing escape erases what a longer previous line left behind.
    std::fprintf(stderr, "\r%s%s%s\033[K", head.c_str(), bar.c_str(), tail);
    std::fflush(stderr);
    drawn_ = true;
}

BatchProgress::BatchProgress(bool enabled, int files)
    : enabled_(enabled), files_(files), start_(std::chrono::steady_clock::now()) {
    if (enabled_) update(0, 0);
}

BatchProgress::~BatchProgress() {
    if (enabled_) std::fputs("\n", stderr);
}

void BatchProgress::update(int done, int failed) {
    done_ = done;
    failed_ = failed;
    if (!enabled_) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Uses the average time per file: 4 of 10 done in 20 s leaves 20 * 6 / 4 = 30 s.
    const double left = done > 0 ? elapsed * (files_ - done) / done : -1.0;
    std::fprintf(stderr, "\r%d/%d files, %d failed  %s elapsed, %s left\033[K", done, files_, failed,
                 clockText(elapsed).c_str(), clockText(left).c_str());
    std::fflush(stderr);
}

void BatchProgress::finish() {
    if (!enabled_) return;
    update(done_, failed_);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    enabled_ = false;
}

}  // namespace veskar::cli
