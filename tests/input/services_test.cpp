/*
 * Checks the timing, speaker, key-wait, memory and signal services against the state and the
 * elapsed time they leave behind. Timed calls are held between a lower bound, which is the
 * behaviour itself, and an upper one with some slack for the machine. The memory tests share one
 * arena, which their fixture resets before and after each test, and they do their sums in
 * paragraphs of 16 bytes with one more for each block's header.
 */
#include "input/services.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include "input/keyboard.h"
#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/tty_input.h"

namespace {

void input_from(const std::vector<TtyChunk>& chunks) {
    // Needed before kbd_init, which changes nothing on a kbd that is already set up.
    kbd = {};
    tty_input_use_script(std::span<const TtyChunk>(chunks.data(), chunks.size()), false);
    kbd_init();
}

// Runs f and gives the milliseconds it took.
template <typename F>
std::int64_t timed(F f) {
    const std::int64_t start = clock_ms();
    f();
    return clock_ms() - start;
}

TEST(Services, DelayWaitsAtLeastItsTime) {
    EXPECT_LT(timed([] { delay_ms(0); }), 5);
    for (std::uint16_t ms : {1, 30, 120}) {
        const std::int64_t took = timed([ms] { delay_ms(ms); });
        EXPECT_GE(took, ms);
        EXPECT_LT(took, ms + 60);
    }
}

// The divisor is 1193180 divided by the frequency, rounded down: 19 Hz gives 62798. At 18 Hz the
// result would be 66287, too large for 16 bits, so 18 and below give 0, and the speaker still
// counts as on.
TEST(Services, SoundOnProgramsTheTimerDivisor) {
    struct Case {
        std::uint16_t frequency;
        std::uint16_t divisor;
    };
    for (const Case& c : {Case{10, 0}, Case{0, 0}, Case{18, 0}, Case{19, 62798}, Case{897, 1330},
                          Case{200, 5965}, Case{3500, 340}, Case{65535, 18}}) {
        sound_on(c.frequency);
        EXPECT_EQ(speaker_state().divisor, c.divisor) << c.frequency;
        EXPECT_TRUE(speaker_state().on);
        sound_off();
        EXPECT_FALSE(speaker_state().on);
    }
}

TEST(Services, BeepTable) {
    struct Case {
        int kind;
        std::uint16_t divisor;
        std::int64_t ms;
    };
    for (const Case& c : {Case{0, 1330, 500}, Case{1, 1330, 500}, Case{2, 5965, 50}, Case{3, 340, 25}, Case{4, 39772, 25}}) {
        SCOPED_TRACE(c.kind);
        // The count of bells runs on through the whole program, so only its growth by one can be
        // checked. The divisor can still be read after the beep has switched the speaker off.
        const unsigned long bells = speaker_state().bells;
        const std::int64_t took = timed([&] { beep(c.kind); });
        EXPECT_EQ(speaker_state().bells, bells + 1);
        EXPECT_EQ(speaker_state().divisor, c.divisor);
        EXPECT_FALSE(speaker_state().on);
        EXPECT_GE(took, c.ms);
        EXPECT_LT(took, c.ms + 60);
    }
    // A kind outside the table, negative ones included, must return at once without sounding or
    // waiting.
    for (int kind : {5, -1, 100}) {
        const unsigned long bells = speaker_state().bells;
        EXPECT_LT(timed([kind] { beep(kind); }), 5);
        EXPECT_EQ(speaker_state().bells, bells);
    }
}

TEST(Services, ToneKeepsItsDurationAsAWait) {
    const std::int64_t took = timed([] { tone(440, 0.08); });
    EXPECT_GE(took, 80);
    EXPECT_LT(took, 140);
    EXPECT_EQ(speaker_state().divisor, 1193180 / 440);
    EXPECT_FALSE(speaker_state().on);
}

TEST(Services, WaitKeyPollsEveryTenthOfASecond) {
    struct Case {
        double seconds;
        std::int64_t at_least, below;
    };
    // No input at all: the whole time, and at least one pass of 100 ms.
    for (const Case& c : {Case{0, 100, 190}, Case{0.05, 100, 190}, Case{0.35, 300, 390}, Case{-1, 100, 190}}) {
        SCOPED_TRACE(c.seconds);
        input_from({{0, ""}});
        // Starts at 1 so that the 0 for no key must come from wait_key itself.
        std::uint8_t key = 1;
        const std::int64_t took = timed([&] { key = wait_key(c.seconds); });
        EXPECT_EQ(key, 0);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

TEST(Services, WaitKeyReturnsTheKeyAtTheNextPoll) {
    // The y arrives between the polls at 100 and 200 ms, so it is seen at the second one. The n
    // lies beyond the three seconds and is not reached.
    input_from({{0, ""}, {150, "y"}, {5000, "n"}});
    std::uint8_t key = 0;
    const std::int64_t took = timed([&] { key = wait_key(3); });
    EXPECT_EQ(key, 'y');
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 280);
    // A key already waiting is read after the first pass.
    input_from({{0, "\x1b[21~"}});
    const std::int64_t again = timed([&] { key = wait_key(3); });
    EXPECT_EQ(key, key_f10);
    EXPECT_EQ(kbd.last_key_extended, 1);
    EXPECT_GE(again, 100);
    EXPECT_LT(again, 190);
}

class DosMemory : public ::testing::Test {
protected:
    void SetUp() override { arena_reset(); }
    void TearDown() override { arena_reset(); }
};

// The most a single block can hold: all of the arena less the one paragraph its header takes.
constexpr std::uint32_t whole_arena = (arena_paragraphs - 1) * arena_paragraph;

std::uint16_t segment(void* block) { return arena_segment_of(block); }

// 100 bytes round up to 7 paragraphs, and the header makes 8. The next block's header follows
// directly, so its segment is 8 higher, and its own size of 0 costs one paragraph more. Freeing
// both must join the pieces into one area again.
TEST_F(DosMemory, LargestBlockAndAllocationInParagraphs) {
    EXPECT_EQ(dos_largest_block(), whole_arena);
    void* a = dos_alloc(100);   // 7 paragraphs and a header
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dos_largest_block(), whole_arena - 8 * 16);
    void* b = dos_alloc(0);      // a header alone
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(segment(b), segment(a) + 8);
    EXPECT_EQ(dos_largest_block(), whole_arena - 9 * 16);
    dos_free(a);
    dos_free(b);
    EXPECT_EQ(dos_largest_block(), whole_arena);
}

TEST_F(DosMemory, RequestsDosCannotSupplyGiveNone) {
    // The largest values test the rounding up to paragraphs: 0xFFFFFFF1 plus 15 wraps to 0 in 32
    // bits, and would then pass for an empty request that fits.
    for (std::uint32_t size : {whole_arena + 1, std::uint32_t{0xFFFF0}, std::uint32_t{0xFFFFFFFF}, std::uint32_t{0xFFFFFFF1}}) {
        EXPECT_EQ(dos_alloc(size), nullptr) << size;
        EXPECT_EQ(dos_largest_block(), whole_arena);
    }
    void* all = dos_alloc(whole_arena);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(dos_largest_block(), 0u);
    EXPECT_EQ(dos_alloc(1), nullptr);
    dos_free(all);
}

TEST_F(DosMemory, AllocHighPlacesTheBlockAtTheTopOfTheLargestArea) {
    void* low = dos_alloc(1000);
    ASSERT_NE(low, nullptr);
    const std::uint32_t before = dos_largest_block();
    void* block = dos_alloc_high(539);   // 34 paragraphs
    ASSERT_NE(block, nullptr);
    // A block's segment plus its paragraphs is the first paragraph after it, so equality with the
    // arena's size means that it ends exactly at the top.
    EXPECT_EQ(segment(block) + 34u, arena_paragraphs);
    // The free memory below stays in one piece, less the block and its header.
    EXPECT_EQ(dos_largest_block(), before - 35 * 16);
    // Memory given out later comes from the bottom, right after the first block.
    void* next = dos_alloc(16);
    // 1000 bytes take 63 paragraphs, and the new block's header takes one more.
    EXPECT_EQ(segment(next), segment(low) + 63 + 1);
    dos_free(next);
    dos_free(block);
    dos_free(low);
    EXPECT_EQ(dos_largest_block(), whole_arena);
}

TEST_F(DosMemory, AllocHighAtTheLimits) {
    EXPECT_EQ(dos_alloc_high(whole_arena + 1), nullptr);
    EXPECT_EQ(dos_largest_block(), whole_arena);
    // Exactly the largest block, or one paragraph less: the plain allocation.
    for (std::uint32_t size : {whole_arena, whole_arena - 16}) {
        void* block = dos_alloc_high(size);
        ASSERT_NE(block, nullptr) << size;
        // Paragraph 0 holds the header, so the block starts at 1. With one paragraph less there is
        // room below for a header alone, and the block stays at the bottom.
        EXPECT_EQ(segment(block), 1);
        dos_free(block);
    }
    // Two paragraphs less: a filler of one paragraph goes below it, and the
    // block ends at the top.
    void* block = dos_alloc_high(whole_arena - 32);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(segment(block) + (whole_arena - 32) / 16, arena_paragraphs);
    dos_free(block);
    // The whole arena is free again after one dos_free, so the filler was not left allocated.
    EXPECT_EQ(dos_largest_block(), whole_arena);
}

TEST_F(DosMemory, FreeOfSomethingElseChangesNothing) {
    void* a = dos_alloc(64);
    int outside = 0;
    dos_free(&outside);
    dos_free(nullptr);
    dos_free(static_cast<std::uint8_t*>(a) + 16);   // inside the block, not its start
    // 64 bytes are 4 paragraphs and a header, 5 in all. The figure is unchanged after the three
    // calls, so a pointer that is not the start of a block, or is null, frees nothing.
    EXPECT_EQ(dos_largest_block(), whole_arena - 5 * 16);
    dos_free(a);
    EXPECT_EQ(dos_largest_block(), whole_arena);
}

// By default either signal would end the test program, so getting past the two raises is itself a
// check. std::signal returns the previous setting, which shows that both are ignored, also after a
// second install. They stay ignored for the rest of the process.
TEST(Services, HandlersKeepInterruptAndQuitFromEndingTheProgram) {
    install_dos_handlers();
    install_dos_handlers();
    std::raise(SIGINT);
    std::raise(SIGQUIT);
    EXPECT_EQ(std::signal(SIGINT, SIG_IGN), SIG_IGN);
    EXPECT_EQ(std::signal(SIGQUIT, SIG_IGN), SIG_IGN);
}

}  // namespace
