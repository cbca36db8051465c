// The base classes and the entry logic, driven directly in C++ where the built plug-ins cannot show
// the behaviour (their audio does not depend on the rate, and their allocations do not fail).
#include "audioeffect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "plugin.h"

namespace {

// Answers the version query with a nonzero number and everything else with 0, which is enough for
// the base class to be constructed and driven.
intptr_t plainHost(vst::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
    return opcode == vst::audioMasterVersion ? 2400 : 0;
}

struct Probe final : AudioEffectX {
    Probe() : AudioEffectX(plainHost, 1, 0) {}
    // Goes through the record's function pointer as a host would, so the checks in the dispatcher
    // are tested along with the setters behind it.
    intptr_t send(int32_t opcode, intptr_t value = 0, float opt = 0.0f) {
        return getAeffect()->dispatcher(getAeffect(), opcode, 0, value, nullptr, opt);
    }
};

TEST(AudioEffect, StartsAt44100HzAnd1024Frames) {
    Probe p;
    EXPECT_EQ(p.getSampleRate(), 44100.0f);
    EXPECT_EQ(p.getBlockSize(), 1024);
}

TEST(AudioEffect, KeepsTheLastPlausibleSampleRate) {
    Probe p;
    EXPECT_EQ(p.send(vst::effSetSampleRate, 0, 48000.0f), 0);
    EXPECT_EQ(p.getSampleRate(), 48000.0f);
    // Some hosts send 0 before they know their rate; a rate that is not a positive, finite number
    // would turn every time into a division by zero or NaN, one below 1 Hz puts every filter
    // design out of reach of its formulas, and one far above 768 kHz turns 32-bit filters into
    // integrators.
    const float nonsense[] = {0.0f, -0.0f, -96000.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              1e-30f, std::numeric_limits<float>::denorm_min(), 0.999f, 1536001.0f, 1e12f,
                              std::numeric_limits<float>::max()};
    for (float rate : nonsense) {
        p.send(vst::effSetSampleRate, 0, rate);
        // This opcode carries two values that are judged separately: the bad rate is dropped while
        // the block size of 256 is still taken, as the check after the loop shows.
        p.send(vst::effSetBlockSizeAndSampleRate, 256, rate);
        EXPECT_EQ(p.getSampleRate(), 48000.0f) << rate;
    }
    EXPECT_EQ(p.getBlockSize(), 256);
    // Both limits are themselves accepted: 1 Hz passes where 0.999 was refused, and 1536000 Hz
    // where 1536001 was.
    p.send(vst::effSetSampleRate, 0, 1.0f);
    EXPECT_EQ(p.getSampleRate(), 1.0f);
    p.send(vst::effSetSampleRate, 0, 1536000.0f);
    EXPECT_EQ(p.getSampleRate(), 1536000.0f);
    p.send(vst::effSetBlockSizeAndSampleRate, 64, 96000.0f);
    EXPECT_EQ(p.getSampleRate(), 96000.0f);
    EXPECT_EQ(p.getBlockSize(), 64);
}

TEST(AudioEffect, TimeDisplaysFollowTheRateInForce) {
    Probe p;
    char text[16];
    // 441 samples at 44.1 kHz are 10 ms, and at 88.2 kHz 5 ms. The later rate of 0 is ignored, so
    // the text stays at 5 ms instead of dividing by zero.
    p.ms2string(441.0f, text);
    EXPECT_STREQ(text, "10.00000");
    p.send(vst::effSetSampleRate, 0, 88200.0f);
    p.ms2string(441.0f, text);
    EXPECT_STREQ(text, "5.000000");
    p.send(vst::effSetSampleRate, 0, 0.0f);
    p.ms2string(441.0f, text);
    EXPECT_STREQ(text, "5.000000");
    // Reads its argument as a period in samples: 88200 / 441 = 200 Hz.
    p.Hz2string(441.0f, text);
    EXPECT_STREQ(text, "200.0000");
}

// Counts what reaches the virtual operations.
struct Counter final : AudioEffectX {
    Counter() : AudioEffectX(plainHost, 1, 0) {}
    int suspends = 0, resumes = 0, blocks = 0;
    void suspend() override { ++suspends; }
    void resume() override { ++resumes; }
    // Both audio entries feed the same counter, so a test can show with one number that neither
    // was reached.
    void process(float**, float**, int32_t) override { ++blocks; }
    void processReplacing(float**, float**, int32_t) override { ++blocks; }
};

TEST(AudioEffect, MainsChangedSuspendsOnlyForZero) {
    Counter c;
    vst::AEffect* e = c.getAeffect();
    // Any value but 0 means on, including negative ones and 256, whose low byte is zero. The rate
    // never changes here, so no suspend from a rate change blurs the count.
    for (intptr_t value : {intptr_t{1}, intptr_t{2}, intptr_t{-1}, intptr_t{256}}) {
        EXPECT_EQ(e->dispatcher(e, vst::effMainsChanged, 0, value, nullptr, 0.0f), 0);
    }
    EXPECT_EQ(c.resumes, 4);
    EXPECT_EQ(c.suspends, 0);
    e->dispatcher(e, vst::effMainsChanged, 0, 0, nullptr, 0.0f);
    EXPECT_EQ(c.suspends, 1);
}

// Logs the calls a switch-on makes, with the rate each one saw.
struct CallLog final : AudioEffectX {
    CallLog() : AudioEffectX(plainHost, 1, 3) {}
    // The 2.0 is deliberately outside 0 to 1: it must come back unchanged when the parameters are
    // set again, which shows that the base class does not clamp.
    float values[3] = {0.25f, 0.5f, 2.0f};
    std::vector<std::string> calls;
    void setParameter(int32_t index, float value) override {
        values[index] = value;
        calls.push_back("set " + std::to_string(index) + "=" + std::to_string(value) + " at " +
                        std::to_string(static_cast<int>(getSampleRate())));
    }
    float getParameter(int32_t index) override { return values[index]; }
    void suspend() override { calls.push_back("suspend at " + std::to_string(static_cast<int>(getSampleRate()))); }
    void resume() override { calls.push_back("resume"); }
    // Hands over the log and leaves it empty, so each expectation covers just the calls made since
    // the previous one.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

TEST(AudioEffect, SwitchingOnAtANewRateSetsEveryParameterAgainThenSuspends) {
    CallLog c;
    vst::AEffect* e = c.getAeffect();
    auto send = [&](int32_t opcode, intptr_t value, float opt = 0.0f) {
        EXPECT_EQ(e->dispatcher(e, opcode, 0, value, nullptr, opt), 0);
    };
    send(vst::effMainsChanged, 1);  // a new instance remembers 44100
    EXPECT_EQ(c.take(), std::vector<std::string>{"resume"});
    // A new rate alone calls nothing in the plug-in. The work waits for the next switch-on.
    send(vst::effSetSampleRate, 0, 48000.0f);
    EXPECT_TRUE(c.take().empty());
    send(vst::effMainsChanged, 1);
    // The order matters: the parameters are set first, so that values derived from the rate are
    // recomputed, then suspend clears the state, and resume comes last.
    const std::vector<std::string> atNewRate = {"set 0=0.250000 at 48000", "set 1=0.500000 at 48000",
                                                "set 2=2.000000 at 48000", "suspend at 48000", "resume"};
    EXPECT_EQ(c.take(), atNewRate);
    // The rate is remembered once it has been applied, so further switch-ons only resume, and
    // switching off logs a single suspend.
    send(vst::effMainsChanged, 1);
    send(vst::effMainsChanged, 0);
    send(vst::effMainsChanged, 7);
    EXPECT_EQ(c.take(), (std::vector<std::string>{"resume", "suspend at 48000", "resume"}));
    // Rates it ignores are no change; going back is.
    send(vst::effSetBlockSizeAndSampleRate, 64, std::numeric_limits<float>::quiet_NaN());
    send(vst::effMainsChanged, 1);
    EXPECT_EQ(c.take(), std::vector<std::string>{"resume"});
    send(vst::effSetBlockSizeAndSampleRate, 64, 44100.0f);
    send(vst::effMainsChanged, 1);
    // Three parameters, one suspend and one resume: returning to 44100 counts as a change like any
    // other.
    EXPECT_EQ(c.take().size(), 5u);
}

TEST(AudioEffect, BlocksOfNoFramesNeverReachThePlugin) {
    Counter c;
    vst::AEffect* e = c.getAeffect();
    float x = 0.0f;
    float* channels[2] = {&x, &x};
    // Negative counts are tested as well as 0, down to the smallest int32_t, which would become a
    // huge length if it were ever converted to unsigned.
    for (int32_t frames : {0, -1, -5, std::numeric_limits<int32_t>::min()}) {
        e->process(e, channels, channels, frames);
        e->processReplacing(e, channels, channels, frames);
    }
    // A missing channel list on either side stops the block too, even with a valid frame count.
    e->processReplacing(e, nullptr, channels, 1);
    e->processReplacing(e, channels, nullptr, 1);
    EXPECT_EQ(c.blocks, 0);
    // One frame is the smallest block that gets through. Without these two calls the zero above
    // could also come from entries that never forward anything.
    e->processReplacing(e, channels, channels, 1);
    e->process(e, channels, channels, 1);
    EXPECT_EQ(c.blocks, 2);
}

// The entry logic, with factories that count their calls or fail.
int gFactoryCalls = 0;
// The new instance is handed on through its record, and the caller ends it with effClose.
AudioEffect* countingFactory(vst::HostCallback host) {
    ++gFactoryCalls;
    return new AudioEffectX(host, 1, 0);
}
AudioEffect* outOfMemory(vst::HostCallback) { throw std::bad_alloc(); }
// An int is not a std::exception, so a handler for that type alone would let it through.
AudioEffect* throwsSomethingElse(vst::HostCallback) { throw 42; }
AudioEffect* givesNothing(vst::HostCallback) { return nullptr; }

struct VersionQuery {
    int calls = 0;
    bool plain = true;  // null effect, index 0, value 0, null pointer, 0.0
};
// Global because a host callback receives no context pointer of the test's own. Tests that read it
// must reset it first.
VersionQuery gQuery;
intptr_t answering(intptr_t version, vst::AEffect* e, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                   float opt) {
    ++gQuery.calls;
    // Once false, `plain` stays false, so a single odd call is remembered even if later ones are
    // correct.
    gQuery.plain = gQuery.plain && e == nullptr && opcode == vst::audioMasterVersion && index == 0 &&
                   value == 0 && ptr == nullptr && opt == 0.0f;
    return version;
}
intptr_t host2400(vst::AEffect* e, int32_t op, int32_t i, intptr_t v, void* p, float o) {
    return answering(2400, e, op, i, v, p, o);
}
intptr_t hostWithoutVersion(vst::AEffect* e, int32_t op, int32_t i, intptr_t v, void* p, float o) {
    return answering(0, e, op, i, v, p, o);
}
intptr_t throwingHost(vst::AEffect*, int32_t, int32_t, intptr_t, void*, float) { throw 1; }

TEST(CreateInstance, AsksTheHostsVersionOnceThenCreatesOneInstance) {
    gFactoryCalls = 0;
    gQuery = {};
    vst::AEffect* e = veskar::createInstance(host2400, countingFactory);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(gFactoryCalls, 1);
    // The count also covers the constructor run by the factory, so the base class must not ask for
    // the version a second time.
    EXPECT_EQ(gQuery.calls, 1);
    EXPECT_TRUE(gQuery.plain);
    // Ends the instance, so `e` must not be used afterwards. The 1 is the answer to a successful
    // close.
    EXPECT_EQ(e->dispatcher(e, vst::effClose, 0, 0, nullptr, 0.0f), 1);
}

TEST(CreateInstance, GivesNullAndCreatesNothingWhenItCannot) {
    gFactoryCalls = 0;
    gQuery = {};
    EXPECT_EQ(veskar::createInstance(nullptr, countingFactory), nullptr);
    EXPECT_EQ(veskar::createInstance(hostWithoutVersion, countingFactory), nullptr);
    // Exactly one query, from the host that answered 0: a refusal is final and is not asked again.
    EXPECT_EQ(gQuery.calls, 1);
    EXPECT_EQ(veskar::createInstance(throwingHost, countingFactory), nullptr);
    // Checked before the failing factories have their turn: a null host, a version of 0 and a
    // throwing host must each stop creation before any factory runs.
    EXPECT_EQ(gFactoryCalls, 0);
    EXPECT_EQ(veskar::createInstance(host2400, outOfMemory), nullptr);
    EXPECT_EQ(veskar::createInstance(host2400, throwsSomethingElse), nullptr);
    EXPECT_EQ(veskar::createInstance(host2400, givesNothing), nullptr);
    EXPECT_EQ(veskar::createInstance(host2400, nullptr), nullptr);
}

// A base whose operations throw: no exception may reach the host through the record.
struct Throwing final : AudioEffectX {
    Throwing() : AudioEffectX(plainHost, 1, 1) {}
    void setParameter(int32_t, float) override { throw 1; }
    float getParameter(int32_t) override { throw 1; }
    void process(float**, float**, int32_t) override { throw 1; }
    void processReplacing(float**, float**, int32_t) override { throw 1; }
    bool getEffectName(char*) override { throw std::bad_alloc(); }
    void suspend() override { throw 1; }
};

TEST(AudioEffect, NoExceptionCrossesTheRecord) {
    // Allocated with new because effClose at the end disposes of it; a local object would be
    // destroyed twice.
    auto* t = new Throwing;
    vst::AEffect* e = t->getAeffect();
    float buffer[4] = {};
    float* channels[2] = {buffer, buffer + 2};
    char text[64];
    EXPECT_NO_THROW(e->setParameter(e, 0, 0.5f));
    EXPECT_EQ(e->getParameter(e, 0), 0.0f);
    // Uses real buffers and two frames, since a null list or an empty block would be turned away
    // before the override could throw.
    EXPECT_NO_THROW(e->process(e, channels, channels, 2));
    EXPECT_NO_THROW(e->processReplacing(e, channels, channels, 2));
    // Where a result is due, a caught exception turns into 0, which also tells the host that no
    // name was written.
    EXPECT_EQ(e->dispatcher(e, vst::effGetEffectName, 0, 0, text, 0.0f), 0);
    EXPECT_EQ(e->dispatcher(e, vst::effMainsChanged, 0, 0, nullptr, 0.0f), 0);
    // Closing still works and answers 1 after all the failures before it.
    EXPECT_EQ(e->dispatcher(e, vst::effClose, 0, 0, nullptr, 0.0f), 1);
}

TEST(AudioEffect, RecordWithoutAnInstanceAnswersNothing) {
    Probe p;
    vst::AEffect copy = *p.getAeffect();
    // Only the copy loses its object, so `p` keeps a complete record for its own destruction.
    copy.object = nullptr;
    float* none[2] = {nullptr, nullptr};
    EXPECT_EQ(copy.dispatcher(&copy, vst::effGetVstVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(copy.getParameter(&copy, 0), 0.0f);
    copy.setParameter(&copy, 0, 1.0f);
    // The channel pointers are null while 16 frames are requested, so any attempt to touch the
    // audio would crash instead of passing unnoticed.
    copy.processReplacing(&copy, none, none, 16);
    copy.process(&copy, none, none, 16);
    EXPECT_EQ(copy.dispatcher(nullptr, vst::effGetVstVersion, 0, 0, nullptr, 0.0f), 0);
}

}  // namespace
