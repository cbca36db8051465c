// Morvaine's DSP pieces in C++: the window maximum against its rescan, the inlined maths
// against the library, the block-split path against the per-frame reference, and the buffer
// store's publication and failure rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "../../plugins/morvaine/buffer_store.h"
#include "../../plugins/morvaine/engine.h"
#include "../../plugins/morvaine/window_max.h"
#include "harness.h"
#include "published.h"

namespace {

using namespace veskar::morvaine;
using veskar::expGuarded;
using veskar::logGuarded;
using veskar::sinGuarded;

// ---------------------------------------------------------------------------------------------
// Window maximum

/** Drives a window-maximum class as the look-ahead does: a ring of n slots, one level per frame;
 *  restart() zeroes the window with a new length (0 or 1: no look-ahead, the level passes and
 *  the hold rests), suspend() also drops the hold counter. run() takes several frames at once,
 *  as a chunk does (BlockMax::pushRun; frame by frame for classes without it). */
template <class Held>
struct Window {
    std::vector<float> levels;
    std::vector<uint32_t> suffix;
    std::vector<float> scratchStore;
    float* scratch;
    uint32_t n = 0;
    uint32_t w = 0;
    Held held;

    explicit Window(uint32_t capacity)
        : levels(capacity), suffix(capacity), scratchStore(4 * window_pass::kScratch + 16),
          scratch(scratchStore.data() + (16 - reinterpret_cast<uintptr_t>(scratchStore.data()) / 4 % 16) % 16) {}

    void restart(uint32_t length) {
        n = length;
        std::fill(levels.begin(), levels.begin() + n, 0.0f);
        w = 0;
        held.restart(suffix.data(), n);
    }
    void suspend() {
        held.holdCounter = 0;
        restart(n);
    }
    float push(float level) {
        if (n <= 1) return level;
        levels[w] = level;
        const uint32_t wn = w + 1 == n ? 0 : w + 1;
        const float out = held.push(levels.data(), suffix.data(), n, w, wn);
        w = wn;
        return out;
    }
    void run(const float* in, float* out, std::size_t count) {
        if constexpr (requires { held.pushRun(in, out, 1, levels.data(), suffix.data(), n, w, scratch); }) {
            if (n > 1) {
                w = held.pushRun(in, out, static_cast<int32_t>(count), levels.data(), suffix.data(), n, w, scratch);
                return;
            }
        }
        for (std::size_t i = 0; i < count; ++i) out[i] = push(in[i]);
    }
};

/** Frames per call of run(): one frame goes through push(), more through run(). The table mixes
 *  runs shorter and longer than the windows, runs across the ring's end, and lone frames between
 *  them (the serial state rebuilt after a run). */
const std::vector<std::size_t> kRuns = {1, 64, 64, 3, 256, 37, 1, 1, 100, 32, 31, 33, 2, 255, 16, 17, 200, 1, 512, 65};

/** Runs both classes over one level sequence in runs of the given sizes (cycled; empty: frame by
 *  frame) with the given restarts (frame, new length) and suspends, which fall between runs (a
 *  run stops short of the next one), and, where cleared, heldMax set to zero whenever it is not
 *  finite after a run (as endBlock does). Compares the held maximum of every frame and the hold
 *  counter after every run. Returns the levels the window passed on. */
std::vector<float> compareWindows(const std::vector<float>& levels, uint32_t n,
                                  const std::vector<std::pair<std::size_t, uint32_t>>& restarts = {},
                                  const std::vector<std::size_t>& suspends = {},
                                  const std::vector<std::size_t>& runs = {}, bool cleared = false) {
    const uint32_t capacity = 4096;
    Window<RescanMax> a(capacity);
    Window<BlockMax> b(capacity);
    a.restart(n);
    b.restart(n);
    std::vector<float> passed(levels.size()), other(levels.size());
    std::size_t r = 0, s = 0, k = 0;
    for (std::size_t i = 0; i < levels.size();) {
        for (; r < restarts.size() && restarts[r].first == i; ++r) {
            a.restart(restarts[r].second);
            b.restart(restarts[r].second);
        }
        if (s < suspends.size() && suspends[s] == i) {
            a.suspend();
            b.suspend();
            ++s;
        }
        std::size_t count = runs.empty() ? 1 : runs[k++ % runs.size()];
        count = std::min(count, levels.size() - i);
        if (r < restarts.size()) count = std::min(count, restarts[r].first - i);
        if (s < suspends.size()) count = std::min(count, suspends[s] - i);
        for (std::size_t j = 0; j < count; ++j) passed[i + j] = a.push(levels[i + j]);
        if (count == 1) {
            other[i] = b.push(levels[i]);
        } else {
            b.run(levels.data() + i, other.data() + i, count);
        }
        for (std::size_t j = i; j < i + count; ++j) {
            const auto bits = std::bit_cast<uint32_t>(passed[j]), otherBits = std::bit_cast<uint32_t>(other[j]);
            EXPECT_EQ(bits, otherBits) << "frame " << j << " of " << levels.size() << ", n " << a.n << ", run of " << count;
            if (bits != otherBits) return {};
        }
        const auto held = std::bit_cast<uint32_t>(a.held.heldMax), otherHeld = std::bit_cast<uint32_t>(b.held.heldMax);
        EXPECT_EQ(a.held.holdCounter, b.held.holdCounter) << "after frame " << i + count - 1 << ", n " << a.n;
        EXPECT_EQ(held, otherHeld) << "after frame " << i + count - 1 << ", n " << a.n;
        if (a.held.holdCounter != b.held.holdCounter || held != otherHeld) return {};
        // The ring holds the last n levels whichever way the frames went.
        for (uint32_t slot = 0; slot < a.n; ++slot) {
            const auto level = std::bit_cast<uint32_t>(a.levels[slot]), otherLevel = std::bit_cast<uint32_t>(b.levels[slot]);
            EXPECT_EQ(level, otherLevel) << "slot " << slot << " after frame " << i + count - 1 << ", n " << a.n;
            if (level != otherLevel) return {};
        }
        if (cleared && !std::isfinite(a.held.heldMax)) a.held.heldMax = b.held.heldMax = 0.0f;
        i += count;
    }
    return passed;
}

TEST(MorvaineWindowMax, BlockMaximumHoldsWhatTheRescanHolds) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    auto sequence = [&](std::size_t count, auto&& f) {
        std::vector<float> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = f(i);
        return v;
    };
    // Frame by frame, and in runs: the runs take the pass over many frames where the window is
    // from 16 frames up to the run's length, and the hold elsewhere.
    const std::vector<std::vector<std::size_t>> runTables = {{}, kRuns, {64}, {256}, {37, 300}};
    for (uint32_t n : {2u, 3u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 44u, 64u, 65u, 100u, 255u, 256u, 257u, 441u, 1000u}) {
        for (const auto& runs : runTables) {
            SCOPED_TRACE("n " + std::to_string(n) + ", runs of " + (runs.empty() ? "1" : std::to_string(runs[0]) + " ..."));
            // Random, and random over a few values (ties everywhere).
            compareWindows(sequence(20000, [&](std::size_t) { return uniform(rng); }), n, {}, {}, runs);
            compareWindows(sequence(20000, [&](std::size_t) { return std::floor(uniform(rng) * 4.0f) / 4.0f; }), n, {}, {}, runs);
            // Steadily falling levels: a rescan on every frame.
            compareWindows(sequence(20000, [](std::size_t i) { return 1.0f - static_cast<float>(i % 5000) / 5000.0f; }), n, {},
                           {}, runs);
            // Rising, constant, and a falling staircase whose steps tie across the wrap.
            compareWindows(sequence(8000, [](std::size_t i) { return static_cast<float>(i); }), n, {}, {}, runs);
            compareWindows(sequence(8000, [](std::size_t) { return 0.5f; }), n, {}, {}, runs);
            compareWindows(sequence(20000, [n](std::size_t i) { return static_cast<float>(100 - (i / (n / 2 + 1)) % 100); }),
                           n, {}, {}, runs);
            // Peaks that repeat at exactly the window length, and silence with rare impulses.
            compareWindows(sequence(20000, [n](std::size_t i) { return i % n == 0 ? 1.0f : 0.25f; }), n, {}, {}, runs);
            compareWindows(sequence(20000, [n](std::size_t i) { return i % (3 * n + 1) == 7 ? 1.0f : 0.0f; }), n, {}, {}, runs);
            // Falling ramps one window long, from equal peaks: the rescans tie between old and new.
            compareWindows(sequence(20000, [n](std::size_t i) { return static_cast<float>(n - i % n) / static_cast<float>(n); }),
                           n, {}, {}, runs);
        }
    }
}

