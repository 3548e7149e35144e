/*
 * Checks the search for the menu's shared block, the making of a private one when none fits, and
 * the globals set up from the result. An argument of TVGV and eight characters carries a block
 * address; global_block_attach tries such arguments in turn, accepts a block by name and size, and
 * otherwise makes its own. global_block_init builds on that, filling defaults into a block made
 * here or converting the menu's text fields in place. Its results live in process-wide globals, so
 * its tests run in child processes, while the attach tests stay in the test process and clean up
 * through the fixture.
 */
#include "startup/global_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "input/services.h"
#include "menu_block.h"
#include "platform/cmdline.h"
#include "platform/dos_system.h"
#include "platform/shared_memory.h"
#include "startup/startup.h"
#include "support/startup_support.h"

namespace {

// ---- Block address argument ---------------------------------------------------

TEST(BlockAddress, EncodesLowNibbleFirstOffsetBeforeSegment) {
    struct Case {
        std::uint32_t address;
        const char* text;
    };
    // Each character is '0' plus four bits, lowest first. 0x12340010 has offset 0x0010, giving
    // 0100, then segment 0x1234, giving 4321. Values above 9 run on past the digits in ASCII, so
    // 0xA is ':' and 0xF is '?', not a hex letter.
    const Case cases[] = {
        {0x12340010u, "01004321"},
        {0x00000000u, "00000000"},
        {0xFFFFFFFFu, "????????"},
        {0x0000000Fu, "?0000000"},
        {0xF0000000u, "0000000?"},
        {0xA0001234u, "4321000:"},
    };
    for (const Case& c : cases) {
        // Eight characters and the closing NUL; the encoder returns this same text, so it can be
        // compared directly.
        char text[9];
        EXPECT_STREQ(block_address_encode(text, c.address), c.text);
        EXPECT_EQ(block_address_decode(c.text), c.address) << c.text;
    }
}

TEST(BlockAddress, RoundTripsAnyAddress) {
    // The fixed seed gives the same 1000 addresses on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t address = random();
        char text[9];
        block_address_encode(text, address);
        ASSERT_EQ(std::strlen(text), 8u);
        ASSERT_EQ(block_address_decode(text), address);
    }
}

TEST(BlockAddress, DecodingUsesOnlyTheLowFourBits) {
    // 'p' is 0x70 and 'q' is 0x71, so their low halves are 0 and 1; the whole word reads as
    // 01004321. The second word does the same with mixed high halves, among them bytes above 0x7F,
    // which are negative where char is signed.
    EXPECT_EQ(block_address_decode("pqpptsrq"), 0x12340010u);
    EXPECT_EQ(block_address_decode("\xF0\xE1\x30\x20\x44\x53\x62\x71"), 0x12340010u);
}

TEST(BlockAddress, MissingCharactersCountAsZero) {
    EXPECT_EQ(block_address_decode(""), 0u);
    // The characters present keep their places: in "01" the 1 is the second nibble and counts
    // 0x10. With seven characters only the top nibble is lost, so 0x12340010 becomes 0x02340010.
    EXPECT_EQ(block_address_decode("01"), 0x00000010u);
    EXPECT_EQ(block_address_decode("0100432"), 0x02340010u);
    // Past the eighth character nothing more is read.
    EXPECT_EQ(block_address_decode("01004321FFFF"), 0x12340010u);
}

// ---- Length-prefixed fields ---------------------------------------------------

TEST(PstringToCstring, MovesTheTextDownOrEmptiesAFieldItDoesNotFit) {
    struct Case {
        std::size_t capacity;
        std::string field;        // as stored: length byte, characters, then filler
        std::size_t length;       // result
        std::string text;         // NUL-terminated text afterwards
    };
    // A length fits while it is below the capacity, as dropping the length byte makes room for the
    // NUL: in 80 bytes 0x4F (79) is kept and 0x50 (80) empties the field. The literal "\x03" "ABC"
    // is split because A, B and C are hex digits and would otherwise join the escape.
    const std::vector<Case> cases = {
        {9, std::string("\x08OPERATOR", 9), 8, "OPERATOR"},
        {9, std::string("\x09OPERATOR", 9), 0, ""},
        {9, std::string("\xFFOPERATOR", 9), 0, ""},
        {9, std::string("\x03" "ABCxxxxx", 9), 3, "ABC"},
        {9, std::string("\x00xxxxxxxx", 9), 0, ""},
        {41, std::string("\x28") + std::string(40, 'L'), 40, std::string(40, 'L')},
        {80, std::string("\x4F") + std::string(79, 'R'), 79, std::string(79, 'R')},
        {80, std::string("\x50") + std::string(79, 'R'), 0, ""},
        {1, std::string("\x00", 1), 0, ""},
        {1, std::string("\x01", 1), 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> field(c.field.begin(), c.field.end());
        field.push_back(0xEE);    // the byte after the field must stay
        EXPECT_EQ(pstring_to_cstring(field.data(), c.capacity), c.length) << c.capacity;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(field.data())), c.text);
        EXPECT_EQ(field[c.capacity], 0xEE);
    }
}

