// The progress bar of a render: position, speed as a multiple of real time, time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace veskar::cli {

/** True when stderr is a terminal, the one place a progress bar belongs. */
bool stderrIsTerminal();

/** A one-line bar on stderr, redrawn at most ten times a second; does nothing when disabled. */
class ProgressBar {
public:
    ProgressBar(bool enabled, int64_t totalFrames, int sampleRate, std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(int64_t framesDone);
    /** Draws the final state and ends the line. */
    void finish();

private:
    void draw(int64_t framesDone, bool last);

    bool enabled_;
    bool drawn_ = false;
    int64_t total_;
    int sampleRate_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

/** One line on stderr for a batch of files: how many are done, how many failed, time left. */
class BatchProgress {
public:
    BatchProgress(bool enabled, int files);
    ~BatchProgress();
    BatchProgress(const BatchProgress&) = delete;
    BatchProgress& operator=(const BatchProgress&) = delete;

    void update(int done, int failed);
    void finish();

private:
    bool enabled_;
    int files_;
    int done_ = 0, failed_ = 0;
    std::chrono::steady_clock::time_point start_;
};

/** A time in seconds as M:SS.s (H:MM:SS from an hour on). */
std::string clockText(double seconds);

}  // namespace veskar::cli