TEST(MorvaineWindowMax, BlockMaximumFollowsTheRescanThroughSetUpsAndSuspends) {
    // A set-up zeroes the window and may change its length while heldMax and the hold counter
    // stay as they were; suspend also drops the counter. Lengths the runs take and do not take
    // follow each other, so that a run starts with a countdown left by a longer window.
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> levels(60000);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i] = (i / 3000) % 2 == 0 ? uniform(rng) : 1.0f - static_cast<float>(i % 3000) / 3000.0f;
    }
    const std::vector<std::pair<std::size_t, uint32_t>> restarts = {
        {1000, 50}, {1003, 2000}, {9000, 7}, {20000, 4000}, {30001, 2}, {40000, 999},
        {41000, 44}, {41500, 300}, {41700, 44}, {42000, 16}, {43000, 1000}, {43010, 44}, {50000, 0}, {50100, 44}};
    for (const auto& runs : std::vector<std::vector<std::size_t>>{{}, kRuns, {64}, {256}}) {
        SCOPED_TRACE(runs.empty() ? "frame by frame" : "runs of " + std::to_string(runs[0]) + " ...");
        compareWindows(levels, 300, restarts, {5000, 5001, 25000, 41800, 45000, 50150}, runs);
    }
}

TEST(MorvaineWindowMax, ALevelRestingWhereItIsHeldKeepsEveryFrameAsTheRescanDoes) {
    // Runs of levels equal to heldMax skip the maximum: every frame is fresh. (The detector
    // clamps every level to +0 or more, which the pass over many frames relies on.) Silence and
    // steady levels that start while a higher level is still held, that end within a run, that hold a
    // lone NaN or a level below the smallest normal float, set-ups and suspends between silent
    // runs, an infinite level cleared (as endBlock does) while the ring still holds levels above
    // zero, and window lengths the pass takes and does not take, in runs of changing length.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> levels(40000);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::size_t k = i % 4000;
        levels[i] = k < 300        ? uniform(rng)
                    : k < 2000     ? 0.0f
                    : k == 2500    ? NAN
                    : k == 2600    ? 0.75f
                    : k == 2601    ? INFINITY
                    : k == 3000    ? 1e-40f
                    : k == 3001    ? 0.5f
                    : k >= 3500    ? (i % 3 == 0 ? 0.25f : 0.0f)
                    : k >= 3300    ? 1e-40f
                    : k >= 3100    ? 0.375f
                                   : 0.0f;
    }
    const std::vector<std::pair<std::size_t, uint32_t>> restarts = {{1200, 44}, {5100, 16}, {9050, 300}, {13000, 44}};
    const std::vector<std::size_t> suspends = {1500, 6000, 13300};
    for (uint32_t n : {2u, 16u, 44u, 100u}) {
        for (const auto& runs : std::vector<std::vector<std::size_t>>{{}, kRuns, {64}, {256}, {7, 64, 300}}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", runs of " + (runs.empty() ? "1" : std::to_string(runs[0]) + " ..."));
            const std::vector<float> passed = compareWindows(levels, n, restarts, suspends, runs, true);
            ASSERT_EQ(passed.size(), levels.size());
        }
    }
}

TEST(MorvaineWindowMax, BlockMaximumFollowsTheRescanWhenAnInfiniteLevelIsCleared) {
    // An infinite level is held and then cleared to zero between runs, as endBlock does, while
    // the window still holds it or finite levels above zero: heldMax then lies below the window
    // for a while, which the pass over many frames does not take.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (uint32_t n : {16u, 44u, 100u}) {
        std::vector<float> levels(20000);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            levels[i] = i % 777 == 5 ? INFINITY : i % 777 == 6 ? 3.0f : uniform(rng);
        }
        for (const auto& runs : std::vector<std::vector<std::size_t>>{kRuns, {64}, {7, 64}}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", runs of " + std::to_string(runs[0]) + " ...");
            const std::vector<float> passed = compareWindows(levels, n, {}, {}, runs, true);
            ASSERT_EQ(passed.size(), levels.size());
        }
    }
}

TEST(MorvaineWindowMax, RunsHoldWhatSingleFramesHoldWhenLevelsAreNotFinite) {
    // Host values far outside 0..1 can make levels that are NaN or infinite; the window then
    // holds what the state machine makes of them, bit for bit, whether the frames come one by one
    // or in runs.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> levels(20000);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::size_t k = i % 1500;
        levels[i] = k == 100 ? NAN : k == 101 ? -NAN : k == 700 ? INFINITY : k >= 1000 && k < 1003 ? NAN : uniform(rng);
    }
    for (uint32_t n : {16u, 44u, 200u}) {
        for (const auto& runs : std::vector<std::vector<std::size_t>>{kRuns, {64}, {256}}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", runs of " + std::to_string(runs[0]) + " ...");
            Window<BlockMax> a(4096), b(4096);
            a.restart(n);
            b.restart(n);
            std::vector<float> one(levels.size()), many(levels.size());
            for (std::size_t i = 0, k = 0; i < levels.size(); ++k) {
                const std::size_t count = std::min(runs[k % runs.size()], levels.size() - i);
                for (std::size_t j = i; j < i + count; ++j) one[j] = a.push(levels[j]);
                b.run(levels.data() + i, many.data() + i, count);
                for (std::size_t j = i; j < i + count; ++j) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(one[j]), std::bit_cast<uint32_t>(many[j])) << "frame " << j;
                }
                ASSERT_EQ(std::bit_cast<uint32_t>(a.held.heldMax), std::bit_cast<uint32_t>(b.held.heldMax)) << "frame " << i;
                ASSERT_EQ(a.held.holdCounter, b.held.holdCounter) << "frame " << i;
                if (!std::isfinite(a.held.heldMax)) a.held.heldMax = b.held.heldMax = 0.0f;  // as endBlock does
                i += count;
            }
        }
    }
}

