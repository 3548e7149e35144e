#include "startup/global_block.h"

std::uint32_t block_address = 0;
std::uint8_t* global_block = nullptr;
std::uint8_t* block_data_area = nullptr;
std::uint8_t block_self_allocated = 0;
std::uint8_t block_found = 0;
char program_name[9] = {};

namespace {
bool global_block_done = false;
}

void global_block_init() {
    if (global_block_done) return;
    global_block_done = true;
}

void global_block_release() {}
