/*
 * Pins the exact texts that the number formatters give for plain floats, gains in decibels, and
 * sample counts shown as milliseconds or hertz, plus integers. The tests format into stack buffers
 * and compare with literal texts, mostly from tables of value and text. Where stray writes matter,
 * the buffer is filled with 'x' first, so that a missing terminator or a byte written too far
 * shows up.
 */
#include "textformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string fmt(float v) {
    char text[32];
    std::memset(text, 'x', sizeof text);
    veskar::float2string(v, text);
    return text;
}

struct Row {
    float value;
    const char* text;
};

TEST(Float2String, WorkedExamples) {
    // Digits are cut, not rounded: 0.7f is stored as 0.69999998..., hence "0.699999". A minus sign
    // uses up one of the eight characters, so -0.5 loses a decimal, and -10000000 would need nine
    // and becomes "Huge!". 99999999 has no float of its own and rounds to 100000000.
    const Row rows[] = {
        {0.0f, "0.000000"},      {0.5f, "0.500000"},   {1.0f, "1.000000"},       {0.7f, "0.699999"},
        {4.95f, "4.949999"},     {100.0f, "100.0000"}, {12345.678f, "12345.67"}, {1234567.0f, "1234567."},
        {-0.5f, "-0.50000"},     {-3.0f, "-3.00000"},  {-100.0f, "-100.000"},    {-999999.0f, "-999999."},
        {-0.0000001f, "-0.00000"}, {100000000.0f, "Huge!"}, {-10000000.0f, "Huge!"},
        {0.999999f, "0.999998"}, {-0.0f, "0.000000"},  {99999999.0f, "Huge!"},
        {std::numeric_limits<float>::quiet_NaN(), "0.000000"},
        {std::numeric_limits<float>::infinity(), "Huge!"},
        {-std::numeric_limits<float>::infinity(), "Huge!"},
    };
    for (const Row& r : rows) EXPECT_EQ(fmt(r.value), r.text) << "value " << r.value;
}

TEST(Float2String, NumericTextsAreEightCharacters) {
    for (float v : {0.0f, 0.5f, 3.25f, 19.93156f, 1234567.0f, -3.0f, -999999.0f, 22040.0f, 7.5e6f}) {
        EXPECT_EQ(fmt(v).size(), 8u) << v;
    }
}

TEST(Float2String, IntegerPartsTooWideForThePointKeepEveryDigit) {
    // These are whole numbers below 2^24, which float holds exactly, so no digit is lost before
    // formatting.
    EXPECT_EQ(fmt(12345678.0f), "12345678");
    EXPECT_EQ(fmt(-1234567.0f), "-1234567");
    EXPECT_EQ(fmt(-9999999.0f), "-9999999");
}

// Some hosts give exactly 9 bytes for a display text: no value may produce more.
TEST(Float2String, NeverWritesMoreThanNineBytes) {
    std::vector<float> values = {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                 9999999.0f, -9999999.0f, 99999992.0f, 10000000.0f, -1000000.0f, 0.1f, -0.1f};
    // Runs from denormals at 1e-40 up to 1e38, where 5.5 and 9.999999 times the power overflow, so
    // infinities of both signs are covered too.
    for (int e = -40; e <= 38; ++e) {
        for (float m : {1.0f, 1.2345678f, 5.5f, 9.999999f}) {
            const float v = m * std::pow(10.0f, static_cast<float>(e));
            values.push_back(v);
            values.push_back(-v);
        }
    }
    for (float v : values) {
        char text[32];
        std::memset(text, 'x', sizeof text);
        veskar::float2string(v, text);
        const std::size_t len = strnlen(text, sizeof text);
        ASSERT_LE(len, 8u) << v;
        // The terminator sits at len, so everything from len + 1 on must still hold the fill.
        for (std::size_t k = len + 1; k < sizeof text; ++k) ASSERT_EQ(text[k], 'x') << v;
        const std::string s(text, len);
        if (s != "Huge!") {
            EXPECT_EQ(len, 8u) << v << " gave " << s;
        }
    }
}

std::string db(float v) {
    char text[32];
    veskar::dB2string(v, text);
    return text;
}

TEST(DB2String, SixDecibelsPerDoubling) {
    // The scale is 6 * log2(gain), not 20 * log10(gain): a gain of 10 gives 6 * 3.321928 =
    // 19.93156, not 20. NaN does not count as silence and shows as zero.
    const Row rows[] = {{1.0f, "0.000000"}, {2.0f, "6.000000"}, {4.0f, "12.00000"}, {0.5f, "-6.00000"},
                        {10.0f, "19.93156"}, {0.0f, "-oo"},     {-1.0f, "-oo"},
                        {std::numeric_limits<float>::quiet_NaN(), "0.000000"}};
    for (const Row& r : rows) EXPECT_EQ(db(r.value), r.text) << "gain " << r.value;
}

TEST(Ms2String, UsesTheRateGiven) {
    char text[32];
    const Row rows[] = {{441.0f, "10.00000"}, {44100.0f, "1000.000"}, {-441.0f, "-10.0000"}, {0.0f, "0.000000"}};
    for (const Row& r : rows) {
        veskar::ms2string(r.value, 44100.0f, text);
        EXPECT_STREQ(text, r.text) << r.value;
    }
    // The same 441 samples last half as long at twice the rate: 441 * 1000 / 88200 = 5.
    veskar::ms2string(441.0f, 88200.0f, text);
    EXPECT_STREQ(text, "5.000000");
}

TEST(Hz2StringAndLong2String, Formats) {
    char text[32];
    veskar::Hz2string(0.0f, 44100.0f, text);
    EXPECT_STREQ(text, "0.000000");
    // The value is a period in samples: 44100 / 100 = 441 Hz. A period of zero, above, shows as
    // zero.
    veskar::Hz2string(100.0f, 44100.0f, text);
    EXPECT_STREQ(text, "441.0000");
    veskar::long2string(42, text);
    EXPECT_STREQ(text, "     42");
    veskar::long2string(123456789, text);
    EXPECT_STREQ(text, "Huge!");
    veskar::long2string(-1234567890, text);
    EXPECT_EQ(std::strlen(text), 8u);
}

}  // namespace