TEST(MorvaineWindowMax, ASetUpKeepsTheCountdownOfALevelFoundByARescan) {
    // Window 282: 1.0 at frame 0 holds until frame 282, then a rescan finds the 0.5 of frame 100,
    // valid until its slot is written again after frame 381. A set-up at frame 300 zeroes the
    // window; the 0.5 stays held for the rest of its countdown whatever the new length, and
    // after it the window's own levels (silence) take over.
    std::vector<float> levels(1200, 0.0f);
    levels[0] = 1.0f;
    levels[100] = 0.5f;
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, uint32_t>> restarts;
        std::size_t heldUntil;  // last frame that passes 0.5
    };
    const Case cases[] = {
        {"same length", {{300, 282}}, 381},
        {"shorter", {{300, 20}}, 381},
        {"longer", {{300, 2000}}, 381},
        {"off and on again", {{300, 0}, {340, 282}}, 381 + 40},  // the countdown rests while off
        {"off and on again at once", {{300, 0}, {300, 120}}, 381},
        {"two set-ups while held", {{300, 50}, {330, 700}}, 381},
    };
    for (const auto& runs : std::vector<std::vector<std::size_t>>{{}, kRuns, {64}, {256}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (runs.empty() ? ", frame by frame" : ", runs of " + std::to_string(runs[0]) + " ..."));
            const std::vector<float> passed = compareWindows(levels, 282, c.restarts, {}, runs);
            ASSERT_EQ(passed.size(), levels.size());
            const std::size_t offFrom = c.restarts.size() > 1 && c.restarts[0].second == 0 ? c.restarts[0].first : 0;
            const std::size_t offTo = offFrom != 0 ? c.restarts[1].first : 0;
            for (std::size_t i = 0; i < passed.size(); ++i) {
                const bool off = i >= offFrom && i < offTo;
                const float expected = off ? levels[i] : i <= 282 ? 1.0f : i <= c.heldUntil ? 0.5f : 0.0f;
                ASSERT_EQ(passed[i], expected) << "frame " << i;
            }
        }
        // A suspend drops the countdown: the next frame rescans the silent window.
        std::vector<float> passed = compareWindows(levels, 282, {}, {300}, runs);
        ASSERT_EQ(passed.size(), levels.size());
        EXPECT_EQ(passed[299], 0.5f);
        EXPECT_EQ(passed[300], 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// Inlined maths

double ulpsApart(double a, double b) {
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), INFINITY) - std::fabs(b));
}

TEST(MorvaineFastMath, WithinAFewUnitsOfTheLibrary) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> exponent(-40.0, 40.0), unit(-1.0, 1.0);
    double worstLog = 0, worstExp = 0, worstSin = 0;
    for (int i = 0; i < 200000; ++i) {
        const double x = std::exp(exponent(rng));
        worstLog = std::max(worstLog, ulpsApart(logGuarded(x), std::log(x)) * std::fabs(std::log(x)) /
                                          std::max(1.0, std::fabs(std::log(x))));
        const double y = unit(rng) * (i % 2 == 0 ? 700.0 : 20.0);
        worstExp = std::max(worstExp, ulpsApart(expGuarded(y), std::exp(y)));
        const double z = unit(rng) * 1.6;
        worstSin = std::max(worstSin, std::fabs(sinGuarded(z) - std::sin(z)) / 2.220446049250313e-16);
    }
    EXPECT_LT(worstLog, 4.0);
    EXPECT_LT(worstExp, 4.0);
    EXPECT_LT(worstSin, 2.0);
    // Outside their fast ranges they are the library's.
    for (double x : {0.0, -1.0, 1e-310, double{INFINITY}, double{NAN}}) EXPECT_EQ(std::isnan(logGuarded(x)), std::isnan(std::log(x)));
    EXPECT_EQ(logGuarded(0.0), -INFINITY);
    EXPECT_EQ(expGuarded(-INFINITY), 0.0);
    EXPECT_EQ(expGuarded(1000.0), INFINITY);
    EXPECT_EQ(sinGuarded(3.0), std::sin(3.0));
}

TEST(MorvaineFastMath, CurveGainRoundsLikeTheLibraryCurve) {
    // The float the static curve gives is the one the library's functions give, but for a
    // rare neighbour one unit away.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int differ = 0, total = 0;
    for (int c = 0; c < 40; ++c) {
        veskar::StaticCurve curve;
        curve.thresholdDb = -90.0f * unit(rng) - 0.1f;
        curve.thresholdGain = veskar::dbToGain(curve.thresholdDb);
        curve.slope = unit(rng);
        curve.kneeHalfWidth = 12.0f * unit(rng);
        curve.updateKnee();
        for (int i = 0; i < 5000; ++i) {
            const float level = curve.kneeLowGain * std::exp(unit(rng) * 14.0f);
            if (!(level > curve.kneeLowGain)) continue;
            const float fast = CurveLaw(curve).gain(level);
            const float library = curve.gainAbove(level);
            ++total;
            if (fast != library) {
                ++differ;
                EXPECT_EQ(std::nextafter(fast, library), library) << level;
            }
        }
    }
    EXPECT_LT(differ, total / 1000 + 1) << differ << " of " << total;
}

/** A curve from its threshold, slope and knee half-width, as the settings derive it. */
veskar::StaticCurve curveOf(float thresholdDb, float slope, float kneeHalfWidth) {
    veskar::StaticCurve c;
    c.thresholdDb = thresholdDb;
    c.thresholdGain = veskar::dbToGain(thresholdDb);
    c.slope = slope;
    c.kneeHalfWidth = kneeHalfWidth;
    c.updateKnee();
    return c;
}

/** The floats k steps either side of x (positive ones only). */
void addNeighbours(std::vector<float>& out, float x, int k) {
    if (!(x > 0.0f && x <= FLT_MAX)) return;
    const auto b = std::bit_cast<int32_t>(x);
    for (int d = -k; d <= k; ++d) {
        const int32_t n = b + d;
        if (n > 0 && n <= 0x7f7fffff) out.push_back(std::bit_cast<float>(n));
    }
}

