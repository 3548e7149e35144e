/*
 * Feeds scripted terminal bytes and SGR mouse reports to the keyboard code and checks the key byte
 * and extended flag that come out. Every case goes through the fixture's start, which sets the
 * command line, clears the shared kbd state, loads the timed script and only then runs kbd_init.
 * Tests that install a hook or an entry of their own do so after that, since clearing kbd would
 * drop it. Mouse tests begin with a report at cell 40,13, the centre that later movement is
 * measured from. Many checks depend on real time, so the sleeps make sure that a chunk is due
 * before it is read.
 */
#include "input/keyboard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/tty_input.h"

namespace {

class Keyboard : public ::testing::Test {
protected:
    // A fresh keyboard reading these chunks of terminal input.
    void start(const std::vector<TtyChunk>& chunks, bool mouse = false,
               const std::vector<const char*>& args = {"addrfix"}) {
        cmdline_set(static_cast<int>(args.size()), args.data());
        // kbd_init leaves an initialised kbd as it is, so without this clearing the hooks, entries
        // and flags of an earlier test would carry over.
        kbd = {};
        tty_input_use_script(std::span<const TtyChunk>(chunks.data(), chunks.size()), mouse);
        kbd_init();
    }

    // Puts back a command line without switches, so that a -K from one test does not reach the
    // next.
    void TearDown() override {
        const char* program[] = {"addrfix"};
        cmdline_set(1, program);
    }
};

struct Read {
    std::uint8_t code;
    std::uint8_t extended;
};

Read read_key() {
    // The flag describes the last key read, so getkey must come first and the flag be taken before
    // any other read.
    const std::uint8_t code = getkey();
    return Read{code, kbd.last_key_extended};
}

void expect_read(std::uint8_t code, std::uint8_t extended) {
    const Read r = read_key();
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.extended, extended);
}

// A key without a character comes back as its scan code with the top bit set and the flag at 1:
// Ctrl-Right is 0x74, so 0xF4. Typed characters can have the same byte values, so only the flag
// tells the two apart, and both are compared in each case.
TEST_F(Keyboard, KeysFoldIntoOneByteWithTheExtendedFlag) {
    struct Case {
        std::string bytes;
        std::uint8_t code;
        std::uint8_t extended;
    };
    const std::vector<Case> cases = {
        {"\x1b[21~", key_f10, 1},       {"\x1bOP", key_f1, 1},         {"\x1b[A", key_up, 1},
        {"\x1b[D", key_left, 1},        {"\x1b[C", key_right, 1},      {"\x1b[B", key_down, 1},
        {"\x1b[H", key_home, 1},        {"\x1b[4~", key_end, 1},       {"\x1b[5~", key_pgup, 1},
        {"\x1b[6~", key_pgdn, 1},       {"\x1b[2~", key_ins, 1},       {"\x1b[3~", key_del, 1},
        {"\x1bOB", key_down, 1},        {"\x1b[1;5C", 0x74 | 0x80, 1}, {"\x1bx", 0x2D | 0x80, 1},
        {"\r", key_enter, 0},           {"\n", key_enter, 0},          {"y", 'y', 0},
        {"\x03", 3, 0},                 {"\x7f", 8, 0},
        // The character 196 typed (a box-drawing line) is not F10.
        {"\xe2\x94\x80", 196, 0},
        // Nor is the character 224 a grey key.
        {"\xce\xb1", 224, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        start({{0, c.bytes}});
        ASSERT_TRUE(keypressed());
        expect_read(c.code, c.extended);
    }
}

// Once the script is used up, getkey gives Esc at once instead of blocking, while keypressed still
// answers false. The limit of 200 ms over three reads shows that none of them waits.
TEST_F(Keyboard, EndOfInputAnswersEveryWaitWithEsc) {
    start({{0, "n"}});
    expect_read('n', 0);
    const std::int64_t begin = clock_ms();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(keypressed());
        expect_read(key_esc, 0);
    }
    EXPECT_LT(clock_ms() - begin, 200);
}

