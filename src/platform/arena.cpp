#include "platform/arena.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::uint8_t mark_more = 'M';
constexpr std::uint8_t mark_last = 'Z';
constexpr std::size_t mark_offset = 0;
constexpr std::size_t owner_offset = 1;
constexpr std::size_t size_offset = 3;
// Blocks of this program; DOS would store the owner's PSP segment.
constexpr std::uint16_t owner_program = 0x0008;
// The header of the first block sits at segment 0.
constexpr std::uint16_t first_header = 0;

alignas(16) std::array<std::uint8_t, arena_paragraphs * arena_paragraph> memory;
bool ready = false;

std::uint8_t* header_at(std::uint32_t header_segment) {
    return memory.data() + static_cast<std::size_t>(header_segment) * arena_paragraph;
}

std::uint16_t get16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void header_write(std::uint32_t header_segment, std::uint8_t mark, std::uint16_t owner,
                  std::uint16_t size) {
    std::uint8_t* h = header_at(header_segment);
    for (std::size_t i = 0; i < arena_paragraph; ++i) h[i] = 0;
    h[mark_offset] = mark;
    put16(h + owner_offset, owner);
    put16(h + size_offset, size);
}

struct Header {
    std::uint8_t mark;
    std::uint16_t owner;
    std::uint16_t size;
};

Header header_read(std::uint32_t header_segment) {
    const std::uint8_t* h = header_at(header_segment);
    return Header{h[mark_offset], get16(h + owner_offset), get16(h + size_offset)};
}

void ensure_ready() {
    if (ready) return;
    ready = true;
    header_write(first_header, mark_last, 0, static_cast<std::uint16_t>(arena_paragraphs - 1));
}

// A header is sound when its mark is known and its block ends inside the
// arena, exactly at the arena's end for the last one.
bool header_valid(std::uint32_t header_segment, Header& out) {
    if (header_segment >= arena_paragraphs) return false;
    out = header_read(header_segment);
    if (out.mark != mark_more && out.mark != mark_last) return false;
    const std::uint32_t end = header_segment + 1 + out.size;
    if (end > arena_paragraphs) return false;
    return out.mark == mark_last ? end == arena_paragraphs : end < arena_paragraphs;
}

// Joins every run of adjacent free blocks, as DOS does while it walks the
// chain looking for room.
bool chain_merge_free() {
    std::uint32_t at = first_header;
    while (true) {
        Header h;
        if (!header_valid(at, h)) return false;
        if (h.owner == 0 && h.mark == mark_more) {
            const std::uint32_t next = at + 1 + h.size;
            Header n;
            if (!header_valid(next, n)) return false;
            if (n.owner == 0) {
                header_write(at, n.mark, 0, static_cast<std::uint16_t>(h.size + 1 + n.size));
                continue;
            }
        }
        if (h.mark == mark_last) return true;
        at += 1 + h.size;
    }
}

}  // namespace

ArenaResult arena_alloc(std::uint16_t paragraphs) {
    ensure_ready();
    if (!chain_merge_free()) return ArenaResult{arena_error_chain_damaged, 0, 0};
    std::uint16_t largest = 0;
    std::uint32_t at = first_header;
    while (true) {
        const Header h = header_read(at);
        if (h.owner == 0) {
            if (h.size >= paragraphs) {
                // What is left becomes a free block of its own, even one of
                // no paragraphs beyond its header.
                if (h.size > paragraphs) {
                    const std::uint32_t rest = at + 1 + paragraphs;
                    header_write(rest, h.mark, 0, static_cast<std::uint16_t>(h.size - paragraphs - 1));
                    header_write(at, mark_more, owner_program, paragraphs);
                } else {
                    header_write(at, h.mark, owner_program, h.size);
                }
                return ArenaResult{arena_error_none, static_cast<std::uint16_t>(at + 1), 0};
            }
            if (h.size > largest) largest = h.size;
        }
        if (h.mark == mark_last) break;
        at += 1 + h.size;
    }
    return ArenaResult{arena_error_no_memory, 0, largest};
}

std::uint16_t arena_free(std::uint16_t segment) {
    ensure_ready();
    // Only the segment of a block in the chain is accepted, so a stray
    // address cannot write a header into the middle of another block.
    std::uint32_t at = first_header;
    while (true) {
        Header h;
        if (!header_valid(at, h)) return arena_error_chain_damaged;
        if (at + 1 == segment) {
            if (h.owner == 0) return arena_error_bad_block;
            header_write(at, h.mark, 0, h.size);
            return arena_error_none;
        }
        if (h.mark == mark_last || at + 1 > segment) return arena_error_bad_block;
        at += 1 + h.size;
    }
}

void* arena_address_of(std::uint16_t segment) {
    if (segment >= arena_paragraphs) return nullptr;
    return header_at(segment);
}

std::uint16_t arena_segment_of(const void* address) {
    const auto p = reinterpret_cast<std::uintptr_t>(address);
    const auto base = reinterpret_cast<std::uintptr_t>(memory.data());
    if (p < base || p >= base + memory.size()) return 0;
    const std::uintptr_t offset = p - base;
    if (offset % arena_paragraph != 0) return 0;
    return static_cast<std::uint16_t>(offset / arena_paragraph);
}

void arena_reset() {
    ready = false;
    ensure_ready();
}