TEST(MorvaineFastMath, ShortCurveEstimatesStayWithinTheirBounds) {
    // The distances short_curve.h bounds: its logarithm from logGuarded (absolute, over every
    // normal float's exponent and all 256 mantissa intervals) and its exponential from
    // expGuarded (relative, over its whole range, its reduction's steps as given or a little off).
    double worstLog = 0, worstExp = 0;
    for (int32_t b = 0x00800000; b <= 0x7f7fffff; b += 251) {
        const float level = std::bit_cast<float>(b);
        worstLog = std::max(worstLog, std::fabs(shortcurve::logOfFloat(level) - logGuarded(level)));
    }
    for (int i = -2000000; i <= 2000000; ++i) {
        const double x = shortcurve::kArgLimit * i / 2000000.0;
        worstExp = std::max(worstExp, std::fabs(shortcurve::expNear(x) / expGuarded(x) - 1.0));
        // With the steps formed by another product, a few units off x × 128/ln 2.
        const double steps = x * shortcurve::kExpScale * (i % 2 == 0 ? 1.0 + 0x1p-50 : 1.0 - 0x1p-50);
        worstExp = std::max(worstExp, std::fabs(shortcurve::expNear(x, steps) / expGuarded(x) - 1.0));
    }
    EXPECT_LT(worstLog, 6e-14);
    EXPECT_LT(worstExp, 2.9e-14);
}

