#include "startup/memory.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "input/keyboard.h"
#include "platform/console.h"

namespace {
constexpr const char* not_enough_memory = "NOT ENOUGH MEMORY";
constexpr const char* invalid_pointer = "Invalid pointer operation";
constexpr const char* press_any_key = "Press Any Key to Continue";
bool memory_done = false;
}  // namespace

void memory_init() {
    if (memory_done) return;
    memory_done = true;
    kbd_init();
}

void* mem_alloc(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) fatal_stop(not_enough_memory);
    return block;
}

void mem_free(void* block) {
    if (block == nullptr) fatal_stop(invalid_pointer);
    std::free(block);
}

std::size_t mem_probe(std::size_t size) {
    std::size_t low = 0, high = size;
    while (true) {
        void* block = std::malloc(high == 0 ? 1 : high);
        if (block != nullptr) {
            std::free(block);
            return high;
        }
        if (high - low <= 1) return low;
        high = low + (high - low) / 2;
    }
}

[[noreturn]] void fatal_stop(const char* message) {
    console_clear_screen();
    std::string text = std::string(message) + " " + press_any_key;
    const std::size_t s = text.size();
    const std::string rule(s, '\xC4');
    console_set_attr(0x70);
    const int left = (80 - static_cast<int>(s)) / 2;
    console_goto(left, 10);
    console_write(("\xDA\xC4" + rule + "\xC4\xBF\r\n").c_str());
    console_goto(left, 11);
    console_write(("\xB3 " + text + " \xB3\r\n").c_str());
    console_goto(left, 12);
    console_write(("\xC0\xC4" + rule + "\xC4\xD9\r\n").c_str());
    console_set_attr(0x07);
    getkey();
    console_clear_screen();
    std::exit(0);
}

void handle_table_init() {}
void handle_table_restore() {}
