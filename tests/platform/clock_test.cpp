/*
 * Exercises the clock both running and fixed at a given local time by clock_fix. The fixed time is
 * shared state that outlasts a test, so the fixture releases it afterwards. Unix seconds of fixed
 * times are compared with each other, not with absolute values.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class Clock : public ::testing::Test {
protected:
    void TearDown() override { clock_release(); }
};

TEST_F(Clock, MonotonicMillisecondsAndSleeps) {
    const std::int64_t a = clock_ms();
    clock_sleep_ms(25);
    const std::int64_t b = clock_ms();
    EXPECT_GE(b - a, 25);
    EXPECT_LT(b - a, 100);
    clock_sleep_ms(0);
    // Zero and negative sleeps return without waiting.
    clock_sleep_ms(-5);
    EXPECT_LT(clock_ms() - b, 5);
}

TEST_F(Clock, FixedClockGivesTheSameLocalTimeWithItsWeekday) {
    // The weekday is passed as 0 and read back as 1: it is worked out from the date.
    clock_fix({1991, 1, 7, 0, 9, 5, 30, 45});
    for (int i = 0; i < 2; ++i) {
        const ClockLocal t = clock_local_now();
        EXPECT_EQ(t.year, 1991);
        EXPECT_EQ(t.month, 1);
        EXPECT_EQ(t.day, 7);
        EXPECT_EQ(t.weekday, 1);   // a Monday
        EXPECT_EQ(t.hours, 9);
        EXPECT_EQ(t.minutes, 5);
        EXPECT_EQ(t.seconds, 30);
        EXPECT_EQ(t.hundredths, 45);
        clock_sleep_ms(15);
    }
    const std::int64_t monday = clock_unix_seconds();
    clock_fix({1991, 1, 8, 0, 9, 5, 30, 0});
    EXPECT_EQ(clock_local_now().weekday, 2);
    EXPECT_EQ(clock_unix_seconds() - monday, 86400);
    clock_fix({1991, 1, 7, 0, 9, 5, 31, 0});
    // From 30.45 to 31.00 seconds is 0.55 s, yet counts as 1 because the hundredths are dropped.
    EXPECT_EQ(clock_unix_seconds() - monday, 1);
}

TEST_F(Clock, FixedDatesAreNormalised) {
    clock_fix({2024, 4, 31, 0, 23, 59, 59, 99});
    const ClockLocal t = clock_local_now();
    EXPECT_EQ(t.month, 5);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.weekday, 3);   // Wednesday 1 May 2024
    EXPECT_EQ(t.hundredths, 99);
}

TEST_F(Clock, ReleasedClockRunsAgain) {
    clock_fix({1991, 1, 7, 0, 9, 5, 30, 45});
    clock_release();
    const ClockLocal t = clock_local_now();
    EXPECT_GE(t.year, 2024);
    EXPECT_GE(clock_unix_seconds(), 1700000000);
    for (int field : {t.hours, t.minutes, t.seconds, t.hundredths}) EXPECT_GE(field, 0);
    EXPECT_LT(t.hours, 24);
    EXPECT_LT(t.minutes, 60);
    // Allows 60, a leap second.
    EXPECT_LT(t.seconds, 61);
    EXPECT_LT(t.hundredths, 100);
    // The hundredths move on within a second.
    bool moved = false;
    for (int i = 0; i < 20 && !moved; ++i) {
        clock_sleep_ms(20);
        const ClockLocal u = clock_local_now();
        // The seconds are compared too, since equal hundredths may belong to a later second.
        moved = u.hundredths != t.hundredths || u.seconds != t.seconds;
    }
    EXPECT_TRUE(moved);
}

}  // namespace
