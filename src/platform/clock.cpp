/*
 * Reads the host's POSIX clocks and lets a frozen reading stand in for the wall clock. Both
 * wall-clock readers test the same flag first, and clock_fix derives the date and the seconds from
 * one mktime call, so the two agree while the clock is fixed.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace {

bool fixed = false;
ClockLocal fixed_local = {};
std::int64_t fixed_unix = 0;

ClockLocal local_from_tm(const struct tm& t, int hundredths) {
    return ClockLocal{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_wday,
                      t.tm_hour,        t.tm_min,     t.tm_sec,  hundredths};
}

}  // namespace

std::int64_t clock_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t clock_coarse_ms() {
    struct timespec now;
    // If the coarse clock is refused, the precise one answers; both count from the same start, so
    // their values can be compared.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return clock_ms();
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void clock_sleep_ms(std::int64_t ms) {
    if (ms <= 0) return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    // The part below a second goes into nanoseconds: 2500 ms becomes 2 s and 500000000 ns, as
    // nanosleep refuses a full second here.
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal (SIGTERM claimed by the fix run, SIGWINCH) must not cut a delay short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

ClockLocal clock_local_now() {
    if (fixed) return fixed_local;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t;
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &t);
    return local_from_tm(t, static_cast<int>(now.tv_nsec / 10000000L));
}

std::int64_t clock_unix_seconds() {
    if (fixed) return fixed_unix;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

void clock_fix(const ClockLocal& local) {
    struct tm t = {};
    t.tm_year = local.year - 1900;
    t.tm_mon = local.month - 1;
    t.tm_mday = local.day;
    t.tm_hour = local.hours;
    t.tm_min = local.minutes;
    t.tm_sec = local.seconds;
    // With -1 mktime decides whether daylight saving applies; the 0 left by the initialiser would
    // declare standard time.
    t.tm_isdst = -1;
    const time_t seconds = mktime(&t);
    fixed_unix = static_cast<std::int64_t>(seconds);
    // mktime normalises the fields (31 April becomes 1 May) and works out the weekday.
    fixed_local = local_from_tm(t, local.hundredths);
    fixed = true;
}

void clock_release() { fixed = false; }