TEST(ProgramName, FileNamePartWithoutExtensionCutToEight) {
    struct Case {
        const char* path;
        const char* name;
    };
    // The name starts after the last backslash, slash or colon, and only a dot after that point
    // begins an extension: "dir.d/prog" stays "prog". The cut to eight comes last, so the long
    // name ends as "averylon".
    const Case cases[] = {
        {"C:\\ADDRESS\\ADDRFIX.EXE", "ADDRFIX"},
        {"UKNOWN.EXE", "UKNOWN"},
        {"./build/addrfix", "addrfix"},
        {"/opt/x/averylongprogramname", "averylon"},
        {"C:PROG.EXE", "PROG"},
        {"dir.d/prog", "prog"},
        {"", ""},
        {"/", ""},
    };
    for (const Case& c : cases) {
        char name[9];
        EXPECT_STREQ(program_name_from_path(name, c.path), c.name) << c.path;
    }
}

// ---- Finding or making the block ----------------------------------------------

std::uint32_t private_address(std::uint16_t offset) { return test_block_address(offset); }

// For the address 0x12340010 this gives "TVGV01004321", the form in which a block is announced on
// the command line.
std::string block_argument(std::uint32_t address) {
    char text[9];
    return std::string("TVGV") + block_address_encode(text, address);
}

// Notes what each test takes so that TearDown can give it back even after a failed assertion. The
// two lists are kept apart because the two kinds of memory are returned differently: shared blocks
// by address, blocks made by the attach through dos_free.
class GlobalBlockAttach : public ::testing::Test {
protected:
    void TearDown() override {
        for (std::uint32_t address : made) shared_block_remove(address);
        for (void* block : allocated) dos_free(block);
        cmdline_set(0, nullptr);
    }

    // A block smaller than the full size is left without its fields, since writing them would run
    // past its end; a test that wants a name in such a block copies it in itself. The result may
    // be null, so callers check it first.
    std::uint8_t* make_block(std::uint16_t offset, const MenuBlockFields& fields, std::size_t size = block_total_size) {
        const std::uint32_t address = private_address(offset);
        std::uint8_t* block = shared_block_create(address, size);
        made.push_back(address);
        if (block != nullptr && size >= block_total_size) menu_block_write(block, fields);
        return block;
    }

    void set_arguments(std::vector<std::string> arguments) { test_arguments_set(std::move(arguments)); }

    struct Result {
        bool ok;
        std::uint32_t address;
        std::uint8_t* block;
        std::uint8_t self_allocated;
    };
    Result attach() {
        // The start values differ from any result the tests expect: 0x55 is neither 0 nor 1, so
        // self_allocated passes a comparison only if the attach really wrote it.
        Result result{false, 0xDEADBEEFu, nullptr, 0x55};
        result.ok = global_block_attach(global_block_name, block_data_size, result.address, result.block,
                                        result.self_allocated);
        // A block found through an argument is not noted here, as it belongs to the list of shared
        // blocks and must not go to dos_free.
        if (result.ok && result.self_allocated == 1) allocated.push_back(result.block);
        return result;
    }

    std::vector<std::uint32_t> made;
    std::vector<void*> allocated;
};

// The nine bytes compared take in the closing NUL, so a block made here carries its name in the
// NUL-terminated form, not the length-prefixed one. The ASSERT leaves only this helper, before the
// pointer is read; the calling test goes on.
void expect_self_made(const std::uint8_t* block) {
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "TALVORIN", 9), 0);
    EXPECT_EQ(menu_block_size(block), 539u);
}

TEST_F(GlobalBlockAttach, NoArgumentMakesABlock) {
    set_arguments({});
    const Result result = attach();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.self_allocated, 1);
    expect_self_made(result.block);
}

