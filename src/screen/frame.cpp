/*
 * Draws the border and shadow of a window from its outer rectangle, and builds one-cell moves and
 * the message line on top of the window calls. Border lines are made as full-length strings, given
 * their title, clipped to the screen and only then written as text. Window coordinates are signed
 * and may lie off the screen, so they are clipped or range-checked before they are narrowed to
 * bytes for the video calls. A move reads the old rectangle for its repairs, so the window record
 * changes only after them.
 */
#include "screen/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "screen/video.h"
#include "screen/window.h"

namespace {

// Frame characters by their place in the record's field.
enum FramePart : std::size_t {
    part_top = 0,
    part_top_right = 1,
    part_right = 2,
    part_bottom_right = 3,
    part_bottom = 4,
    part_bottom_left = 5,
    part_left = 6,
    part_top_left = 7,
};

constexpr std::uint8_t blank_attr = 0x0F;
// The longest text that fits: with the four cells of the two arrows and their spaces, 76
// characters fill an 80-column row.
constexpr std::size_t message_max = 76;
constexpr std::uint8_t message_attr = 0x4F;
constexpr std::uint8_t message_arrow_attr = 0xCF;
// No frame (first byte 0), the rest as the single-line frame.
constexpr std::uint8_t message_frame[8] = {0x00, 0xBF, 0xB3, 0xD9, 0xC4, 0xC0, 0xB3, 0xDA};
constexpr const char* message_lead = "\x10 ";
constexpr const char* message_tail = " \x11";

// The length counts both corners; a length below 2 still gives the two end characters.
std::string frame_line(std::uint8_t first, std::uint8_t middle, std::uint8_t last, int length) {
    std::string s;
    s.push_back(static_cast<char>(first));
    s.append(static_cast<std::size_t>(std::max(length - 2, 0)), static_cast<char>(middle));
    s.push_back(static_cast<char>(last));
    return s;
}

void title_place(std::string& line, const char* title, std::uint8_t placement) {
    const int n = static_cast<int>(line.size());
    if (n <= 2) return;
    // A longer title is cut to the line's length without its two corners.
    const int t = std::min(static_cast<int>(std::strlen(title)), n - 2);
    int start;
    if (placement == 0) {
        start = 1;
    } else if (placement == 1) {
        start = (n - t + 1) / 2 - 1;
    } else {
        // The title ends just before the last corner: in a line of 10, a title of 4 starts at
        // index 5 and covers 5 to 8.
        start = n - 1 - t;
    }
    line.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(t), title,
                 static_cast<std::size_t>(t));
}

// Drops the characters of a line that lie before screen position 1 or after
// the last one; first is the screen position of the line's first character.
std::string line_clip(const std::string& line, int first, int last_on_screen) {
    const int n = static_cast<int>(line.size());
    // A 10-character line starting at position -2 loses the three characters at -2, -1 and 0, so
    // what remains starts at position 1.
    const int drop_front = std::max(1 - first, 0);
    const int drop_back = std::max(first + n - 1 - last_on_screen, 0);
    // The line lies wholly off the screen; the early return also keeps the substr length from
    // going negative.
    if (drop_front + drop_back >= n) return std::string();
    return line.substr(static_cast<std::size_t>(drop_front),
                       static_cast<std::size_t>(n - drop_front - drop_back));
}

bool on_range(int v, int last) { return v >= 1 && v <= last; }

void frame_text(int column, int row, std::uint8_t direction, std::uint8_t attr,
                std::uint8_t* surface, const std::string& text) {
    // Lines wholly off the screen arrive here empty, so the narrowing below only matters for
    // positions that are on the screen.
    if (text.empty()) return;
    vid_write_text(static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row), attr,
                   direction, screen_width(), screen_byte_limit, surface, text.c_str());
}

bool step_allowed(std::uint8_t direction, const Window& w) {
    switch (direction) {
        // At least one row or column of the view must be on the screen after the step. A view with
        // its bottom at row 2 may go up once more; with its bottom at row 1 it may not.
        case step_up: return w.view_y + w.view_height - 1 > 1;
        case step_down: return w.view_y < screen_height();
        case step_left: return w.view_x + w.view_width - 1 > 1;
        case step_right: return w.view_x < screen_width();
        default: return false;
    }
}