TEST(MorvaineFastMath, ShortCurveGivesTheCurveLawsFloats) {
    // Wherever shortCurveGain vouches for its gain it is gainOf's, bit for bit, over every float
    // a curve may see, densely at the knee's ends and around 1 (0 dB, where the knee line's
    // decibels are near 0), and on levels aimed at the rounding boundaries of the knee line's
    // decibels, the knee's gain and the ratio line's gain; and it vouches nearly everywhere.
    struct Case {
        float thresholdDb, slope, kneeHalfWidth;
    };
    const Case cases[] = {
        {-30.0f, 0.75f, 6.0f},  {-0.1f, 1.0f, 0.0f},   {-0.1f, 0.0f, 6.0f},   {-0.3f, 0.5f, 12.0f},
        {-90.0f, 0.5f, 12.0f},  {-12.0f, 0.25f, 0.0f}, {-60.0f, 0.9f, 3.0f},  {-45.5f, 0.0f, 0.0f},
        {-3.0f, 0.999f, 1.5f},  {-20.0f, 1.1f, 2.0f},  {-20.0f, -0.2f, 2.0f},
    };
    for (const Case& k : cases) {
        const veskar::StaticCurve c = curveOf(k.thresholdDb, k.slope, k.kneeHalfWidth);
        const double logThreshold = logGuarded(c.thresholdGain);
        SCOPED_TRACE("threshold " + std::to_string(k.thresholdDb) + " dB, slope " + std::to_string(k.slope) +
                     ", knee " + std::to_string(k.kneeHalfWidth));
        std::vector<float> levels;
        for (int32_t b = 1; b <= 0x7f7fffff; b += 4099) levels.push_back(std::bit_cast<float>(b));
        const std::size_t swept = levels.size();
        for (float x : {c.kneeLowGain, c.kneeHighGain, c.thresholdGain, 1.0f}) addNeighbours(levels, x, 3000);
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 3000; ++i) {
            // The knee line's decibels at the midpoint between two floats.
            const float db = c.kneeLowDb + static_cast<float>(unit(rng)) * (c.kneeHighDb - c.kneeLowDb);
            const double mid = 0.5 * (static_cast<double>(db) + std::nextafter(db, INFINITY));
            addNeighbours(levels, static_cast<float>(std::exp(mid / veskar::kDbPerLog)), 2);
            // The knee's exponential at a midpoint: the decibels it takes, then the level.
            const double kneeE = std::exp((c.kneeLowDb + unit(rng) * (c.kneeHighDb - c.kneeLowDb)) * veskar::kLogPerDb);
            const float ef = static_cast<float>(kneeE);
            const double eMid = 0.5 * (static_cast<double>(ef) + std::nextafter(ef, INFINITY));
            const double kneeDb = (std::log(eMid) / veskar::kLogPerDb - c.kneeLowDb) / c.kneeSlope + c.kneeLowDb;
            addNeighbours(levels, static_cast<float>(std::exp(kneeDb / veskar::kDbPerLog)), 2);
            // The ratio line's gain at a midpoint: g = t^(1 − slope) × level^(slope − 1).
            const double lv = c.kneeHighGain * std::exp(unit(rng) * 30.0);
            const float gf = static_cast<float>(std::pow(c.thresholdGain, 1.0 - c.slope) * std::pow(lv, c.slope - 1.0));
            const double gMid = 0.5 * (static_cast<double>(gf) + std::nextafter(gf, INFINITY));
            if (c.slope != 1.0f) {
                addNeighbours(levels, static_cast<float>(std::pow(gMid / std::pow(c.thresholdGain, 1.0 - c.slope),
                                                                  1.0 / (c.slope - 1.0))), 2);
            }
        }
        std::size_t vouched = 0, vouchedSwept = 0;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const float level = levels[i];
            if (!(level > c.kneeLowGain)) continue;
            float g = 0.0f;
            const bool sure = shortCurveGain(c, logThreshold, level, g);
            const float reference = CurveLaw::gainOf(c, logThreshold, level);
            if (sure) {
                ++vouched;
                if (i < swept) ++vouchedSwept;
                ASSERT_EQ(std::bit_cast<uint32_t>(g), std::bit_cast<uint32_t>(reference)) << "level " << level;
            }
            ASSERT_EQ(std::bit_cast<uint32_t>(CurveLaw::gainShort(c, logThreshold, level)),
                      std::bit_cast<uint32_t>(reference))
                << "level " << level;
        }
        std::size_t sweptAbove = 0;
        for (std::size_t i = 0; i < swept; ++i) sweptAbove += levels[i] > c.kneeLowGain ? 1 : 0;
        // Outside |slope| ≤ 1 the ratio line always takes gainOf; elsewhere the sweep rarely does
        // (levels so high that the exponential's argument passes its range apart).
        if (std::fabs(k.slope) <= 1.0f) {
            EXPECT_GT(vouchedSwept, sweptAbove * 9 / 10) << vouched;
        } else {
            EXPECT_LT(vouchedSwept, sweptAbove) << vouched;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Block-split path against the per-frame reference

/** Settings with their own buffers, changed as setParameter changes them. */
struct Rig {
    BufferStore store;
    Settings settings = defaultSettings(44100.0);

    Rig() { store.replaceRms(settings, 1); }

    void set(int32_t index, float v, double fs = 44100.0) {
        if (index == kRmsSize) {
            fitRmsWindow(settings, store, v, fs);
        } else if (index == kAttackStart) {
            fitLookAhead(settings, store, v, fs);
        } else {
            applyValue(settings, index, v, fs);
        }
        finishCall(settings);
    }
    void suspend() { ++settings.suspendSerial; }
};

using Values = std::vector<std::pair<int32_t, float>>;

const Values kHeavy = {{kThreshold, 0.19753086f}, {kRatio, 0.5625f}, {kKnee, 0.5f},
                       {kEnvelopeDetector, 0.5f}, {kRmsSize, 0.2154435f}, {kLowPass, 0.8f},
                       {kGain, 0.75f}, {kHighPass, 0.15f}, {kAttackStart, 0.0f},
                       {kSaturation, 0.3f}, {kDryMix, 0.25f}, {kMakeUp, 1.0f}};

Values with(Values base, const Values& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

/** A stereo programme whose level falls steadily for stretches, with bursts and a side-chain. */
std::vector<std::vector<float>> programme(std::size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::vector<float>> in(4, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        const float decay = 1.0f - static_cast<float>(i % 9000) / 9000.0f;
        const float burst = (i / 1500) % 5 == 0 ? 1.0f : 0.2f;
        in[0][i] = decay * burst * u(rng);
        in[1][i] = decay * burst * u(rng);
        in[2][i] = 0.5f * u(rng) * ((i / 700) % 2 == 0 ? 1.0f : 0.05f);
        in[3][i] = 0.5f * u(rng);
        if ((i / 3000) % 7 == 3) in[0][i] = in[1][i] = in[2][i] = in[3][i] = 0.0f;  // silence: tiny filter states
        if (i % 5000 >= 1234 && i % 5000 < 1240) {  // just within the ceiling; the sections' overshoot passes it
            for (auto& c : in) c[i] = i % 5000 < 1237 ? 1.12e15f : -1.12e15f;
        }
        if (i % 5000 == 4321) {  // the largest floats: the side-chain overflows and is cleared
            for (auto& c : in) c[i] = i % 2 != 0 ? FLT_MAX : -FLT_MAX;
        }
    }
    return in;
}

const std::vector<std::size_t> kFrameCounts = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 999, 4095};

/** Runs the same stream through the block-split path (block maximum) and the per-frame reference
 *  (rescan), block by block over the table of frame counts, twice, in place or not, and requires
 *  the same outputs bit for bit with every guard band intact. In the second pass midway[k] is
 *  set before block k. */
void compareEngines(const Values& values, bool inPlace, bool accumulate,
                    const std::vector<Values>& midway = {}, Engine<>::Wide wide = Engine<>::Wide::Avx512,
                    const std::vector<std::size_t>& counts = kFrameCounts) {
    Rig fast, slow;
    for (const auto& [i, v] : values) {
        fast.set(i, v);
        slow.set(i, v);
    }
    Engine<BlockMax> a;
    a.useWide(wide);  // kernels up to this width where the processor has them
    Engine<RescanMax> b;
    std::size_t total = 0;
    for (std::size_t n : counts) total += n;
    const auto in = programme(total * 2, 5);

    std::size_t pos = 0;
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t block = 0;
        for (std::size_t frames : counts) {
            if (pass == 1 && block < midway.size()) {
                for (const auto& [i, v] : midway[block]) {
                    fast.set(i, v);
                    slow.set(i, v);
                }
            }
            ++block;
            veskar::test::GuardedBuffers ia(4, frames), ib(4, frames);
            veskar::test::GuardedBuffers oa(2, frames, 0.125f), ob(2, frames, 0.125f);
            for (int c = 0; c < 4; ++c) {
                std::copy_n(in[static_cast<std::size_t>(c)].begin() + static_cast<std::ptrdiff_t>(pos), frames, ia.channel(c));
                std::copy_n(in[static_cast<std::size_t>(c)].begin() + static_cast<std::ptrdiff_t>(pos), frames, ib.channel(c));
            }
            float* outA[2] = {inPlace ? ia.channel(0) : oa.channel(0), inPlace ? ia.channel(1) : oa.channel(1)};
            float* outB[2] = {inPlace ? ib.channel(0) : ob.channel(0), inPlace ? ib.channel(1) : ob.channel(1)};
            const auto n = static_cast<int32_t>(frames);
            if (accumulate) {
                a.process<veskar::Output::Accumulate>(fast.settings, ia.channels(), outA, n);
                b.processReference<veskar::Output::Accumulate>(slow.settings, ib.channels(), outB, n);
            } else {
                a.process<veskar::Output::Replace>(fast.settings, ia.channels(), outA, n);
                b.processReference<veskar::Output::Replace>(slow.settings, ib.channels(), outB, n);
            }
            ASSERT_TRUE(ia.guardsIntact() && ib.guardsIntact() && oa.guardsIntact() && ob.guardsIntact());
            for (int c = 0; c < 2; ++c) {
                for (std::size_t k = 0; k < frames; ++k) {
                    ASSERT_EQ(outA[c][k], outB[c][k]) << "frames " << frames << " channel " << c << " frame " << k;
                }
            }
            // The state the next block starts from is the same too.
            ASSERT_EQ(a.currentGain(), b.currentGain()) << "frames " << frames;
            ASSERT_EQ(a.targetGain(), b.targetGain()) << "frames " << frames;
            ASSERT_EQ(a.envelope(), b.envelope()) << "frames " << frames;
            ASSERT_EQ(a.aboveCounter(), b.aboveCounter()) << "frames " << frames;
            ASSERT_EQ(a.belowCounter(), b.belowCounter()) << "frames " << frames;
            ASSERT_EQ(a.heldMax(), b.heldMax()) << "frames " << frames;
            ASSERT_EQ(a.holdCounter(), b.holdCounter()) << "frames " << frames;
            pos += frames;
        }
    }
}

TEST(MorvaineEngine, BlockSplitPathMatchesTheReference) {
    const std::vector<Values> cases = {
        {},
        {{kRmsSize, 0.2154435f}},  // no section: the silent stretches come to rest, RMS window and all
        kHeavy,
        with(kHeavy, {{kFeed, 1.0f}}),
        with(kHeavy, {{kListen, 1.0f}}),
        with(kHeavy, {{kFeed, 1.5f}}),  // no source word: the previous side-chain again
        with(kHeavy, {{kFeed, 0.5f}}),  // feedback: both run frame by frame
        with(kHeavy, {{kEnvelopeDetector, 1.0f}, {kAttackShape, 1.0f}, {kReleaseShape, 1.0f}}),
        with(kHeavy, {{kEnvelopeDetector, 0.0f}, {kAttackStart, 0.39f}, {kRmsSize, 0.0f}}),
        with(kHeavy, {{kAttackStart, 0.73f}, {kSaturation, 1.0f}, {kOutput, 1.0f}}),
        with(kHeavy, {{kAttackShape, 2.0f}, {kKnee, 0.0f}, {kRatio, 1.0f}, {kThreshold, 0.0f}}),
        with(kHeavy, {{kHighPass, 0.0f}}),                // low-pass and peaking, the high-pass skipped
        with(kHeavy, {{kAttackStart, 0.5f}}),             // neither look-ahead nor hold: the gain follows the curve at once
        with(kHeavy, {{kAttackStart, 0.5f}, {kReleaseShape, 1.0f}}),  // LOG attack, LIN release
        with(kHeavy, {{kLowPass, 1.0f}, {kGain, 0.5f}}),  // the high-pass alone
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE("case " + std::to_string(c) + (inPlace ? " in place" : " out of place"));
            compareEngines(cases[c], inPlace, false);
        }
        using W = Engine<>::Wide;
        for (W w : {W::None, W::Avx2, W::Avx512}) {
            SCOPED_TRACE("case " + std::to_string(c) + " accumulating, kernels up to " +
                         std::to_string(128 << static_cast<int>(w)) + " bits");
            compareEngines(cases[c], false, true, {}, w);
        }
    }
}

