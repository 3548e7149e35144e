/*
 * Tests the idle hook of the screen saver with a fixed clock, a scripted key queue and a counting
 * display, so hours of idle time pass without waiting. The fixture puts these in through globals
 * (the keyboard entries, saver_display, the clock and the memory limit) and undoes them
 * afterwards, since other tests share them. The timing cases make one idle call with activity set,
 * which takes the starting time, then move the clock, call the hook again and count the displays.
 * The box cases call screen_saver_show directly and look at the window from inside the keypressed
 * hook, which runs while the box is up.
 */
#include "startup/screen_saver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "input/keyboard.h"
#include "platform/clock.h"
#include "platform/video_memory.h"
#include "screen/video.h"
#include "screen/window.h"
#include "startup/memory.h"

namespace {

// Every time falls on the same date, so a case that passes midnight looks to the saver like a
// clock that jumped back.
ClockLocal at(int hours, int minutes, int seconds, int hundredths = 0) {
    return ClockLocal{2026, 12, 22, 0, hours, minutes, seconds, hundredths};
}

int displays = 0;
// The 200 bytes overwrite the first row of 80 character and attribute pairs and 20 cells of the
// second, so a missing restore shows up in the comparison of the surface.
void recording_display() {
    ++displays;
    // What the saver shows must not survive it.
    std::memset(video_surface(), 0x41, 200);
}

std::deque<std::uint8_t> waiting_keys;
int keys_read = 0;
bool queued_keypressed() { return !waiting_keys.empty(); }
// Counts calls, not keys taken: a read from an empty queue is counted too and gets Esc instead of
// waiting.
std::uint8_t queued_getkey() {
    ++keys_read;
    if (waiting_keys.empty()) return key_esc;
    const std::uint8_t key = waiting_keys.front();
    waiting_keys.pop_front();
    return key;
}

class ScreenSaver : public ::testing::Test {
protected:
    void SetUp() override {
        video_adapter_set(3, 25);
        win_init();
        // The entries must be saved before they are replaced, or TearDown would put the queue
        // functions back in their place.
        saved_keypressed = kbd.keypressed_entry;
        saved_getkey = kbd.getkey_entry;
        kbd.keypressed_entry = queued_keypressed;
        kbd.getkey_entry = queued_getkey;
        screen_saver_arm();
        saver_display = recording_display;
        displays = 0;
        keys_read = 0;
        waiting_keys.clear();
    }
    void TearDown() override {
        kbd.keypressed_entry = saved_keypressed;
        kbd.getkey_entry = saved_getkey;
        // Arming pointed the hook at screen_saver_idle; left there, it would still be called in
        // later tests of the same program.
        kbd.idle_hook = nullptr;
        saver_display = screen_saver_show;
        // Lifts the limit that NoBufferNoSaver sets, even when that test ends early.
        memory_limit_set(SIZE_MAX);
        clock_release();
    }
    // An idle call at the given time, after the activity seen at `since`.
    void idle_after_activity_at(const ClockLocal& since) {
        // The clock has to be fixed before the call, because the call that finds activity set
        // takes the current time as the start of the idle period.
        kbd.activity = 1;
        clock_fix(since);
        screen_saver_idle();
    }

