#include "startup/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "input/keyboard.h"
#include "platform/console.h"
#include "platform/dos_system.h"
#include "platform/psp.h"
#include "startup/startup.h"

namespace {

constexpr const char* not_enough_memory = "NOT ENOUGH MEMORY";
constexpr const char* invalid_pointer = "Invalid pointer operation";
constexpr const char* press_any_key = "Press Any Key to Continue";
constexpr const char* handles_not_extended = "Unable to Extend File Handle Count.  Press Any Key";
constexpr const char* console_line_end = "\n\r";
constexpr const char* console_row_end = "\r\n";
constexpr std::uint8_t stop_box_attr = 0x70;
constexpr std::uint8_t normal_console_attr = 0x07;
constexpr int screen_columns = 80;
constexpr std::size_t longest_box_text = 75;   // (80 - 75) div 2 + 75 + 4 - 1 = column 80

// Each block carries a header in front of it: its size, so that the heap
// knows what a free gives back, and its place in the list of blocks in use,
// which keeps every live block reachable from here to the end of the run
// (the window manager and others hold only the caller's part). The header's
// size keeps the caller's part aligned for any type.
struct BlockHeader {
    std::size_t size;
    BlockHeader* previous;
    BlockHeader* next;
};
constexpr std::size_t block_header =
    (sizeof(BlockHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
BlockHeader* blocks_in_use = nullptr;

bool memory_done = false;
std::size_t heap_limit = SIZE_MAX;
std::size_t heap_in_use = 0;

// What the stop needs to draw, read its key and run the exit handlers; held
// untouched until then.
constexpr std::size_t reserve_size = std::size_t{1} << 20;
void* reserve_block = nullptr;
bool stop_armed = false;
std::thread::id main_thread{};
void (*stop_cleanup)() = nullptr;
bool stopping = false;

// The new handler: the main thread stops; another thread's allocation fails
// as it would without a handler, and its owner stops (memory.h).
void out_of_memory() {
    if (memory_on_main_thread()) memory_stop();
    throw std::bad_alloc();
}

bool handle_table_done = false;
bool extended_table_in_use = false;
std::uint32_t saved_handle_count = 0;

void* heap_take(std::size_t size) {
    const std::size_t wanted = size == 0 ? 1 : size;
    if (wanted > heap_limit - heap_in_use || wanted > SIZE_MAX - block_header) return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(block_header + wanted));
    if (header == nullptr) return nullptr;
    header->size = wanted;
    header->previous = nullptr;
    header->next = blocks_in_use;
    if (blocks_in_use != nullptr) blocks_in_use->previous = header;
    blocks_in_use = header;
    heap_in_use += wanted;
    return reinterpret_cast<unsigned char*>(header) + block_header;
}

void heap_give_back(void* block) {
    auto* header = reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - block_header);
    if (header->previous != nullptr) header->previous->next = header->next;
    else blocks_in_use = header->next;
    if (header->next != nullptr) header->next->previous = header->previous;
    heap_in_use -= header->size;
    std::free(header);
}

}  // namespace

void memory_init() {
    if (memory_done) return;
    memory_done = true;
    kbd_init();
}

void memory_limit_set(std::size_t bytes) { heap_limit = bytes; }
std::size_t memory_in_use() { return heap_in_use; }

void* mem_alloc(std::size_t size) {
    void* block = heap_take(size);
    if (block == nullptr) fatal_stop(not_enough_memory);
    return block;
}

void mem_free(void* block) {
    if (block == nullptr) fatal_stop(invalid_pointer);
    heap_give_back(block);
}

std::size_t mem_probe(std::size_t size) {
    std::size_t high = size;
    while (true) {
        if (void* block = heap_take(high); block != nullptr) {
            heap_give_back(block);
            return high;
        }
        if (high == 0) return 0;
        high /= 2;
    }
}

FatalBox fatal_stop_box(const char* message) {
    std::string text = std::string(message) + " " + press_any_key;
    if (text.size() > longest_box_text) text.resize(longest_box_text);
    FatalBox box;
    box.text_length = text.size();
    box.left = (screen_columns - static_cast<int>(text.size())) / 2;
    const std::string rule(text.size(), '\xC4');
    box.rows[0] = "\xDA\xC4" + rule + "\xC4\xBF";
    box.rows[1] = "\xB3 " + text + " \xB3";
    box.rows[2] = "\xC0\xC4" + rule + "\xC4\xD9";
    return box;
}

void memory_stop_arm() {
    if (stop_armed) return;
    stop_armed = true;
    main_thread = std::this_thread::get_id();
    reserve_block = std::malloc(reserve_size);
    std::set_new_handler(out_of_memory);
}

bool memory_on_main_thread() { return stop_armed && std::this_thread::get_id() == main_thread; }

void fatal_stop_cleanup_set(void (*cleanup)()) { stop_cleanup = cleanup; }

[[noreturn]] void memory_stop() { fatal_stop(not_enough_memory); }

[[noreturn]] void fatal_stop(const char* message) {
    if (stopping) {
        // The stop itself found no memory, even with the reserve given back:
        // nothing more can be drawn, nor can the exit handlers be trusted to
        // find any.
        std::fputs(message, stderr);
        std::fputs(console_row_end, stderr);
        std::_Exit(0);
    }
    stopping = true;
    std::free(reserve_block);
    reserve_block = nullptr;
    if (stop_cleanup != nullptr) stop_cleanup();
    console_clear_screen();
    const FatalBox box = fatal_stop_box(message);
    console_set_attr(stop_box_attr);
    for (int i = 0; i < 3; ++i) {
        console_goto(box.left, fatal_box_top_row + i);
        console_write(box.rows[i].c_str());
        console_write(console_row_end);
    }
    console_set_attr(normal_console_attr);
    getkey();
    console_clear_screen();
    std::exit(0);
}

void handle_table_init() {
    if (handle_table_done) return;
    handle_table_done = true;
    extended_table_in_use = false;
    std::atexit(handle_table_restore);
    startup_note("handle table");
    if (dos_version_major() < 3) {
        console_write(handles_not_extended);
        console_write(console_line_end);
        getkey();
        return;
    }
    // Files already open keep their numbers: only the count changes.
    saved_handle_count = psp_handle_count();
    if (saved_handle_count < extended_handle_count) psp_handle_count_set(extended_handle_count);
    extended_table_in_use = true;
}

void handle_table_restore() {
    startup_note("handle table restore");
    if (!extended_table_in_use) return;
    if (psp_handle_count() != saved_handle_count) psp_handle_count_set(saved_handle_count);
    extended_table_in_use = false;
}

bool handle_table_in_use() { return extended_table_in_use; }
