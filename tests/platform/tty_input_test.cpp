#include "platform/tty_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace {

void use(const std::vector<TtyChunk>& chunks, bool mouse = false) {
    tty_input_use_script(std::span<const TtyChunk>(chunks.data(), chunks.size()), mouse);
}

std::uint16_t pair(std::uint8_t character, std::uint8_t scan) {
    return static_cast<std::uint16_t>(scan << 8 | character);
}

// Every key until the end of input, through the given BIOS function.
std::vector<std::uint16_t> read_all(bool enhanced) {
    std::vector<std::uint16_t> keys;
    const std::int64_t give_up = clock_ms() + 2000;
    while (!tty_input_ended() && clock_ms() < give_up) {
        if (bios_key_waiting(enhanced))
            keys.push_back(bios_key_read(enhanced));
        else
            tty_input_wait(20);
    }
    return keys;
}

TEST(TtyInput, BytesBecomeKeysInOrderUntilTheEnd) {
    use({{0, "y\x1b[21~\x1b[A\r"}});
    const std::vector<std::uint16_t> expected = {pair('y', 0x15), pair(0, 0x44), pair(0xE0, 0x48), pair(0x0D, 0x1C)};
    EXPECT_EQ(read_all(true), expected);
    EXPECT_TRUE(tty_input_ended());
    EXPECT_FALSE(bios_key_waiting(true));
    // Past the end every read is answered with Esc, at once.
    const std::int64_t start = clock_ms();
    EXPECT_EQ(bios_key_read(true), pair(0x1B, 0x01));
    EXPECT_EQ(bios_key_read(false), pair(0x1B, 0x01));
    EXPECT_LT(clock_ms() - start, 100);
}

TEST(TtyInput, StandardFunctionsPassOverEnhancedKeys) {
    const std::string bytes = "\x1b[23~\x1b[A\x1b[1;3A" "a\x1b[24~\x1b[1;5D\x1bx";
    use({{0, bytes}});
    const std::vector<std::uint16_t> enhanced = {pair(0, 0x85), pair(0xE0, 0x48), pair(0, 0x98), pair('a', 0x1E),
                                                 pair(0, 0x86), pair(0xE0, 0x73), pair(0, 0x2D)};
    EXPECT_EQ(read_all(true), enhanced);
    use({{0, bytes}});
    // F11, F12 and Alt-Up are gone; the grey keys come with character 0.
    const std::vector<std::uint16_t> standard = {pair(0, 0x48), pair('a', 0x1E), pair(0, 0x73), pair(0, 0x2D)};
    EXPECT_EQ(read_all(false), standard);
}

TEST(TtyInput, ManyKeysAtOnceAreAllKept) {
    std::string bytes;
    std::vector<std::uint16_t> expected;
    for (int i = 0; i < 200; ++i) {
        bytes += (i % 2 == 0) ? "\x1b[B" : "n";
        expected.push_back(i % 2 == 0 ? pair(0xE0, 0x50) : pair('n', 0x31));
    }
    use({{0, bytes}});
    EXPECT_EQ(read_all(true), expected);
}

TEST(TtyInput, LoneEscAnswersWithinFiftyMilliseconds) {
    use({{0, "\x1b"}, {1000, "x"}});
    const std::int64_t start = clock_ms();
    while (!bios_key_waiting(true) && clock_ms() - start < 900) tty_input_wait(100);
    const std::int64_t took = clock_ms() - start;
    ASSERT_TRUE(bios_key_waiting(true));
    EXPECT_EQ(bios_key_read(true), pair(0x1B, 0x01));
    EXPECT_GE(took, 45);
    EXPECT_LE(took, 150);
}

TEST(TtyInput, SequenceSplitInTimeIsOneKeyOnlyWhenItsRestComesSoon) {
    use({{0, "\x1b"}, {10, "[A"}});
    EXPECT_EQ(read_all(true), std::vector<std::uint16_t>{pair(0xE0, 0x48)});
    use({{0, "\x1b"}, {200, "[A"}});
    const std::vector<std::uint16_t> apart = {pair(0x1B, 0x01), pair('[', 0x1A), pair('A', 0x1E)};
    EXPECT_EQ(read_all(true), apart);
}