TEST_F(GlobalBlockAttach, FindsTheMenuBlockInEitherNameForm) {
    // Each form gets an offset of its own, because the first block stays in place until TearDown.
    for (const bool prefixed : {false, true}) {
        MenuBlockFields fields;
        fields.name_length_prefixed = prefixed;
        std::uint8_t* menu = make_block(prefixed ? 2 : 1, fields);
        ASSERT_NE(menu, nullptr);
        set_arguments({"DATA", "-CS", block_argument(private_address(prefixed ? 2 : 1))});
        const Result result = attach();
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.self_allocated, 0);
        EXPECT_EQ(result.address, private_address(prefixed ? 2 : 1));
        ASSERT_NE(result.block, nullptr);
        // The block is the menu's memory, not a copy.
        result.block[block_header_size + access_level_offset] = 77;
        EXPECT_EQ(menu[block_header_size + access_level_offset], 77);
    }
}

TEST_F(GlobalBlockAttach, SkipsAddressesWithoutTheBlockAndTakesTheNext) {
    // Each address before the last fails for a different reason: nothing made at 2, a lower-case
    // name at 3, only 200 bytes at 4, one byte too few at 5. The good block at 1 is named last, so
    // finding it proves that no earlier miss ended the search.
    MenuBlockFields fields;
    ASSERT_NE(make_block(1, fields), nullptr);
    std::uint8_t* wrong_name = make_block(3, fields);
    ASSERT_NE(wrong_name, nullptr);
    std::memcpy(wrong_name, "talvorin", 9);
    ASSERT_NE(make_block(4, fields, 200), nullptr);    // too small to be a block
    std::uint8_t* short_by_one = make_block(5, fields, block_total_size - 1);
    ASSERT_NE(short_by_one, nullptr);
    // With the right name in place, the missing byte is the only thing left that can rule this
    // block out.
    std::memcpy(short_by_one, "TALVORIN", 9);

    set_arguments({block_argument(private_address(2)),    // nothing there
                   block_argument(private_address(3)), block_argument(private_address(4)),
                   block_argument(private_address(5)), block_argument(private_address(1))});
    const Result result = attach();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.self_allocated, 0);
    EXPECT_EQ(result.address, private_address(1));
}

TEST_F(GlobalBlockAttach, NameMustMatchExactly) {
    // Two forms are good: TALVORIN with a NUL after it, or with the length byte 8 before it. The
    // cases miss each by little: wrong case, a wrong last letter, '!' in place of the NUL, and the
    // length bytes 7 and 9 before the right letters.
    const struct {
        const char* bytes;   // 9 bytes at offset 0
    } cases[] = {
        {"talvorin\0"}, {"TALVORIX\0"}, {"TALVORIN!"}, {"\x07TALVORIN"}, {"\x09TALVORIN"}, {"\x08talvorin"},
    };
    // The blocks of earlier cases are still there, so each case moves on to a fresh offset.
    std::uint16_t offset = 10;
    for (const auto& c : cases) {
        std::uint8_t* block = make_block(offset, MenuBlockFields{});
        ASSERT_NE(block, nullptr);
        std::memcpy(block, c.bytes, 9);
        set_arguments({block_argument(private_address(offset))});
        const Result result = attach();
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.self_allocated, 1) << offset;
        expect_self_made(result.block);
        ++offset;
    }
}

TEST_F(GlobalBlockAttach, LowerCaseArgumentIsNoBlockAddress) {
    ASSERT_NE(make_block(1, MenuBlockFields{}), nullptr);
    // The address itself is good and a block stands there, so only the spelling of the prefix can
    // cause the refusal. In the second round a single small letter, "TvGV", is enough.
    std::string argument = block_argument(private_address(1));
    argument.replace(0, 4, "tvgv");
    set_arguments({argument});
    EXPECT_EQ(attach().self_allocated, 1);
    argument.replace(0, 4, "TvGV");
    set_arguments({argument});
    EXPECT_EQ(attach().self_allocated, 1);
}

TEST_F(GlobalBlockAttach, ArgumentOneIsScannedToo) {
    ASSERT_NE(make_block(1, MenuBlockFields{}), nullptr);
    // The search starts at the first argument, the same place where the data directory may stand.
    set_arguments({block_argument(private_address(1))});
    const Result result = attach();
    EXPECT_EQ(result.self_allocated, 0);
    EXPECT_EQ(result.address, private_address(1));
}