TEST(MorvaineEngine, ShortBlocksMatchTheReference) {
    // Blocks of one and two frames run frame by frame with both channels in the lanes of one
    // register; longer ones between them take the passes, so the sections' memories go back and
    // forth. The stream passes the overflowing frames (the side-chain cleared) in short blocks.
    std::vector<std::size_t> counts;
    for (std::size_t total = 0; total < 12000;) {
        for (std::size_t n : {1, 2, 1, 1, 2, 1, 2, 2, 1, 1, 1, 2}) counts.push_back(n), total += n;
        counts.push_back(counts.size() % 3 == 0 ? 40 : 3);
        total += counts.back();
    }
    const std::vector<Values> cases = {
        {},
        kHeavy,
        with(kHeavy, {{kAttackStart, 0.5f}}),
        with(kHeavy, {{kAttackStart, 0.7f}, {kFeed, 1.0f}}),
        with(kHeavy, {{kListen, 1.0f}, {kAttackStart, 0.39f}}),
        with(kHeavy, {{kEnvelopeDetector, 1.0f}, {kAttackShape, 1.0f}, {kReleaseShape, 1.0f}, {kRmsSize, 0.0f}}),
        // A short LIN release after a LOG attack on the raw peak: release steps that lag the target.
        with(kHeavy, {{kReleaseShape, 1.0f}, {kRelease, 0.1f}, {kAttackStart, 0.5f}, {kEnvelopeDetector, 0.0f},
                      {kRmsSize, 0.0f}}),
        with(kHeavy, {{kEnvelopeDetector, 0.0f}, {kLowPass, 1.0f}, {kGain, 0.5f}, {kSaturation, 1.0f}, {kOutput, 1.0f}}),
    };
    using W = Engine<>::Wide;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (W w : {W::None, W::Avx2}) {
            SCOPED_TRACE("case " + std::to_string(c) + ", kernels up to " + std::to_string(128 << static_cast<int>(w)) +
                         " bits");
            compareEngines(cases[c], false, false, {}, w, counts);
            compareEngines(cases[c], true, true, {}, w, counts);
        }
    }
    // Settings that change between short blocks, one change before each of the first blocks of
    // the second pass: every one must reach the next block's frames (the detector mode, the
    // feed, listening, the shapes, the saturation), then they stay for the rest of the stream.
    const std::vector<Values> changes = {
        {{kEnvelopeDetector, 1.0f}}, {{kFeed, 1.0f}},           {{kListen, 1.0f}},
        {{kListen, 0.0f}},           {{kReleaseShape, 1.0f}},   {{kEnvelopeDetector, 0.0f}, {kFeed, 0.5f}},
        {{kSaturation, 0.0f}},       {{kReleaseShape, 0.0f}},   {{kEnvelopeDetector, 0.5f}, {kFeed, 0.0f}},
        {{kSaturation, 0.3f}},       {{kAttackShape, 1.0f}},    {{kFeed, 1.0f}, {kEnvelopeDetector, 1.0f}},
    };
    for (W w : {W::None, W::Avx2}) {
        SCOPED_TRACE("changes between blocks, kernels up to " + std::to_string(128 << static_cast<int>(w)) + " bits");
        compareEngines(with(kHeavy, {{kAttackStart, 0.5f}}), false, false, changes, w, counts);
    }
}

TEST(MorvaineEngine, PassesMatchTheReferenceAtEveryShortLength) {
    // Every block length from three frames (the shortest the passes take) to past the wide
    // kernels' threshold: the front's written-out fill and drain from six frames, the tested
    // iterations below; the run search and the output stage with every remainder of their
    // groups of four and eight frames. Short blocks of one and two frames come between.
    std::vector<std::size_t> counts;
    for (std::size_t n = 3; n <= 40; ++n) counts.insert(counts.end(), {n, 1, n, 2, n});
    const std::vector<Values> cases = {
        kHeavy,
        with(kHeavy, {{kAttackStart, 0.39228f}}),
        with(kHeavy, {{kAttackStart, 0.5f}}),
        with(kHeavy, {{kAttackStart, 0.7f}}),
        with(kHeavy, {{kAttackStart, 0.5f}, {kRmsSize, 0.045f}}),  // a window of four slots, shorter than most blocks
        with(kHeavy, {{kAttackStart, 0.5f}, {kFeed, 1.0f}, {kEnvelopeDetector, 1.0f}}),
        with(kHeavy, {{kAttackStart, 0.5f}, {kSaturation, 0.0f}}),
        // The raw peak, which crosses the knee within blocks: the counters from the last run's start.
        with(kHeavy, {{kAttackStart, 0.5f}, {kEnvelopeDetector, 0.0f}, {kRmsSize, 0.0f}}),
    };
    using W = Engine<>::Wide;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (W w : {W::None, W::Avx2, W::Avx512}) {
            SCOPED_TRACE("case " + std::to_string(c) + ", kernels up to " + std::to_string(128 << static_cast<int>(w)) +
                         " bits");
            compareEngines(cases[c], false, false, {}, w, counts);
            compareEngines(cases[c], true, true, {}, w, counts);
        }
    }
    // Settings that change between short blocks of the passes: each must reach the next block.
    // The feedback feed before blocks 3 and 10 reads the last wet samples of blocks 2 and 9
    // (three and four frames in the passes, no look-ahead).
    const std::vector<Values> changes = {
        {{kSaturation, 0.0f}},
        {{kSaturation, 0.3f}},
        {{kThreshold, 0.5f}},
        {{kFeed, 0.5f}},
        {{kFeed, 0.0f}},
        {{kRmsSize, 0.045f}},
        {{kListen, 1.0f}},
        {{kListen, 0.0f}},
        {{kRmsSize, 0.2154435f}},
        {{kHighPass, 0.0f}},
        {{kFeed, 0.5f}},
        {{kFeed, 0.0f}, {kAttackStart, 0.0f}},
        {{kAttackStart, 0.5f}},
        {{kAttackStart, 0.39f}, {kLowPass, 1.0f}},
    };
    for (W w : {W::None, W::Avx512}) {
        SCOPED_TRACE("changes between blocks, kernels up to " + std::to_string(128 << static_cast<int>(w)) + " bits");
        compareEngines(with(kHeavy, {{kAttackStart, 0.7f}}), false, false, changes, w, counts);
        compareEngines(with(kHeavy, {{kAttackStart, 0.5f}}), true, true, changes, w, counts);
    }
}

