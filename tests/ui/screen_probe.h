// Reading the in-memory video surface in the ui tests (cells, rows, whole
// screens), and keys typed by a script while the screen is watched.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "input/keyboard.h"
#include "platform/tty_input.h"
#include "screen/video.h"

namespace screen_probe {

// The first 25 rows of the video surface as they were when taken.
struct Screen {
    std::vector<std::uint8_t> cells;

    static Screen now()
    {
        const std::uint8_t* s = video_surface();
        return {{s, s + 80 * 25 * 2}};
    }
    char ch(int column, int row) const { return static_cast<char>(cells[offset(column, row)]); }
    std::uint8_t attr(int column, int row) const { return cells[offset(column, row) + 1]; }
    // Characters of columns first..last of a row.
    std::string row_text(int row, int first = 1, int last = 80) const
    {
        std::string text;
        for (int c = first; c <= last; ++c) text += ch(c, row);
        return text;
    }
    // The first row that shows text, 0 when none does.
    int row_of(const std::string& text) const
    {
        for (int r = 1; r <= 25; ++r)
            if (row_text(r).find(text) != std::string::npos) return r;
        return 0;
    }
    bool operator==(const Screen&) const = default;

    // gtest shows a screen that differs from the one expected by its rows.
    friend void PrintTo(const Screen& screen, std::ostream* os)
    {
        for (int r = 1; r <= 25; ++r) {
            *os << "\n" << (r < 10 ? " " : "") << r << " ";
            for (int c = 1; c <= 80; ++c) *os << screen.ch(c, r);
            *os << " |";   // the attribute of every eighth cell
            for (int c = 1; c <= 80; c += 8) *os << ' ' << std::hex << int{screen.attr(c, r)};
            *os << std::dec;
        }
    }

private:
    static std::size_t offset(int column, int row)
    {
        return static_cast<std::size_t>(((row - 1) * 80 + (column - 1)) * 2);
    }
};

// Puts the hardware cursor at a screen position.
inline void cursor_to(int column, int row)
{
    CursorRecord cursor{};
    cursor_control(3, cursor);
    cursor.row = static_cast<std::uint8_t>(row);
    cursor.column = static_cast<std::uint8_t>(column);
    cursor_control(2, cursor);
}

// Keys come from a script for one test: each chunk of bytes at its time in
// milliseconds, then the end of input. The first time a wait looks at the
// keyboard (through the idle hook), the screen is kept in first_look.
class ScriptedKeys {
public:
    explicit ScriptedKeys(std::vector<TtyChunk> chunks) : chunks_(std::move(chunks))
    {
        kbd_init();
        active_ = this;
        kbd.idle_hook = [] {
            if (!active_->looked) active_->first_look = Screen::now();
            active_->looked = true;
        };
        tty_input_use_script(chunks_, false);
    }
    ~ScriptedKeys()
    {
        kbd.idle_hook = nullptr;
        active_ = nullptr;
        tty_input_use_script({}, false);
    }
    ScriptedKeys(const ScriptedKeys&) = delete;
    ScriptedKeys& operator=(const ScriptedKeys&) = delete;

    bool looked = false;
    Screen first_look;

private:
    std::vector<TtyChunk> chunks_;
    static inline ScriptedKeys* active_ = nullptr;
};

}  // namespace screen_probe