TEST_F(GlobalBlockAttach, HostileArgumentsNeverCrash) {
    std::mt19937 random(4711);
    // These words decode to addresses where no block stands, so each must end in a block made
    // here. '/' is 0x2F and '?' is 0x3F, so both runs of eight come to 0xFFFFFFFF, and the 5000
    // characters are read only up to the eighth.
    std::vector<std::string> hostile = {"TVGV", "TVGV0", "TVGV\xFF\xFE\xFD", "TVGV" + std::string(5000, '?'),
                                        "TVGV////////", "TVGV00000000", "TVGV????????", "TVGV\x01\x02"};
    for (int i = 0; i < 200; ++i) {
        std::string word = "TVGV";
        const int length = static_cast<int>(random() % 20);
        // The added bytes run from 1 to 255; a zero would end the argument early and shorten the
        // case.
        for (int k = 0; k < length; ++k) word += static_cast<char>(1 + random() % 255);
        hostile.push_back(word);
    }
    for (const std::string& word : hostile) {
        // Giving the word twice makes the search go on after its first miss. The blocks made are
        // freed only in TearDown, so all 208 are held at the same time.
        set_arguments({word, word});
        const Result result = attach();
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.self_allocated, 1);
    }
}

// ---- The initialiser, in a process of its own ---------------------------------

// The initialiser runs once per process and may end it, so each case runs it
// in a child; the child's exit status tells how many checks failed.
void check(bool ok, const char* what) { child_check(ok, what); }

// Reads through block_data_area, so it can be used only after the initialiser has set that
// pointer, which here means inside the child.
std::string field(std::size_t offset, std::size_t size) {
    return menu_block_detail::field_text(block_data_area + offset, size);
}

std::FILE* trace_file = nullptr;
void trace_to_file(const char* event) {
    // Flushing after each event puts the line in the file at once, whichever way the child ends.
    std::fprintf(trace_file, "%s\n", event);
    std::fflush(trace_file);
}

using GlobalBlockInit = GlobalBlockAttach;