// Window origin, view and cursor shift together, so their distances to each other stay the same.
// The cursor bytes wrap modulo 256: a step left from 0 gives 255, and the step back right gives 0
// again.
void step_move(std::uint8_t direction, Window& w) {
    const int dy = direction == step_up ? -1 : direction == step_down ? 1 : 0;
    const int dx = direction == step_left ? -1 : direction == step_right ? 1 : 0;
    w.y = static_cast<std::int16_t>(w.y + dy);
    w.view_y = static_cast<std::int16_t>(w.view_y + dy);
    w.cursor.row = static_cast<std::uint8_t>(w.cursor.row + dy);
    w.x = static_cast<std::int16_t>(w.x + dx);
    w.view_x = static_cast<std::int16_t>(w.view_x + dx);
    w.cursor.column = static_cast<std::uint8_t>(w.cursor.column + dx);
}

// The one line of the outer rectangle that a move of the top window uncovers.
void step_uncover(std::uint8_t direction, const Window& w) {
    // This must be the rectangle before the move. With outer rows 5 to 10, a step up leaves row 10
    // uncovered, and a step down leaves row 5.
    const ScreenRect o = win_outer_rect(w);
    const int sw = screen_width();
    const int sh = screen_height();
    if (direction == step_up || direction == step_down) {
        const int row = direction == step_up ? o.bottom : o.top;
        if (!on_range(row, sh)) return;
        // The uncovered row may stick out at either side; columns -2 to 5 are restored as 1 to 5,
        // a length of 5.
        const int left = std::max(o.left, 1);
        const int right = std::min(o.right, sw);
        if (right >= left) {
            win_line_restore(static_cast<std::uint8_t>(left), static_cast<std::uint8_t>(row),
                             static_cast<std::uint8_t>(right - left + 1), direction_along);
        }
    } else {
        const int column = direction == step_left ? o.right : o.left;
        if (!on_range(column, sw)) return;
        const int top = std::max(o.top, 1);
        const int bottom = std::min(o.bottom, sh);
        if (bottom >= top) {
            win_line_restore(static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(top),
                             static_cast<std::uint8_t>(bottom - top + 1), direction_down);
        }
    }
}

}  // namespace

void frame_draw(Window* w, std::uint8_t* surface) {
    if (w == nullptr || surface == nullptr) return;
    const ScreenRect o = win_outer_rect(*w);
    const int width = o.right - o.left + 1;
    const int height = o.bottom - o.top + 1;
    const auto& f = w->frame;
    std::string lines[4] = {
        frame_line(f[part_top_left], f[part_top], f[part_top_right], width),
        frame_line(f[part_bottom_left], f[part_bottom], f[part_bottom_right], width),
        frame_line(f[part_top_left], f[part_left], f[part_bottom_left], height),
        frame_line(f[part_top_right], f[part_right], f[part_bottom_right], height),
    };
    // These names index lines, so their order must match the initialiser above.
    enum { top_line, bottom_line, left_column, right_column };
    if (w->title[0] != '\0' && w->title_pos < 12) {
        // Positions 0 to 11 run through the four lines with three placements each: 7 gives 7 / 3 =
        // 2, the left column, and 7 % 3 = 1, the middle placement. Higher values draw no title.
        title_place(lines[w->title_pos / 3], w->title, static_cast<std::uint8_t>(w->title_pos % 3));
    }
    const int sw = screen_width();
    const int sh = screen_height();
    // vid_write_text stores attributes as given, so the translation has to happen here.
    const std::uint8_t attr = attr_translate(w->frame_attr);
    // Where the first kept character lands after line_clip has dropped those before position 1.
    const int first_column = std::max(o.left, 1);
    const int first_row = std::max(o.top, 1);
    // The columns go first and the rows after them, so where both cover a corner cell the row's
    // character stands.
    if (on_range(o.left, sw)) {
        frame_text(o.left, first_row, direction_down, attr, surface,
                   line_clip(lines[left_column], o.top, sh));
    }
    if (on_range(o.right, sw)) {
        frame_text(o.right, first_row, direction_down, attr, surface,
                   line_clip(lines[right_column], o.top, sh));
    }
    if (on_range(o.top, sh)) {
        frame_text(first_column, o.top, direction_along, attr, surface,
                   line_clip(lines[top_line], o.left, sw));
    }
    if (on_range(o.bottom, sh)) {
        frame_text(first_column, o.bottom, direction_along, attr, surface,
                   line_clip(lines[bottom_line], o.left, sw));
    }
}