TEST_F(Keyboard, GetkeyWaitsForInputThatComesLater) {
    start({{0, ""}, {120, "s"}});
    EXPECT_FALSE(keypressed());
    const std::int64_t begin = clock_ms();
    expect_read('s', 0);
    // The bound is 100 rather than 120 because part of the chunk's 120 ms may have passed before
    // begin was taken.
    EXPECT_GE(clock_ms() - begin, 100);
}

TEST_F(Keyboard, StandardKeyboardSwitch) {
    struct Case {
        const char* arg;
        std::uint8_t enhanced;
    };
    // The switch is the letter K alone in either case after - or /. A longer word such as -KX, or
    // a K without its prefix, leaves the enhanced keyboard on.
    for (const Case& c : {Case{"-K", 0}, Case{"/k", 0}, Case{"-k", 0}, Case{"-KX", 1}, Case{"K", 1}, Case{"-LCD", 1}}) {
        SCOPED_TRACE(c.arg);
        // F11 comes before Up: with the standard functions the very first read must give Up, which
        // shows that F11 was dropped and not merely delayed.
        start({{0, "\x1b[23~\x1b[A"}}, false, {"addrfix", "C:\\DATA", c.arg});
        EXPECT_EQ(kbd.enhanced_keyboard, c.enhanced);
        // The standard functions pass F11 over; the enhanced ones return it.
        if (c.enhanced != 0) expect_read(0x85, 1);
        expect_read(key_up, 1);
    }
}

TEST_F(Keyboard, KeyUpperUsesTheCaseTableUnlessTheLastKeyWasExtended) {
    // The a leaves the extended flag at 0 for the whole table below. F1 then sets it to 1, and the
    // same 'a' that gave 'A' must come back unchanged.
    start({{0, "a\x1bOP"}});
    expect_read('a', 0);
    struct Case {
        std::uint8_t key, upper;
    };
    for (const Case& c : {Case{'a', 'A'}, Case{'z', 'Z'}, Case{'s', 'S'}, Case{'Y', 'Y'}, Case{'1', '1'},
                          Case{0x84, 0x8E}, Case{0x81, 0x9A}, Case{0x87, 0x80}, Case{0x85, 0x41},
                          Case{0xA4, 0xA5}, Case{0x8E, 0x8E}, Case{0xC8, 0xC8}, Case{0xE0, 0xE0}}) {
        EXPECT_EQ(key_upper(c.key), c.upper) << int{c.key};
    }
    expect_read(key_f1, 1);
    EXPECT_EQ(key_upper('a'), 'a');
    EXPECT_EQ(key_upper(key_up), key_up);
}

// The hook is a plain function that takes no arguments, so its counts are kept in globals, which
// the test resets before installing it.
int hook_calls = 0;
int hook_depth = 0;
int hook_deepest = 0;
std::uint8_t hook_saw_busy = 0;
std::uint8_t hook_key = 0;

void counting_hook() {
    ++hook_calls;
    ++hook_depth;
    if (hook_depth > hook_deepest) hook_deepest = hook_depth;
    hook_saw_busy = kbd.hook_busy;
    // Like the screen saver: look for input, and take the key that ends it.
    if (keypressed()) hook_key = getkey();
    --hook_depth;
}

// The hook itself calls keypressed, which would recurse without end if the poll ran the hook
// again. hook_busy is 1 while the hook runs and 0 afterwards; five outer polls must therefore give
// exactly five calls and a depth of 1.
TEST_F(Keyboard, IdleHookRunsOnEveryPollAndIsNotEnteredAgain) {
    start({{0, ""}, {30, "q"}});
    hook_calls = hook_depth = hook_deepest = 0;
    hook_key = 0;
    kbd.idle_hook = counting_hook;
    for (int i = 0; i < 5; ++i) keypressed();
    EXPECT_EQ(hook_calls, 5);
    EXPECT_EQ(hook_deepest, 1);
    EXPECT_EQ(hook_saw_busy, 1);
    EXPECT_EQ(kbd.hook_busy, 0);
    // The hook's own getkey, waiting for the q, polls without running the hook.
    const std::int64_t give_up = clock_ms() + 2000;
    while (hook_key == 0 && clock_ms() < give_up) keypressed();
    // The loop above gives up after two seconds, so a key that never arrives fails here instead of
    // hanging the run.
    EXPECT_EQ(hook_key, 'q');
    EXPECT_EQ(hook_deepest, 1);
    kbd.idle_hook = nullptr;
}