TEST_F(GlobalBlockInit, MadeBlockGetsTheDefaultsAndIsFreedOnceAtExit) {
    const std::string trace_path = ::testing::TempDir() + "global_block_trace_" + std::to_string(getpid());
    // A file left from before could satisfy the check below even if the child wrote nothing.
    std::remove(trace_path.c_str());
    set_arguments({"-CS"});
    // The trace hook is set before the first call so that it sees both making and release. The
    // access level is changed from its default 0 to 9 between the calls: a second run that filled
    // in defaults again would put it back to 0. The child leaves by std::exit, not _Exit, because
    // the release hangs on an exit handler.
    EXPECT_EXIT(
        {
            trace_file = std::fopen(trace_path.c_str(), "w");
            startup_trace = trace_to_file;
            global_block_init();
            check(block_found == 0, "block_found");
            check(block_self_allocated == 1, "self allocated");
            check(global_block != nullptr && block_data_area == global_block + 13, "data area");
            check(std::strcmp(program_name, "addrfix") == 0, "program name");
            check(field(operator_name_offset, 9) == "********", "operator");
            check(field(system_name_offset, 9) == "addrfix", "system name");
            check(block_data_area[access_level_offset] == 0, "access level");
            check(field(licensee_name_offset, 41) == "Velmora Software Pty. Ltd.", "licensee");
            check(field(reserved_text_offset, 80).empty(), "reserved");
            check(block_data_area[string_format_offset] == 'C', "format");
            std::uint8_t* first = global_block;
            block_data_area[access_level_offset] = 9;
            global_block_init();
            check(global_block == first && block_data_area[access_level_offset] == 9, "second call changes nothing");
            std::exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
    // One release at exit: the second call registered no second handler.
    EXPECT_EQ(test_file_read(trace_path), "global block\nglobal block release\n");
    std::remove(trace_path.c_str());
}

TEST_F(GlobalBlockInit, MenuBlockInPFormIsConvertedInPlace) {
    MenuBlockFields fields;
    // 'P' marks the text fields as length-prefixed, which is what sets off the conversion;
    // afterwards the mark must read 'C', or a second program given the same block would convert it
    // again.
    fields.string_format = 'P';
    fields.operator_name = "OPERATOR";                 // length byte 8 in a 9-byte field
    fields.system_name = "TOOLONGXX";                  // length byte 9: emptied
    fields.licensee_name = std::string(40, 'L');
    fields.reserved_text = "A reserved text";
    fields.access_level = 200;
    std::uint8_t* menu = make_block(1, fields);
    ASSERT_NE(menu, nullptr);
    // Taken before the child starts, as the child changes the very memory that menu points to.
    std::vector<std::uint8_t> before(menu, menu + block_total_size);
    set_arguments({"DATA", block_argument(private_address(1))});
    EXPECT_EXIT(
        {
            global_block_init();
            check(block_found == 1, "block_found");
            check(block_self_allocated == 0, "self allocated");
            std::exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
    // The block is shared memory, so what the child converted is visible here after it has ended.
    const MenuBlockFields after = menu_block_read(menu);
    EXPECT_EQ(after.string_format, 'C');
    EXPECT_EQ(after.operator_name, "OPERATOR");
    EXPECT_EQ(after.system_name, "");
    EXPECT_EQ(after.licensee_name, std::string(40, 'L'));
    EXPECT_EQ(after.reserved_text, "A reserved text");
    EXPECT_EQ(after.access_level, 200);
    // The header and the menu's own bytes are left alone.
    for (std::size_t i = 0; i < block_header_size; ++i) EXPECT_EQ(menu[i], before[i]) << i;
    // Bytes 140 to 524 of the data area must come through unchanged; the converted texts and the
    // format mark lie outside this range.
    for (std::size_t i = block_header_size + 140; i < block_header_size + 525; ++i) EXPECT_EQ(menu[i], before[i]) << i;
}

TEST_F(GlobalBlockInit, MenuBlockInCFormIsLeftAsItIs) {
    // 'X' stands for a mark that is neither known form: it must not set off a conversion, and it
    // must not be replaced by 'C' either. The whole block is compared byte for byte.
    for (const char format : {'C', 'X'}) {
        MenuBlockFields fields;
        fields.string_format = format;
        std::uint8_t* menu = make_block(format == 'C' ? 1 : 2, fields);
        ASSERT_NE(menu, nullptr);
        std::vector<std::uint8_t> before(menu, menu + block_total_size);
        set_arguments({block_argument(private_address(format == 'C' ? 1 : 2))});
        EXPECT_EXIT(
            {
                global_block_init();
                std::exit(block_found == 1 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(std::vector<std::uint8_t>(menu, menu + block_total_size), before) << format;
    }
}

TEST_F(GlobalBlockInit, OnDos2TheProgramNameIsUnknown) {
    set_arguments({});
    // The version is changed inside the child, so the setting goes away with it and the other
    // tests keep theirs. The fallback name also ends up in the block as the system name.
    EXPECT_EXIT(
        {
            dos_version_set_for_test(2, 0);
            global_block_init();
            check(std::strcmp(program_name, "UKNOWN") == 0, "program name");
            check(field(system_name_offset, 9) == "UKNOWN", "system name");
            std::_Exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalBlockInit, ReleaseGivesBackOnlyABlockMadeHere) {
    set_arguments({});
    // The largest free block is measured before, during and after: it must shrink when the block
    // is made and return to the same figure on release. A block made here starts on a paragraph,
    // so the offset half of its address is 0 and the segment half is not. _Exit then skips the
    // exit handlers, leaving the explicit release as the only one.
    EXPECT_EXIT(
        {
            const std::uint32_t free_before = dos_largest_block();
            global_block_init();
            check(dos_largest_block() < free_before, "block taken from conventional memory");
            check(block_address != 0 && (block_address & 0xFFFF) == 0, "address is the block's segment");
            global_block_release();
            check(global_block == nullptr && block_self_allocated == 0, "released");
            check(dos_largest_block() == free_before, "memory given back");
            std::_Exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");

    ASSERT_NE(make_block(1, MenuBlockFields{}), nullptr);
    set_arguments({block_argument(private_address(1))});
    // For a block found through an argument the same release must change nothing: the pointer and
    // block_found keep their values, and the memory stays for its owner. The parent's TearDown
    // removes it later.
    EXPECT_EXIT(
        {
            global_block_init();
            std::uint8_t* menu = global_block;
            global_block_release();
            check(global_block == menu && block_found == 1, "a menu block stays the menu's");
            std::_Exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalBlockInit, NoBlockToBeHadEndsTheProgramWithTheMessage) {
    set_arguments({});
    // Requests of 1024 use up the memory quickly and requests of 16 take the scraps they leave, so
    // the initialiser finds nothing for its own block. It must not return: exit code 3 would show
    // that it did, while the stop ends with 0 and the message.
    EXPECT_EXIT(
        {
            // Take conventional memory until none is left.
            while (dos_alloc(1024) != nullptr) {
            }
            while (dos_alloc(16) != nullptr) {
            }
            global_block_init();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "Unable To Locate/Allocate The Requested Global Variable Space");
}

}  // namespace
