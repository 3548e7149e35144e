// Fuzz target: TVATTR.SET of outside bytes read by attr_file_read, bad lines
// shown on the real error screen, whose key wait is answered at once. The
// pieces it reports stay within their 79 and 10 characters, and settings
// written back by attr_file_write read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "input/keyboard.h"
#include "screen/video.h"
#include "startup/attr_file.h"
#include "fuzz_scratch.h"

namespace {

constexpr const char* attr_name = "TVATTR.SET";
constexpr const char* written_name = "TVATTR.OUT";
constexpr std::size_t line_max = 79;
constexpr std::size_t value_max = 10;

std::uint8_t answer_key() {
    if (std::strlen(attr_current_line()) > line_max || std::strlen(attr_current_value()) > value_max) std::abort();
    return key_esc;
}

void defaults_set() {
    active_attr = 0x70;
    inactive_attr = 0x07;
    edit_attr = 0x0F;
    snow_flag = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        fuzz_scratch_dir();
        kbd_init();
        kbd.getkey_entry = answer_key;
        return true;
    }();
    (void)ready;
    defaults_set();
    fuzz_file_write(attr_name, data, size);
    attr_file_read(attr_name);
    if (active_attr == 0 || inactive_attr == 0 || edit_attr == 0) return 0;   // reported, and not written back
    const std::uint8_t read_back[] = {active_attr, inactive_attr, edit_attr, snow_flag};
    attr_file_write(written_name);
    defaults_set();
    active_attr = inactive_attr = edit_attr = 1;
    attr_file_read(written_name);
    const std::uint8_t again[] = {active_attr, inactive_attr, edit_attr, snow_flag};
    if (std::memcmp(read_back, again, sizeof again) != 0) std::abort();
    return 0;
}