TEST_F(Keyboard, ActivityIsSetOnlyWhenInputWaits) {
    start({{0, ""}, {40, "w"}});
    kbd.activity = 0;
    EXPECT_FALSE(keypressed());
    EXPECT_EQ(kbd.activity, 0);
    // Sleeps past the 40 ms at which the w is due, so the next poll finds input waiting and sets
    // the flag that the empty poll left at 0.
    clock_sleep_ms(60);
    EXPECT_TRUE(keypressed());
    EXPECT_EQ(kbd.activity, 1);
}

int replacement_polls = 0;
// Answers false twice and true on the third poll, so the count shows that the built-in getkey kept
// asking until it was told of a key.
bool replacement_keypressed() { return ++replacement_polls >= 3; }
std::uint8_t replacement_getkey() { return 'R'; }

TEST_F(Keyboard, CallersGoThroughTheEntries) {
    start({{0, "xy"}});
    kbd.getkey_entry = replacement_getkey;
    EXPECT_EQ(getkey(), 'R');
    kbd_init();   // a second call changes nothing
    EXPECT_EQ(getkey(), 'R');
    // The built-in getkey waits on whatever keypressed entry is installed.
    kbd = {};
    // With kbd cleared, kbd_init installs the built-in entries again. The script is not reloaded:
    // the replacement getkey took nothing from it, so the x is still first in line.
    kbd_init();
    replacement_polls = 0;
    kbd.keypressed_entry = replacement_keypressed;
    EXPECT_EQ(getkey(), 'x');
    EXPECT_EQ(replacement_polls, 3);
}

// Mouse reports in the SGR form: button press and release at the centre cell.
std::string press(int button) { return "\x1b[<" + std::to_string(button) + ";40;13M"; }
// The final letter tells the two apart: M for a press, m for a release.
std::string release(int button) { return "\x1b[<" + std::to_string(button) + ";40;13m"; }
// Button 35 is a movement with no button held: 32 marks motion and 3 means no button.
std::string at(int column, int row) { return "\x1b[<35;" + std::to_string(column) + ";" + std::to_string(row) + "M"; }