TEST(MorvaineEngine, BlockSplitPathMatchesTheReferenceThroughLongSilence) {
    // Long enough for the envelope, every section and the RMS window to come to rest on the
    // denormal guard, so that the chunks take the resting road; then audio again.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    const std::size_t loud = 3000, quiet = 300000;
    std::vector<std::vector<float>> in(4, std::vector<float>(2 * loud + quiet, 0.0f));
    for (auto& c : in) {
        for (std::size_t i = 0; i < loud; ++i) c[i] = u(rng);
        for (std::size_t i = loud + quiet; i < c.size(); ++i) c[i] = u(rng);
    }
    const std::vector<Values> cases = {{}, {{kRmsSize, 0.2154435f}}, kHeavy, with(kHeavy, {{kAttackStart, 0.5f}}),
                                       with(kHeavy, {{kListen, 1.0f}}),
                                       with(kHeavy, {{kEnvelopeDetector, 1.0f}})};  // "LIMIT" reads the peak as a float
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        Rig fast, slow;
        for (const auto& [i, v] : cases[c]) {
            fast.set(i, v);
            slow.set(i, v);
        }
        Engine<BlockMax> a;
        Engine<RescanMax> b;
        std::vector<float> oa0(512), oa1(512), ob0(512), ob1(512);
        for (std::size_t pos = 0; pos < in[0].size();) {
            const auto n = static_cast<int32_t>(std::min<std::size_t>(pos < loud + quiet ? 512 : 61, in[0].size() - pos));
            const float* ins[4] = {in[0].data() + pos, in[1].data() + pos, in[2].data() + pos, in[3].data() + pos};
            float* outA[2] = {oa0.data(), oa1.data()};
            float* outB[2] = {ob0.data(), ob1.data()};
            a.process<veskar::Output::Replace>(fast.settings, ins, outA, n);
            b.processReference<veskar::Output::Replace>(slow.settings, ins, outB, n);
            for (int32_t k = 0; k < n; ++k) {
                ASSERT_EQ(oa0[k], ob0[k]) << "frame " << pos + k;
                ASSERT_EQ(oa1[k], ob1[k]) << "frame " << pos + k;
            }
            ASSERT_EQ(a.envelope(), b.envelope()) << "frame " << pos;
            ASSERT_EQ(a.currentGain(), b.currentGain()) << "frame " << pos;
            pos += static_cast<std::size_t>(n);
        }
    }
}

TEST(MorvaineEngine, ShortBlocksMatchTheReferenceIntoSilenceAndTinySamples) {
    // Blocks of one to three frames through audio, a silence long enough for the envelope to
    // fade below 2^-46 (its level then lies below every knee), samples on either side of 2^-50
    // (above it the denormal guard changes no sample; far below, it does), and audio again; a
    // parameter changes now and then between calls.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    const float tiny[] = {0x1p-50f, -0x1p-50f, std::nextafter(0x1p-50f, 0.0f), -std::nextafter(0x1p-50f, 0.0f),
                          0x1p-49f, 1e-20f, -1e-20f, 1e-28f, -3e-29f, 1e-40f, -1e-40f, 0.0f, -0.0f, 0x1p-60f};
    const std::size_t loud = 2000, quiet = 60000, stretch = 400, faint = stretch * std::size(tiny);
    std::vector<std::vector<float>> in(4, std::vector<float>(3 * loud + quiet + faint, 0.0f));
    for (std::size_t c = 0; c < in.size(); ++c) {
        auto& x = in[c];
        std::size_t i = 0;
        for (; i < loud; ++i) x[i] = u(rng);
        // Stretches of one tiny value, long enough for the memories to settle on it; the odd
        // channels take it negated.
        for (i += quiet; i < loud + quiet + faint; ++i) {
            x[i] = (c % 2 == 0 ? 1.0f : -1.0f) * tiny[(i - loud - quiet) / stretch];
        }
        for (std::size_t k = 0; k < loud; ++k, ++i) x[i] = (k / 200) % 2 == 0 ? u(rng) : tiny[rng() % std::size(tiny)];
        for (; i < x.size(); ++i) x[i] = u(rng);
    }
    const std::vector<Values> cases = {
        {},
        {{kEnvelopeDetector, 1.0f}},                       // "LIMIT"
        {{kEnvelopeDetector, 0.0f}, {kThreshold, 0.0f}},  // the raw peak, the lowest threshold
        {{kThreshold, 0.0f}, {kKnee, 1.0f}, {kSmoothenEnvelope, 0.2f}},
        {{kRmsSize, 0.2154435f}},  // the RMS window reads the faint level
        with(kHeavy, {{kAttackStart, 0.5f}}),
        with(kHeavy, {{kFeed, 1.0f}, {kRmsSize, 0.0f}, {kAttackStart, 0.5f}}),
        with(kHeavy, {{kListen, 1.0f}, {kRmsSize, 0.0f}, {kAttackStart, 0.7f}}),
        with(kHeavy, {{kFeed, 0.5f}, {kRmsSize, 0.0f}}),
    };
    const float attackStarts[] = {0.0f, 0.39228f, 0.5f, 0.7f};
    const std::size_t blocks[] = {1, 2, 1, 1, 3, 2, 1, 3, 1};
    for (std::size_t c = 0; c < cases.size() + std::size(attackStarts); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        const Values values =
            c < cases.size() ? cases[c] : with(kHeavy, {{kRmsSize, 0.0f}, {kAttackStart, attackStarts[c - cases.size()]}});
        Rig fast, slow;
        for (const auto& [i, v] : values) {
            fast.set(i, v);
            slow.set(i, v);
        }
        Engine<BlockMax> a;
        a.useWide(c % 2 == 0 ? Engine<>::Wide::Avx2 : Engine<>::Wide::None);
        Engine<RescanMax> b;
        float oa[2][3], ob[2][3];
        bool faded = false;  // the envelope went below 2^-46
        std::size_t block = 0;
        for (std::size_t pos = 0; pos < in[0].size(); ++block) {
            if (block % 4999 == 4998) {  // a change between calls: Threshold, then back
                const float threshold = (block / 4999) % 2 == 0 ? 0.25f : 0.19753086f;
                fast.set(kThreshold, threshold);
                slow.set(kThreshold, threshold);
            }
            const auto n = static_cast<int32_t>(std::min(blocks[block % std::size(blocks)], in[0].size() - pos));
            const float* ins[4] = {in[0].data() + pos, in[1].data() + pos, in[2].data() + pos, in[3].data() + pos};
            float* outA[2] = {oa[0], oa[1]};
            float* outB[2] = {ob[0], ob[1]};
            a.process<veskar::Output::Replace>(fast.settings, ins, outA, n);
            b.processReference<veskar::Output::Replace>(slow.settings, ins, outB, n);
            for (int32_t k = 0; k < n; ++k) {
                ASSERT_EQ(std::bit_cast<uint32_t>(oa[0][k]), std::bit_cast<uint32_t>(ob[0][k])) << "frame " << pos + k;
                ASSERT_EQ(std::bit_cast<uint32_t>(oa[1][k]), std::bit_cast<uint32_t>(ob[1][k])) << "frame " << pos + k;
            }
            ASSERT_EQ(std::bit_cast<uint32_t>(a.envelope()), std::bit_cast<uint32_t>(b.envelope())) << "frame " << pos;
            ASSERT_EQ(a.currentGain(), b.currentGain()) << "frame " << pos;
            ASSERT_EQ(a.targetGain(), b.targetGain()) << "frame " << pos;
            ASSERT_EQ(a.belowCounter(), b.belowCounter()) << "frame " << pos;
            ASSERT_EQ(std::bit_cast<uint32_t>(a.rmsSum()), std::bit_cast<uint32_t>(b.rmsSum())) << "frame " << pos;
            ASSERT_EQ(std::bit_cast<uint32_t>(a.heldMax()), std::bit_cast<uint32_t>(b.heldMax())) << "frame " << pos;
            faded = faded || b.envelope() < 0x1p-46f;
            pos += static_cast<std::size_t>(n);
        }
        if (c == 0) {
            EXPECT_TRUE(faded);
        }
    }
}

