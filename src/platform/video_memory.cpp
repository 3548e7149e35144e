/*
 * Keeps one VideoState for the whole process, built blank on first use, which callers reach in two
 * ways. Writers change cell bytes directly through the pointer from video_memory(), while the
 * BIOS-style calls read and change the mode, rows, cursor shape and cursor places. The shape is
 * shared by all pages, but each page has its own cursor place.
 */
#include "platform/video_memory.h"

#include <algorithm>
#include <array>

namespace {

constexpr int page_count = 8;
constexpr std::uint8_t blank_attr = 0x07;
constexpr std::uint8_t mono_mode = 7;

struct CursorPlace {
    std::uint8_t row = 0;
    std::uint8_t column = 0;
};

struct VideoState {
    std::array<std::uint8_t, video_bytes> cells{};
    std::uint8_t mode = 3;
    int rows = video_min_rows;
    std::uint8_t start_line = 6;
    std::uint8_t end_line = 7;
    std::array<CursorPlace, page_count> places{};
};

// The blank screen: the memory of a real adapter holds something too, so the
// surface is never read uninitialised.
VideoState make_state() {
    VideoState s;
    for (int i = 0; i < video_bytes; i += 2) {
        s.cells[static_cast<std::size_t>(i)] = ' ';
        s.cells[static_cast<std::size_t>(i) + 1] = blank_attr;
    }
    return s;
}

VideoState& state() {
    static VideoState s = make_state();
    return s;
}

// Goes by s.mode, so callers store the mode first.
void default_shape(VideoState& s) {
    // Monochrome cells are 14 scan lines high, colour cells 8.
    if (s.mode == mono_mode) {
        s.start_line = 11;
        s.end_line = 12;
    } else {
        s.start_line = 6;
        s.end_line = 7;
    }
}

}  // namespace

std::uint8_t* video_memory() { return state().cells.data(); }

int video_rows() { return state().rows; }

void video_adapter_set(std::uint8_t mode, int rows) {
    VideoState& s = state();
    s.mode = mode;
    // The upper bound matches the cell array: 60 rows become 50, and 10 become 25.
    s.rows = std::clamp(rows, video_min_rows, video_max_rows);
    default_shape(s);
}

BiosVideoMode bios_video_mode() {
    return BiosVideoMode{state().mode, static_cast<std::uint8_t>(video_columns), 0};
}

void bios_video_set_mode(std::uint8_t mode) {
    VideoState& s = state();
    const int rows = s.rows;
    // make_state() puts rows back to 25, hence the saved copy. Assigning into the same object
    // keeps earlier video_memory() pointers valid.
    s = make_state();
    s.mode = mode;
    s.rows = rows;
    default_shape(s);
}

void bios_cursor_set_shape(std::uint8_t start_line, std::uint8_t end_line) {
    state().start_line = start_line;
    state().end_line = end_line;
}

void bios_cursor_set_position(std::uint8_t page, std::uint8_t row, std::uint8_t column) {
    if (page >= page_count) return;
    state().places[page] = CursorPlace{row, column};
}

BiosCursor bios_cursor_read(std::uint8_t page) {
    const VideoState& s = state();
    // A page out of range reads as row 0, column 0.
    const CursorPlace place = page < page_count ? s.places[page] : CursorPlace{};
    return BiosCursor{s.start_line, s.end_line, place.row, place.column};
}

bool bios_cursor_visible() {
    const VideoState& s = state();
    const CursorPlace place = s.places[0];
    // Places are 0-based, so row 24 is the last visible one on a 25-row screen.
    return (s.start_line & 0x20) == 0 && place.row < s.rows && place.column < video_columns;
}
