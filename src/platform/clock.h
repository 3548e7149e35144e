// The clocks the system reads: a monotonic millisecond count for delays and
// throttling, sleeps, and the local date and time of day (DOS functions 0x2A
// and 0x2C) with the seconds since 1970. The wall clock can be fixed for tests.
#pragma once

#include <cstdint>

// Local date and time of day as DOS reports them.
struct ClockLocal {
    int year;         // four digits
    int month;        // 1..12
    int day;          // 1..31
    int weekday;      // 0 = Sunday .. 6 = Saturday
    int hours;        // 0..23
    int minutes;      // 0..59
    int seconds;      // 0..59
    int hundredths;   // 0..99
};

std::int64_t clock_ms();                   // monotonic, from an arbitrary start
// The same clock read as the kernel last ticked it: late by up to a tick (a
// few milliseconds) and far cheaper, for polls made many times a millisecond
// that only ask whether time has moved on.
std::int64_t clock_coarse_ms();
void clock_sleep_ms(std::int64_t ms);      // at least ms; 0 or less returns at once

ClockLocal clock_local_now();              // one consistent reading of date and time
std::int64_t clock_unix_seconds();         // seconds since 1 January 1970 UTC

// Test seam: from now on the wall clock stands still at this local date and
// time (weekday is worked out; the given one is ignored) until it is fixed
// again or released. The monotonic clock and sleeps are not affected.
void clock_fix(const ClockLocal& local);
void clock_release();