TEST(MorvaineEngine, BlockSplitPathMatchesTheReferenceThroughChanges) {
    // Set-ups between blocks: windows resized and cleared, gains reset, counters re-armed.
    compareEngines(kHeavy, false, false, {{{kAttackStart, 0.3f}, {kRmsSize, 0.5f}, {kThreshold, 1.0f}}});
    compareEngines(kHeavy, false, false, {{{kAttackStart, 0.5f}, {kRmsSize, 0.0f}, {kListen, 1.0f}}});
    compareEngines(with(kHeavy, {{kAttackStart, 0.45f}}), true, false, {{{kAttackStart, -0.2f}, {kFeed, 1.0f}}});
}

TEST(MorvaineEngine, BlockSplitPathMatchesTheReferenceWhileAttackStartChangesDuringAHold) {
    // The falling programme keeps a level held from a rescan; Attack Start changes after blocks
    // of 0 to 7 frames, each set-up clearing the window while the hold counts on: shorter,
    // longer, off (no look-ahead) and on again, the same window again, and back to the start.
    const std::vector<Values> steps = {
        {{kAttackStart, 0.3f}}, {{kAttackStart, 0.45f}}, {{kAttackStart, 0.1f}}, {{kAttackStart, 0.7f}},
        {{kAttackStart, 0.2f}}, {{kAttackStart, 0.2f}}, {{kAttackStart, 0.0f}},
    };
    for (const Values& base : {kHeavy, with(kHeavy, {{kEnvelopeDetector, 0.0f}, {kRmsSize, 0.0f}})}) {
        for (bool inPlace : {false, true}) {
            compareEngines(base, inPlace, false, steps);
        }
        compareEngines(base, false, true, steps, Engine<>::Wide::None);
        compareEngines(base, false, true, steps, Engine<>::Wide::Avx2);
    }
}

// ---------------------------------------------------------------------------------------------
// Buffer store

void* failingAllocator(std::size_t) { return nullptr; }

TEST(MorvaineBufferStore, FailedGrowthKeepsTheOldWindows) {
    BufferStore store(&failingAllocator);
    Settings s = defaultSettings(44100.0);
    ASSERT_FALSE(store.replaceRms(s, 1));
    const Settings before = s;
    EXPECT_FALSE(fitRmsWindow(s, store, 0.5f, 44100.0));
    EXPECT_FALSE(fitLookAhead(s, store, 0.0f, 44100.0));
    EXPECT_EQ(s.rmsLength, before.rmsLength);
    EXPECT_EQ(s.rmsSerial, before.rmsSerial);
    EXPECT_EQ(s.lookAheadLength, 0u);
    EXPECT_EQ(s.lookAheadSerial, before.lookAheadSerial);
    EXPECT_EQ(s.buffers.rms, nullptr);
    EXPECT_EQ(s.buffers.delayed0, nullptr);
    // Lengths that fit the existing capacity need no memory.
    EXPECT_TRUE(fitLookAhead(s, store, 0.9f, 44100.0));
    EXPECT_TRUE(fitRmsWindow(s, store, 0.0f, 44100.0));
    // The engine never indexes what is not there.
    Engine<> engine;
    std::vector<float> x(512, 0.5f), y0(512), y1(512);
    const float* in[4] = {x.data(), x.data(), x.data(), x.data()};
    float* out[2] = {y0.data(), y1.data()};
    engine.process<veskar::Output::Replace>(s, in, out, 512);
    EXPECT_TRUE(std::isfinite(y0[511]));
}

TEST(MorvaineBufferStore, RetiredBuffersLiveUntilNoPublishedCopyRefersToThem) {
    veskar::SharedParams<Settings> published(defaultSettings(44100.0));
    BufferStore store;
    // Grows the look-ahead as setParameter does; returns the sets that were freed.
    auto grow = [&](uint32_t capacity) {
        Garbage garbage;
        published.update([&](Settings& m) {
            EXPECT_TRUE(store.replaceLookAhead(m, capacity));
            store.collect(published, garbage);
        });
        std::vector<const float*> freed;
        for (std::size_t i = 0; i < garbage.lookAheadCount; ++i) freed.push_back(garbage.lookAhead[i].delayed0.get());
        return freed;
    };
    auto contains = [](const std::vector<const float*>& v, const float* p) {
        return std::find(v.begin(), v.end(), p) != v.end();
    };
    grow(100);
    const float* held = published.acquire().buffers.delayed0;  // the audio thread's block
    ASSERT_NE(held, nullptr);
    for (uint32_t c = 200; c < 2000; c += 100) {
        ASSERT_FALSE(contains(grow(c), held)) << c;
        ASSERT_LE(store.retiredCount(), 4u);
    }
    EXPECT_EQ(published.acquire().buffers.lookAheadCapacity, 1900u);  // hands the old copy back
    bool freed = false;
    for (uint32_t c = 2000; c < 2300 && !freed; c += 100) freed = contains(grow(c), held);
    EXPECT_TRUE(freed);
    published.forEachSlotLocked([&](const Settings& s) { EXPECT_NE(s.buffers.delayed0, held); });
}

}  // namespace