TEST(TtyInput, EscAtTheEndOfAStreamNeedsNoWait) {
    use({{0, "\x1b"}});
    const std::int64_t start = clock_ms();
    EXPECT_EQ(read_all(true), std::vector<std::uint16_t>{pair(0x1B, 0x01)});
    EXPECT_LT(clock_ms() - start, 48);
}

TEST(TtyInput, WaitReturnsWhenInputArrives) {
    use({{0, ""}, {60, "k"}, {5000, "z"}});
    const std::int64_t start = clock_ms();
    while (!bios_key_waiting(true) && clock_ms() - start < 1000) tty_input_wait(1000);
    const std::int64_t took = clock_ms() - start;
    EXPECT_GE(took, 55);
    EXPECT_LT(took, 400);
    EXPECT_EQ(bios_key_read(true), pair('k', 0x25));
}

struct Mouse {
    std::uint16_t buttons, x, y;
};

Mouse mouse_now() {
    Mouse m;
    clock_sleep_ms(2);   // past the once-a-millisecond limit on reading input
    mouse_state(m.buttons, m.x, m.y);
    return m;
}

TEST(TtyInput, MouseButtonsFollowPressesAndReleases) {
    use({{0, "\x1b[<0;10;10M"}, {40, "\x1b[<2;10;10M"}, {80, "\x1b[<0;10;10m"}, {120, "\x1b[<2;10;10m"},
         {160, "\x1b[<1;10;10M"}, {200, "\x1b[M#**"}},
        true);
    ASSERT_TRUE(mouse_driver_reset());
    const std::vector<std::pair<int, std::uint16_t>> expected = {
        {20, mouse_driver_left},
        {60, mouse_driver_left | mouse_driver_right},
        {100, mouse_driver_right},
        {140, 0},
        {180, mouse_driver_middle},
        {230, 0},   // the classic release names no button: all are up
    };
    const std::int64_t start = clock_ms();
    for (const auto& [at, buttons] : expected) {
        clock_sleep_ms(at - (clock_ms() - start));
        EXPECT_EQ(mouse_now().buttons, buttons) << "at " << at << " ms";
    }
}

TEST(TtyInput, MousePointerFollowsMovementFromWhereItWasPut) {
    // The first report only tells where the terminal pointer is.
    use({{0, "\x1b[<35;10;10M\x1b[<35;12;9M\x1b[<35;5;9M"}}, true);
    ASSERT_TRUE(mouse_driver_reset());
    mouse_position_set(315, 99);
    const Mouse m = mouse_now();
    EXPECT_EQ(m.x, 315 + (2 - 7) * 8);
    EXPECT_EQ(m.y, 99 - 8);
    EXPECT_EQ(m.buttons, 0);
}

TEST(TtyInput, MousePointerStaysOnTheScreen) {
    use({{0, "\x1b[<35;100;100M\x1b[<35;1;1M"}, {30, "\x1b[<35;200;200M"}}, true);
    ASSERT_TRUE(mouse_driver_reset());
    mouse_position_set(20, 20);
    Mouse m = mouse_now();
    EXPECT_EQ(m.x, 0);
    EXPECT_EQ(m.y, 0);
    clock_sleep_ms(40);
    m = mouse_now();
    EXPECT_EQ(m.x, 639);
    EXPECT_EQ(m.y, 399);
}

TEST(TtyInput, MotionWithoutButtonsMeansNoneIsDown) {
    use({{0, "\x1b[<0;10;10M"}, {30, "\x1b[<35;11;10M"}}, true);
    ASSERT_TRUE(mouse_driver_reset());
    EXPECT_EQ(mouse_now().buttons, mouse_driver_left);
    clock_sleep_ms(40);
    EXPECT_EQ(mouse_now().buttons, 0);
}

TEST(TtyInput, NoMouseWithoutATerminalOrWhenNotAsked) {
    use({{0, "\x1b[<0;10;10M"}}, false);
    EXPECT_FALSE(mouse_driver_reset());
    EXPECT_EQ(mouse_now().buttons, 0);
    // The report is no key either.
    EXPECT_TRUE(read_all(true).empty());
}

