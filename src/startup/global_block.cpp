/*
 * Gives the program a block of global variables that it can share with others. global_block_attach
 * looks through the command line for the address of an existing block and allocates a new one if
 * none fits. global_block_init then fills a new block with defaults or converts the strings of a
 * found one, and registers the release for exit. The address travels between programs as eight
 * characters, written by block_address_encode and read by block_address_decode.
 */
#include "startup/global_block.h"

#include <cstdlib>
#include <cstring>

#include "input/services.h"
#include "platform/arena.h"
#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/dos_system.h"
#include "platform/shared_memory.h"
#include "startup/startup.h"

std::uint32_t block_address = 0;
std::uint8_t* global_block = nullptr;
std::uint8_t* block_data_area = nullptr;
std::uint8_t block_self_allocated = 0;
// Set when the block came from the command line, clear when this program allocated it.
std::uint8_t block_found = 0;
char program_name[9] = {};

namespace {

constexpr const char* block_argument_prefix = "TVGV";
constexpr const char* no_block_message = "Unable To Locate/Allocate The Requested Global Variable Space";
constexpr const char* console_line_end = "\n\r";
// DOS 2 passes no program path; the name is then taken as from this one.
constexpr const char* dos2_program_path = "UKNOWN.EXE";
constexpr const char* default_operator_name = "********";
constexpr const char* default_licensee_name = "Velmora Software Pty. Ltd.";
constexpr std::uint8_t format_c = 'C';
constexpr std::uint8_t format_p = 'P';

bool global_block_done = false;

// The name stands in the 9 bytes either NUL-terminated or after its length byte.
bool block_name_matches(const std::uint8_t* bytes, const char* name) {
    const std::size_t n = std::strlen(name);
    // Either form takes one byte besides the name, for the NUL or the length, so a longer name
    // cannot match and is refused before the bytes are compared.
    if (n + 1 > block_name_size) return false;
    if (std::memcmp(bytes, name, n) == 0 && bytes[n] == 0) return true;
    return bytes[0] == n && std::memcmp(bytes + 1, name, n) == 0;
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    // Lowest byte first, whatever the host's own order: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes text NUL-terminated into a field of `capacity` bytes, cut to fit.
void put_text(std::uint8_t* field, std::size_t capacity, const char* text) {
    std::size_t n = std::strlen(text);
    // The capacity must be at least 1, since the subtraction is unsigned. Bytes after the NUL keep
    // their old contents.
    if (n > capacity - 1) n = capacity - 1;
    std::memcpy(field, text, n);
    field[n] = 0;
}

void program_name_set() {
    const char* path = dos_version_major() >= 3 ? cmdline_word(0) : dos2_program_path;
    program_name_from_path(program_name, path);
}

void data_area_fill_defaults(std::uint8_t* data) {
    put_text(data + operator_name_offset, operator_name_size, default_operator_name);
    // Needs program_name, so program_name_set has to run first.
    put_text(data + system_name_offset, system_name_size, program_name);
    data[access_level_offset] = 0;
    put_text(data + licensee_name_offset, licensee_name_size, default_licensee_name);
    put_text(data + reserved_text_offset, reserved_text_size, "");
    data[string_format_offset] = format_c;
}

void data_area_convert(std::uint8_t* data) {
    if (data[string_format_offset] != format_p) return;
    pstring_to_cstring(data + operator_name_offset, operator_name_size);
    pstring_to_cstring(data + system_name_offset, system_name_size);
    pstring_to_cstring(data + licensee_name_offset, licensee_name_size);
    pstring_to_cstring(data + reserved_text_offset, reserved_text_size);
    // Marks the strings as converted. A second pass would take the first letter of each one for a
    // length byte.
    data[string_format_offset] = format_c;
}

}  // namespace

void global_block_init() {
    if (global_block_done) return;
    global_block_done = true;
    if (!global_block_attach(global_block_name, block_data_size, block_address, global_block,
                             block_self_allocated)) {
        // The program cannot go on without the block; it ends here, with status 0 and before the
        // release handler is registered.
        console_write(no_block_message);
        console_write(console_line_end);
        std::exit(0);
    }
    startup_note("global block");
    block_data_area = global_block + block_header_size;
    program_name_set();
    if (block_self_allocated != 0) {
        data_area_fill_defaults(block_data_area);
        block_found = 0;
    } else {
        block_found = 1;
        data_area_convert(block_data_area);
    }
    std::atexit(global_block_release);
}

bool global_block_attach(const char* name, std::uint16_t data_size, std::uint32_t& address,
                         std::uint8_t*& block, std::uint8_t& self_allocated) {
    const std::size_t total = block_header_size + data_size;
    address = 0;
    block = nullptr;
    for (int i = 1; i < cmdline_count() && block == nullptr; ++i) {
        const char* word = cmdline_word(i);
        // Words without the prefix are passed over, as are addresses that cannot be mapped or that
        // hold a block of another name. The first match ends the search and stays mapped.
        if (std::strncmp(word, block_argument_prefix, 4) != 0) continue;
        const std::uint32_t candidate = block_address_decode(word + 4);
        std::uint8_t* view = shared_block_map(candidate, total);
        if (view == nullptr) continue;
        if (block_name_matches(view + block_name_offset, name)) {
            address = candidate;
            block = view;
            self_allocated = 0;
        } else {
            shared_block_unmap(view, total);
        }
    }
    if (block != nullptr) return true;

    void* made = dos_alloc_high(static_cast<std::uint32_t>(total));
    if (made == nullptr) return false;
    block = static_cast<std::uint8_t*>(made);
    // The segment goes into the high half and the offset is 0: segment 0x1234 gives 0x12340000.
    address = static_cast<std::uint32_t>(arena_segment_of(made)) << 16;
    put_text(block + block_name_offset, block_name_size, name);
    put_u32(block + block_size_offset, static_cast<std::uint32_t>(total));
    self_allocated = 1;
    return true;
}

void global_block_release() {
    startup_note("global block release");
    // An attached block belongs to the program that allocated it, so it is not freed here.
    // Clearing the fields below makes a second call return at this test.
    if (global_block == nullptr || block_self_allocated == 0) return;
    dos_free(global_block);
    global_block = nullptr;
    block_data_area = nullptr;
    block_address = 0;
    block_self_allocated = 0;
}

std::uint32_t block_address_decode(const char* text) {
    std::uint32_t address = 0;
    bool ended = false;
    for (int i = 0; i < 8; ++i) {
        // Text shorter than eight characters is not read past its NUL; the missing high digits
        // count as 0, so "21" gives 0x12.
        if (!ended && text[i] == 0) ended = true;
        const std::uint32_t nibble = ended ? 0 : static_cast<std::uint8_t>(text[i]) & 0x0Fu;
        address |= nibble << (4 * i);
    }
    return address;
}

char* block_address_encode(char* out, std::uint32_t address) {
    // The lowest digit comes first, so 0x12340000 becomes "00004321". Digits above 9 continue in
    // ASCII after '9', 10 being ':', and decoding needs only the low four bits of each character.
    // out must hold 9 bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>('0' + ((address >> (4 * i)) & 0x0Fu));
    out[8] = 0;
    return out;
}

std::size_t pstring_to_cstring(std::uint8_t* field, std::size_t capacity) {
    if (capacity == 0) return 0;
    const std::size_t length = field[0];
    // A length that leaves no room for the NUL cannot be valid for this field, so the text is
    // emptied rather than cut.
    if (length > capacity - 1) {
        field[0] = 0;
        return 0;
    }
    // Source and target overlap by all but one byte, hence memmove: 03 A B C becomes A B C 00.
    std::memmove(field, field + 1, length);
    field[length] = 0;
    return length;
}

char* program_name_from_path(char* out, const char* path) {
    const char* start = path;
    for (const char* p = path; *p != 0; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') start = p + 1;
    std::size_t n = std::strlen(start);
    // The search begins after the last separator, so a dot in a directory name does not count, and
    // a leading dot is kept as part of the name. "C:\TOOLS\MENU.EXE" gives "MENU".
    if (const char* dot = std::strrchr(start, '.'); dot != nullptr && dot != start)
        n = static_cast<std::size_t>(dot - start);
    // With the NUL this fills at most 9 bytes, the size of program_name.
    if (n > 8) n = 8;
    std::memcpy(out, start, n);
    out[n] = 0;
    return out;
}