TEST_F(Keyboard, MouseButtonsAreEnterEscAndChordsF1) {
    struct Case {
        std::vector<TtyChunk> chunks;
        std::uint8_t code;
        std::uint8_t extended;
    };
    const std::vector<Case> cases = {
        {{{0, press(0)}, {20, release(0)}}, key_enter, 0},
        {{{0, press(2)}, {20, release(2)}}, key_esc, 0},
        {{{0, press(1)}, {20, release(1)}}, key_f1, 1},
        // A second button within 50 ms makes a chord.
        {{{0, press(0)}, {20, press(2)}, {90, release(0) + release(2)}}, key_f1, 1},
        {{{0, press(0)}, {20, press(1)}, {90, release(0) + release(1)}}, key_f1, 1},
        {{{0, press(2)}, {20, press(1)}, {90, release(1) + release(2)}}, key_f1, 1},
        {{{0, press(0) + press(1) + press(2)}, {90, release(0) + release(1) + release(2)}}, key_f1, 1},
        // Released before the 50 ms are up: the first reading counts.
        {{{0, press(0)}, {20, release(0) + press(2)}, {40, release(2)}}, key_enter, 0},
        // The second button came too late for a chord.
        {{{0, press(0)}, {150, press(2)}, {200, release(0) + release(2)}}, key_enter, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<TtyChunk> chunks = {{0, at(40, 13)}};
        // Moves each case 5 ms later, to leave the centre report first. The sleep of 6 ms below
        // then makes sure that the first press has arrived before the read.
        for (TtyChunk c : cases[i].chunks) chunks.push_back({c.at_ms + 5, c.bytes});
        // At 400 ms the k comes after every release, the latest being at 205. If a press gave a
        // second key, that key would be read in place of the k.
        chunks.push_back({400, "k"});
        start(chunks, true);
        clock_sleep_ms(6);
        expect_read(cases[i].code, cases[i].extended);
        EXPECT_EQ(kbd.last_mouse_key, cases[i].code);
        // One key per press, however long the button is held: then the keyboard.
        expect_read('k', 0);
    }
}

TEST_F(Keyboard, HeldButtonGivesOneKeyAndWaitsForTheRelease) {
    start({{0, at(40, 13)}, {5, press(0)}, {300, release(0)}, {310, "k"}}, true);
    clock_sleep_ms(10);
    const std::int64_t begin = clock_ms();
    expect_read(key_enter, 0);
    // The release is due at 300 ms and about 10 have passed, so a getkey that waits for it takes
    // some 290. Returning on the press alone would fail this bound.
    EXPECT_GE(clock_ms() - begin, 250);
    expect_read('k', 0);
}

TEST_F(Keyboard, MouseMovementGivesCursorKeysAndIsRecentred) {
    struct Case {
        std::uint8_t last_mouse_key;
        int column, row;
        std::uint8_t code;
    };
    // The last mouse key decides only when both axes have moved: 41,12 gives Right after Left but
    // Up after Up. With one axis moved that axis wins, so 45,13 gives Right even after Up, and
    // 40,10 gives a single Up although it is three rows away.
    const std::vector<Case> cases = {
        // Up and to the right: after Left or Right sideways comes first, else up or down.
        {key_left, 41, 12, key_right}, {key_right, 41, 12, key_right}, {key_up, 41, 12, key_up},
        {0, 41, 12, key_up},           {key_down, 39, 14, key_down},  {key_right, 39, 14, key_left},
        {key_up, 40, 10, key_up},      {key_left, 40, 16, key_down},  {key_up, 45, 13, key_right},
        {key_down, 30, 13, key_left},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.last_mouse_key} << " " << c.column << "," << c.row);
        start({{0, at(40, 13)}, {5, at(c.column, c.row)}, {20, "k"}}, true);
        clock_sleep_ms(25);
        // Set after start, which clears kbd, and before the poll that turns the movement into a
        // key.
        kbd.last_mouse_key = c.last_mouse_key;
        EXPECT_TRUE(keypressed());
        expect_read(c.code, 1);
        EXPECT_EQ(kbd.last_mouse_key, c.code);
        // Back at the centre, the rest of the movement gives no second key.
        expect_read('k', 0);
    }
}

TEST_F(Keyboard, EveryMovementAwayFromTheCentreIsOneMoreKey) {
    // Each report counts from the one before it, not from the first centre. The last goes from
    // 42,13 to 42,14, one row down, so it gives Down; measured from 40,13 it would also be two
    // columns to the right, and Right would win after the earlier Right.
    start({{0, at(40, 13)}, {5, at(41, 13)}, {40, at(42, 13)}, {80, at(42, 14)}}, true);
    clock_sleep_ms(10);
    expect_read(key_right, 1);
    expect_read(key_right, 1);
    expect_read(key_down, 1);
    // Still and at the centre, with the input at its end: Esc.
    expect_read(key_esc, 0);
}

TEST_F(Keyboard, KeyboardKeyWaitsWhileTheMouseKeyIsTaken) {
    // The movement and the z arrive in one chunk, so both wait at the same poll. The mouse key is
    // given first and the z must still be there for the next read.
    start({{0, at(40, 13)}, {5, at(40, 12) + "z"}}, true);
    clock_sleep_ms(10);
    expect_read(key_up, 1);
    expect_read('z', 0);
}

TEST_F(Keyboard, MousePresentOnlyWhenTheDriverAnswers) {
    // Without a mouse the reports must be swallowed whole: neither a cursor key for the movement
    // nor stray bytes of the sequences may come before the k.
    start({{0, at(40, 13) + at(45, 13) + "k"}}, false);
    EXPECT_EQ(kbd.mouse_present, 0);
    expect_read('k', 0);
    start({{0, ""}}, true);
    EXPECT_EQ(kbd.mouse_present, 1);
}

}  // namespace