void shadow_paint(std::uint8_t mode, Window* w, std::uint8_t* surface) {
    // A window with shadow attribute 0 has no shadow, so there is nothing to paint or to take
    // away.
    if (w == nullptr || surface == nullptr || w->shadow_attr == 0) return;
    const ScreenRect o = win_outer_rect(*w);
    const int sw = screen_width();
    const int sh = screen_height();
    // The outer rectangle moved one cell right and down, cut to the screen.
    const int top = std::max(o.top + 1, 1);
    const int bottom = std::min(o.bottom + 1, sh);
    const int left = std::max(o.left + 1, 1);
    const int right = std::min(o.right + 1, sw);
    struct Strip {
        int column;
        int row;
        int length;
        std::uint8_t direction;
        bool on_screen;
    };
    // For outer columns 10 to 20 and rows 5 to 8, the strips are column 21 from row 6 to 9, and
    // row 9 from column 11 to 21. Both include the cell at column 21, row 9.
    const Strip strips[2] = {
        {o.right + 1, top, bottom - top + 1, direction_down, on_range(o.right + 1, sw)},
        {left, o.bottom + 1, right - left + 1, direction_along, on_range(o.bottom + 1, sh)},
    };
    for (const Strip& s : strips) {
        // This test comes before the casts: a strip that passes has its start on the screen and a
        // positive length, so the values fit in a byte.
        if (!s.on_screen || s.length <= 0) continue;
        const auto column = static_cast<std::uint8_t>(s.column);
        const auto row = static_cast<std::uint8_t>(s.row);
        const auto length = static_cast<std::uint8_t>(s.length);
        if (mode == shadow_add) {
            // Only attributes change, so the text beneath the shadow stays readable in the cells.
            vid_fill_attr(column, row, attr_translate(w->shadow_attr), s.direction, screen_width(),
                          screen_byte_limit, surface, length);
        } else if (restore_from_background != 0 && background_buffer != nullptr) {
            vid_copy_line(column, row, length, s.direction, surface, background_buffer);
        } else {
            // With no background to copy, only the attribute is reset; painting the shadow left
            // the characters alone.
            vid_fill_attr(column, row, blank_attr, s.direction, screen_width(), screen_byte_limit,
                          surface, length);
        }
    }
}

void win_step(std::uint8_t direction, Window* w) {
    if (w == nullptr || w->shown == 0 || !step_allowed(direction, *w)) return;
    // A window below others is hidden, moved and shown again, since the line repair further down
    // only suits the top window.
    if (w != top_window) {
        win_show(0, w);
        step_move(direction, *w);
        win_show(1, w);
        return;
    }
    // The shadow and the uncovered line are both worked out from the window's current position, so
    // they are restored before step_move changes it; the refresh then uses the new position.
    shadow_paint(shadow_remove, w, video_surface());
    step_uncover(direction, *w);
    step_move(direction, *w);
    win_refresh(w);
}

void win_message(Window* /*avoid*/, const char* text) {
    char shown_text[message_max + 1] = {};
    // The buffer is zeroed and one byte longer than the copy, so a text cut at 76 characters still
    // ends in NUL.
    if (text != nullptr) std::strncpy(shown_text, text, message_max);
    // The old message goes before the empty-text test, which is why an empty or null text just
    // removes it.
    if (message_window != nullptr) win_close(&message_window);
    const auto length = static_cast<int>(std::strlen(shown_text));
    if (length == 0) return;
    // The window ends at the last column: on 80 columns a text of 10 starts at column 67 and is 14
    // wide, covering 67 to 80.
    if (!win_open(0, static_cast<std::int16_t>(screen_width() - length - 3), 1,
                  static_cast<std::uint8_t>(length + 4), 1, message_attr, message_attr, 0,
                  message_frame, 1, "")) {
        return;
    }
    // The new window is picked up from top_window, so no other window may be opened between
    // win_open and this line.
    message_window = top_window;
    win_write(message_lead, message_arrow_attr, 1, 1, message_window);
    win_write(shown_text, message_attr, 3, 1, message_window);
    // The lead takes columns 1 and 2 and the text starts at 3, so a text of 10 ends at column 12
    // and the tail takes 13 and 14.
    win_write(message_tail, message_arrow_attr, static_cast<std::uint8_t>(length + 3), 1,
              message_window);
    message_window->shown = 1;
    win_refresh(message_window);
}