    bool (*saved_keypressed)() = nullptr;
    std::uint8_t (*saved_getkey)() = nullptr;
};

TEST_F(ScreenSaver, ArmingSetsTheDefaultsAndTheHook) {
    EXPECT_EQ(saver_delay, 150);
    EXPECT_EQ(kbd.activity, 1);
    EXPECT_EQ(kbd.idle_hook, screen_saver_idle);
}

TEST_F(ScreenSaver, StartsOnlyAfterMoreThanTheDelayInWholeSeconds) {
    struct Case {
        std::int16_t delay;
        ClockLocal since, now;
        bool starts;
    };
    // Distances are cut to whole seconds and must exceed the delay: from 10:00:00.50 to
    // 10:02:31.40 is 150.90 s, which counts as 150 and starts nothing. Going back from 10:00:00 to
    // 9:57:29 is 151 s and starts it. In the midnight row the distance is 86385 s, not 15, because
    // both times have one date.
    const Case cases[] = {
        {150, at(10, 0, 0), at(10, 2, 30), false},
        {150, at(10, 0, 0), at(10, 2, 30, 99), false},   // 150.99 s is 150 whole seconds
        {150, at(10, 0, 0), at(10, 2, 31), true},
        {150, at(10, 0, 0, 50), at(10, 2, 31, 40), false},
        {150, at(10, 0, 0), at(9, 57, 29), true},         // the clock went back: the distance counts
        {150, at(23, 59, 50), at(0, 0, 5), true},         // past midnight
        {1, at(12, 0, 0), at(12, 0, 2), true},
        {1, at(12, 0, 0), at(12, 0, 1), false},
        {0, at(12, 0, 0), at(13, 0, 0), false},
        {-5, at(12, 0, 0), at(13, 0, 0), false},
    };
    for (const Case& c : cases) {
        saver_delay = c.delay;
        displays = 0;
        idle_after_activity_at(c.since);
        // With a delay below 1 the saver is off, and the idle call leaves the activity flag as it
        // found it.
        EXPECT_EQ(kbd.activity, c.delay >= 1 ? 0 : 1);
        clock_fix(c.now);
        screen_saver_idle();
        EXPECT_EQ(displays, c.starts ? 1 : 0) << c.delay << " " << c.now.hours << ":" << c.now.minutes;
    }
}

// At 8:03:00 the first activity is 180 s old but the second only 60 s, so nothing shows. 8:04:31
// is 151 s after 8:02:00, one more than the default delay of 150.
TEST_F(ScreenSaver, ActivityRestartsTheTiming) {
    idle_after_activity_at(at(8, 0, 0));
    clock_fix(at(8, 2, 0));
    kbd.activity = 1;          // a key was seen meanwhile
    screen_saver_idle();
    clock_fix(at(8, 3, 0));
    screen_saver_idle();
    EXPECT_EQ(displays, 0);
    clock_fix(at(8, 4, 31));
    screen_saver_idle();
    EXPECT_EQ(displays, 1);
}

TEST_F(ScreenSaver, KeyIsConsumedAndTheScreenAndCursorComeBack) {
    std::uint8_t* surface = video_surface();
    std::vector<std::uint8_t> before(surface, surface + 80 * 25 * 2);
    // The step of 7 gives neighbouring bytes different values, so a restore that is shifted or cut
    // short cannot match by chance.
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = surface[i] = static_cast<std::uint8_t>(i * 7);
    CursorRecord cursor{6, 7, 12, 34};
    cursor_control(1, cursor);
    cursor_control(2, cursor);
    // Compared again after the display: the buffer that held the screen must have been given back.
    const std::size_t heap_before = memory_in_use();

    idle_after_activity_at(at(10, 0, 0));
    waiting_keys = {'q', 'r'};
    clock_fix(at(10, 5, 0));
    screen_saver_idle();
    EXPECT_EQ(displays, 1);
    // The recording display reads no key itself, so this one read was made by screen_saver_idle
    // after the display returned.
    EXPECT_EQ(keys_read, 1);
    EXPECT_EQ(waiting_keys, (std::deque<std::uint8_t>{'r'}));   // 'q' went to the saver
    // The flag is left set, which is why the idle call at 10:09, 240 s later, shows nothing
    // although the delay is long past.
    EXPECT_EQ(kbd.activity, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(surface, surface + before.size()), before);
    EXPECT_EQ(memory_in_use(), heap_before);
    CursorRecord now{};
    cursor_control(3, now);
    EXPECT_EQ(now.start_line, 6);
    EXPECT_EQ(now.end_line, 7);
    EXPECT_EQ(now.row, 12);
    EXPECT_EQ(now.column, 34);

    // The next idle call only restarts the timing.
    clock_fix(at(10, 9, 0));
    screen_saver_idle();
    EXPECT_EQ(displays, 1);
}

TEST_F(ScreenSaver, NoBufferNoSaver) {
    // A text screen of 80 by 25 cells takes 4000 bytes, so this leaves room for 3999, one too few
    // for the saver's copy.
    memory_limit_set(memory_in_use() + 80 * 25 * 2 - 1);
    idle_after_activity_at(at(10, 0, 0));
    clock_fix(at(11, 0, 0));
    screen_saver_idle();
    EXPECT_EQ(displays, 0);
    EXPECT_EQ(keys_read, 0);
    // The clock is not moved and no activity is set, so the display that follows also proves that
    // the failed attempt did not restart the timing.
    memory_limit_set(memory_in_use() + 80 * 25 * 2);
    screen_saver_idle();
    EXPECT_EQ(displays, 1);
}

// The box display: keypressed says "nothing" at the top of each wandering
// pass and "a key" during its 50 clock passes, which then do nothing, so the
// box moves to a new place per pass without waiting five seconds there.
int keypressed_calls = 0;
int wander_passes = 0;
std::vector<std::pair<int, int>> places;
// Calls 0, 51, 102 and so on are the tops of passes; the 50 between them answer true. With
// wander_passes at 12, call 612 is the first top to answer true, and it has recorded its place by
// then, which makes 13 places.
bool wandering_keypressed() {
    const int call = keypressed_calls++;
    if (call % 51 != 0) return true;
    if (top_window != nullptr) places.emplace_back(top_window->x, top_window->y);
    return call / 51 >= wander_passes;
}

TEST_F(ScreenSaver, BoxWandersWithinTheScreenAndLeavesTheKey) {
    ASSERT_EQ(screen_width(), 80);
    ASSERT_EQ(screen_height(), 25);
    kbd.keypressed_entry = wandering_keypressed;
    keypressed_calls = 0;
    wander_passes = 12;
    places.clear();
    Window* below = top_window;
    screen_saver_show();
    EXPECT_EQ(top_window, below);
    // The display must leave the key unread, since screen_saver_idle reads it afterwards; reading
    // in both would swallow two keys.
    EXPECT_EQ(keys_read, 0);
    EXPECT_EQ(restore_from_background, 1);
    ASSERT_EQ(places.size(), 13u);
    // Places are measured from the first one, so the test does not depend on how x and y are
    // counted: a box 3 to the right of it stands in column 5.
    const auto [x0, y0] = places.front();   // where column 2, row 2 put it
    bool moved = false;
    for (const auto& [x, y] : places) {
        const int column = x - x0 + 2;
        const int row = y - y0 + 2;
        EXPECT_GE(column, 2);
        EXPECT_LE(column, 51);
        EXPECT_GE(row, 2);
        EXPECT_LE(row, 20);
        moved = moved || column != 2 || row != 2;
    }
    EXPECT_TRUE(moved);
}

TEST_F(ScreenSaver, BoxShowsItsTexts) {
    // The hook is a plain function pointer, so the lambda can capture nothing and counts in the
    // global keypressed_calls. Answering true at once ends the display after one look; without a
    // window nothing is counted and the final check fails.
    kbd.keypressed_entry = [] {
        // Read the box while it stands, then let the display end.
        const Window* w = top_window;
        if (w == nullptr) return true;
        std::string screen;
        const std::uint8_t* surface = video_surface();
        // Characters are the even bytes of the surface, attributes the odd ones; the first 8 rows
        // are searched. An index divided by 80 then gives the row of a text.
        for (int i = 0; i < 80 * 8; ++i) screen += static_cast<char>(surface[i * 2]);
        const std::size_t first = screen.find("Screen Save Activated");
        const std::size_t second = screen.find("Press Any Key to Continue");
        EXPECT_NE(first, std::string::npos);
        EXPECT_NE(second, std::string::npos);
        EXPECT_GT(second, first);
        EXPECT_EQ(second / 80, first / 80 + 1);   // on the next row
        ++keypressed_calls;
        return true;
    };
    keypressed_calls = 0;
    screen_saver_show();
    EXPECT_EQ(keypressed_calls, 1);
}

}  // namespace