TEST(TtyInput, SpeakerCountsEverySoundAndKeepsItsDivisor) {
    const SpeakerState before = speaker_state();
    speaker_on(1330);
    SpeakerState s = speaker_state();
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.divisor, 1330);
    EXPECT_EQ(s.bells, before.bells + 1);
    speaker_off();
    s = speaker_state();
    EXPECT_FALSE(s.on);
    EXPECT_EQ(s.bells, before.bells + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// In a real terminal (tmux): raw mode, Ctrl-C as a key, mouse reporting asked
// for and ended, and the terminal's modes given back at exit. The test binary
// itself, running the disabled helper below, is the program in the pane.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "input/keyboard.h"
#include "platform/presenter.h"

namespace {

constexpr const char* helper_out_variable = "ADDR_TTY_HELPER_OUT";
// "screen": the screen is brought up after the keyboard, as in the program;
// "modes": something else turns the cooked modes back on meanwhile.
constexpr const char* helper_setup_variable = "ADDR_TTY_HELPER_SETUP";

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for_file(const std::filesystem::path& path, int seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Until the helper has written `lines` keys: each key is sent once the one
// before it was read, so a loaded machine cannot run two into one read.
bool wait_for_keys(const std::filesystem::path& path, std::size_t lines, int seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        std::ifstream in(path);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        if (count >= lines) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads keys from the terminal until q, writing each as code:extended.
TEST(TtyTerminalHelper, DISABLED_ReadKeys) {
    const char* out = std::getenv(helper_out_variable);
    ASSERT_NE(out, nullptr);
    const std::string base = out;
    kbd_init();
    // Neither may take back the raw input modes for good.
    const std::string setup = std::getenv(helper_setup_variable) != nullptr ? std::getenv(helper_setup_variable) : "";
    if (setup == "screen") presenter_start();
    if (setup == "modes") {
        std::system("stty isig icanon echo icrnl ixon");
        tty_input_wait(10);
    }
    std::system(("stty -a > " + base + ".raw").c_str());
    std::ofstream keys(base + ".keys");
    std::ofstream(base + ".ready") << "ready\n";
    while (true) {
        const std::uint8_t code = getkey();
        keys << int{code} << ":" << int{kbd.last_key_extended} << "\n" << std::flush;
        if (code == 'q') break;
    }
}

class TtyTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tmux > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        dir = std::filesystem::temp_directory_path() / ("addr_tty_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir);
        server = "addrtty" + dir.filename().string();
    }
    void TearDown() override {
        if (server.empty()) return;
        tmux("kill-server");
        std::filesystem::remove_all(dir);
    }

    int tmux(const std::string& args) {
        return std::system(("tmux -L " + server + " " + args + " > /dev/null 2>&1").c_str());
    }

    std::string tmux_output(const std::string& args) {
        const std::filesystem::path out = dir / "tmux.out";
        std::system(("tmux -L " + server + " " + args + " > " + out.string() + " 2>/dev/null").c_str());
        return file_text(out);
    }

    std::filesystem::path dir;
    std::string server;
};

class TtyTerminalRun : public TtyTerminal, public ::testing::WithParamInterface<const char*> {};

TEST_P(TtyTerminalRun, RawKeysMouseModeAndTheModesGivenBack) {
    // Each wait ends as soon as its file is there; the bound only has to hold
    // on a machine busy with the rest of the suite, where one of them has run
    // past ten seconds.
    constexpr int wait_seconds = 30;
    const std::string screen = std::string(helper_setup_variable) + "=" + GetParam() + " ";
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::filesystem::path base = dir / "helper";
    std::ofstream(dir / "run.sh") << "stty -a > " << base.string() << ".before\n"
                                  << screen << helper_out_variable << "=" << base.string() << " " << exe
                                  << " --gtest_also_run_disabled_tests --gtest_filter=TtyTerminalHelper.DISABLED_ReadKeys"
                                  << "\n"
                                  << "stty -a > " << base.string() << ".after\n"
                                  << "echo done > " << base.string() << ".done\n"
                                  << "sleep 30\n";
    ASSERT_EQ(tmux("new-session -d -x 80 -y 25 'sh " + (dir / "run.sh").string() + "'"), 0);
    ASSERT_TRUE(wait_for_file(base.string() + ".ready", wait_seconds));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The program asked the terminal for every mouse motion, in the SGR form.
    EXPECT_EQ(tmux_output("display-message -p '#{mouse_any_flag}#{mouse_sgr_flag}'"), "11\n");
    const std::string keys_file = base.string() + ".keys";
    std::size_t sent = 0;
    for (const char* key : {"F10", "C-c", "Escape", "Up", "y"}) {
        tmux(std::string("send-keys ") + key);
        // Keys sent apart, so Esc is not read as Alt with the next one.
        ASSERT_TRUE(wait_for_keys(keys_file, ++sent, wait_seconds)) << key;
    }
    // A click of the left button at the centre, as the terminal reports it.
    // The program reads the buttons' state, as a mouse driver's caller does:
    // a press and release that reach it in one read are no click at all, so
    // the release follows a while later, as a hand's would.
    tmux("send-keys -l \"$(printf '\\033[<0;40;13M')\"");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    tmux("send-keys -l \"$(printf '\\033[<0;40;13m')\"");
    ASSERT_TRUE(wait_for_keys(keys_file, ++sent, wait_seconds)) << "the click";
    tmux("send-keys q");
    ASSERT_TRUE(wait_for_file(base.string() + ".done", wait_seconds)) << tmux_output("capture-pane -p");

    const std::string keys = file_text(base.string() + ".keys");
    EXPECT_EQ(keys, "196:1\n3:0\n27:0\n200:1\n121:0\n13:0\n113:0\n") << tmux_output("capture-pane -p");
    const std::string raw = file_text(base.string() + ".raw");
    for (const char* flag : {"-isig", "-icanon", "-echo ", "-icrnl", "-ixon"})
        EXPECT_NE(raw.find(flag), std::string::npos) << flag << " in " << raw;
    EXPECT_EQ(file_text(base.string() + ".after"), file_text(base.string() + ".before"));
    EXPECT_EQ(tmux_output("display-message -p '#{mouse_any_flag}#{mouse_sgr_flag}'"), "00\n");
}

INSTANTIATE_TEST_SUITE_P(Setups, TtyTerminalRun, ::testing::Values("plain", "screen", "modes"));

}  // namespace

// ---------------------------------------------------------------------------
// Standard input that is a pipe, or closed: the test binary runs the disabled
// helper below with its standard input set up by the shell.

namespace {

constexpr const char* stream_out_variable = "ADDR_STREAM_HELPER_OUT";

// Reads keys until two Esc in a row, then tells what standard input is now.
TEST(TtyStreamHelper, DISABLED_ReadKeys) {
    const char* out = std::getenv(stream_out_variable);
    ASSERT_NE(out, nullptr);
    kbd_init();
    std::ofstream keys(out);
    int escapes = 0;
    while (escapes < 2) {
        const std::uint8_t code = getkey();
        keys << int{code} << ":" << int{kbd.last_key_extended} << "\n";
        escapes = code == key_esc ? escapes + 1 : 0;
    }
    keys << "pressed " << keypressed() << "\n";
    std::error_code error;
    keys << "stdin " << std::filesystem::read_symlink("/proc/self/fd/0", error).string() << "\n";
}

std::string run_stream_helper(const std::string& feed, const std::filesystem::path& out) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = feed + " " + stream_out_variable + "=" + out.string() + " " + exe +
                                " --gtest_also_run_disabled_tests --gtest_filter=TtyStreamHelper.DISABLED_ReadKeys"
                                " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return file_text(out);
}

TEST(TtyInput, PipedInputIsReadToItsEndThenEsc) {
    const std::filesystem::path out = std::filesystem::temp_directory_path() / "addr_stream_pipe.txt";
    const std::string text = run_stream_helper("printf 'y\\033[21~\\033OB\\033' |", out);
    std::filesystem::remove(out);
    EXPECT_EQ(text.substr(0, text.find("stdin")), "121:0\n196:1\n208:1\n27:0\n27:0\npressed 0\n");
}

TEST(TtyInput, ClosedStandardInputEndsAtOnceAndStaysTaken) {
    const std::filesystem::path out = std::filesystem::temp_directory_path() / "addr_stream_closed.txt";
    const std::string text = run_stream_helper("exec 0<&-;", out);
    std::filesystem::remove(out);
    EXPECT_EQ(text, "27:0\n27:0\npressed 0\nstdin /dev/null\n");
}

}  // namespace
