/*
 * Keeps a doubly linked stack of text windows and composes them on the screen. Text goes into a
 * window's own cell buffer and reaches the screen only while the window is shown; win_draw paints
 * a whole window onto the screen or the background buffer. When a lower window changes, the
 * background is rebuilt from the stack, copied back over the affected area, and the top window is
 * repainted if it overlaps. Stack links, shown flags and background must therefore change in step.
 * win_init has to run before win_open, and a new window stays hidden until win_show.
 */
#include "screen/window.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "input/keyboard.h"
#include "platform/console.h"
#include "platform/video_memory.h"
#include "screen/frame.h"
#include "startup/global_block.h"
#include "startup/memory.h"

namespace {

// 80 columns by 50 rows; at two bytes a cell this fills 8000 bytes.
constexpr std::uint16_t background_cells = 4000;
constexpr std::size_t buffer_alignment = 16;
constexpr std::uint8_t blank_attr = 0x0F;
constexpr std::uint8_t cursor_set_shape = 1;
constexpr std::uint8_t cursor_move = 2;

// The pointer as mem_alloc returned it. background_buffer lies up to 16 bytes further in, so only
// this one may go to mem_free.
void* background_block = nullptr;
bool window_system_started = false;

// Moves up to the next 16-byte boundary, even from an aligned address: 0x1008 becomes 0x1010, and
// 0x1010 becomes 0x1020. The shift is 1 to 16 bytes, which is why callers allocate
// buffer_alignment bytes more than the cells need.
std::uint8_t* align_buffer(void* block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t aligned = (address + buffer_alignment) & ~(buffer_alignment - 1);
    return reinterpret_cast<std::uint8_t*>(aligned);
}

bool is_top(const Window* w) { return w == top_window; }

// A rectangle cut to the screen; empty when nothing of it is on the screen.
ScreenRect rect_on_screen(ScreenRect r) {
    // A rectangle wholly off one side comes out inverted, which rect_empty detects: columns -5 to
    // 0 become 1 to 0.
    if (r.left < 1) r.left = 1;
    if (r.top < 1) r.top = 1;
    if (r.right > screen_width()) r.right = screen_width();
    if (r.bottom > screen_height()) r.bottom = screen_height();
    return r;
}

bool rect_empty(const ScreenRect& r) { return r.left > r.right || r.top > r.bottom; }

void screen_restore() {
    console_set_attr(normal_attr);
    if (bios_video_mode().mode != start_mode) bios_video_set_mode(start_mode);
    // The block is freed once, through its raw pointer, and every alias is cleared with it, so
    // that later calls find a null background and skip it.
    if (background_block != nullptr) {
        mem_free(background_block);
        background_block = nullptr;
        background_buffer = nullptr;
        desktop.buffer = nullptr;
        desktop.block = nullptr;
    }
}

using CellWriter = void (*)(std::uint8_t column, std::uint8_t row, std::uint8_t attr,
                            std::uint8_t surface_width, std::uint16_t limit,
                            std::uint8_t* surface, const void* what);

// win_write and win_fill_attr write the same way: into the buffer, then, for a
// shown window, on the screen and, below the top, into the background.
void window_cells(CellWriter write, const void* what, std::uint8_t attr, std::uint8_t column,
                  std::uint8_t row, Window* w) {
    if (w == nullptr) {
        write(column, row, attr_translate(attr), screen_width(), screen_byte_limit,
              video_surface(), what);
        return;
    }
    // Positions count from 1, so width and height are themselves valid. Only the starting cell is
    // checked here.
    if (column > w->width || row > w->height) return;
    write(column, row, attr, w->width, w->buffer_size, w->buffer, what);
    if (w->shown == 0) return;
    // Both positions count from 1, hence the -1: column 3 of a window at x = 10 is screen column
    // 12.
    const auto sc = static_cast<std::uint8_t>(w->x + column - 1);
    const auto sr = static_cast<std::uint8_t>(w->y + row - 1);
    // Only the video surface gets the translated attribute; the window and background buffers keep
    // the one the caller gave.
    write(sc, sr, attr_translate(attr), screen_width(), screen_byte_limit, video_surface(), what);
    // The top window's text must stay out of the background, or hiding that window would bring its
    // own text back.
    if (!is_top(w) && background_buffer != nullptr) {
        write(sc, sr, attr, screen_width(), screen_byte_limit, background_buffer, what);
    }
}

void text_cells(std::uint8_t column, std::uint8_t row, std::uint8_t attr,
                std::uint8_t surface_width, std::uint16_t limit, std::uint8_t* surface,
                const void* what) {
    vid_write_text(column, row, attr, direction_along, surface_width, limit, surface,
                   static_cast<const char*>(what));
}

void attr_cells(std::uint8_t column, std::uint8_t row, std::uint8_t attr,
                std::uint8_t surface_width, std::uint16_t limit, std::uint8_t* surface,
                const void* what) {
    vid_fill_attr(column, row, attr, direction_along, surface_width, limit, surface,
                  *static_cast<const std::uint8_t*>(what));
}

}  // namespace

Window* first_window = nullptr;
Window* top_window = nullptr;
Window* message_window = nullptr;
std::uint8_t* background_buffer = nullptr;
Window desktop{};
std::uint8_t restore_from_background = 1;

// Edges are inclusive, hence the -1: a framed view at column 10, 20 wide, spans columns 9 to 30.
ScreenRect win_outer_rect(const Window& w) {
    const int f = win_has_frame(w) ? 1 : 0;
    return ScreenRect{w.view_x - f, w.view_y - f, w.view_x + w.view_width - 1 + f,
                      w.view_y + w.view_height - 1 + f};
}

ScreenRect win_bounding_rect(const Window& w) {
    ScreenRect r = win_outer_rect(w);
    // The shadow falls one column to the right and one row below, so the left and top edges stay
    // as they are.
    if (w.shadow_attr != 0) {
        ++r.right;
        ++r.bottom;
    }
    return r;
}

void win_init() {
    if (window_system_started) return;
    window_system_started = true;
    cursor_init();
    global_block_init();
    kbd_init();
    video_startup();
    console_set_attr(blank_attr);
    first_window = nullptr;
    top_window = nullptr;
    message_window = nullptr;
    background_block = mem_alloc(screen_byte_limit + buffer_alignment);
    background_buffer = align_buffer(background_block);
    vid_fill_cells(background_cells, background_char, background_attr, background_buffer);
    // The desktop is not linked into the stack. It borrows the background block, which
    // screen_restore frees through background_block, so it must not go through win_close.
    desktop = Window{};
    desktop.x = desktop.view_x = 1;
    desktop.y = desktop.view_y = 1;
    desktop.width = desktop.view_width = 80;
    desktop.height = desktop.view_height = 50;
    desktop.attr = background_attr;
    desktop.buffer_size = screen_byte_limit;
    desktop.block = background_block;
    desktop.buffer = background_buffer;
    desktop.shown = 1;
    // Exit handlers run in reverse order, so the screen is restored before the handler registered
    // by global_block_init releases the global block.
    std::atexit(screen_restore);
}

bool win_open(std::uint8_t id, std::int16_t x, std::int16_t y, std::uint8_t width,
              std::uint8_t height, std::uint8_t attr, std::uint8_t frame_attr,
              std::uint8_t shadow_attr, const std::uint8_t* frame, std::uint8_t title_pos,
              const char* title) {
    // Checked before the first allocation, so a refused window leaves the stack and the heap
    // untouched.
    if (width == 0 || width > screen_width() || height == 0 || height > screen_height()) {
        return false;
    }
    auto* w = new (mem_alloc(sizeof(Window))) Window{};
    w->id = id;
    w->width = width;
    w->height = height;
    w->buffer_size = static_cast<std::uint16_t>(width * height * 2);
    // Partly visible positions are kept and only a wholly hidden one is moved. With width 10, x =
    // -8 still shows one column and stays, while x = -9 shows none and becomes 1.
    if (x + width - 1 < 1 || x > screen_width()) x = 1;
    if (y + height - 1 < 1 || y > screen_height()) y = 1;
    w->x = x;
    w->y = y;
    w->block = mem_alloc(w->buffer_size + buffer_alignment);
    w->buffer = align_buffer(w->block);
    // The present top window is about to become a lower one, so it has to enter the background
    // now, before top_window changes.
    if (top_window != nullptr && top_window->shown != 0) win_draw(background_buffer, top_window);
    w->view_x = x;
    w->view_y = y;
    w->view_width = width;
    w->view_height = height;
    w->shown = 0;
    w->attr = attr;
    w->frame_attr = frame_attr;
    w->shadow_attr = shadow_attr;
    // The caller must supply all 8 frame bytes. A null pointer leaves them zero from Window{},
    // which win_has_frame reads as no frame.
    if (frame != nullptr) std::memcpy(w->frame.data(), frame, w->frame.size());
    w->title_pos = title_pos;
    if (title != nullptr) std::strncpy(w->title, title, window_title_size - 1);
    w->title[window_title_size - 1] = '\0';
    vid_fill_cells(static_cast<std::uint16_t>(width * height), ' ', attr, w->buffer);
    w->previous = top_window;
    w->next = nullptr;
    if (top_window != nullptr) {
        top_window->next = w;
    } else {
        first_window = w;
    }
    top_window = w;
    // The cursor record holds screen coordinates, not window ones, and starts at the window's
    // first cell.
    w->cursor = hidden_cursor;
    w->cursor.row = static_cast<std::uint8_t>(y);
    w->cursor.column = static_cast<std::uint8_t>(x);
    return true;
}

void win_close(Window** handle) {
    if (handle == nullptr || *handle == nullptr) return;
    Window* w = *handle;
    // Hiding comes first, while the window is still linked: win_show compares it with top_window
    // and uses its rectangle to restore the screen.
    if (w->shown != 0) win_show(0, w);
    mem_free(w->block);
    if (w == first_window) {
        if (w->next == nullptr) {
            first_window = nullptr;
            top_window = nullptr;
        } else {
            first_window = w->next;
            first_window->previous = nullptr;
        }
    } else {
        w->previous->next = w->next;
        if (w->next != nullptr) w->next->previous = w->previous;
        if (w == top_window) {
            top_window = w->previous;
            // The window below has just become the top one, so its image must leave the
            // background.
            win_rebuild_background();
        }
    }
    // The message window may be closed through another handle; its own
    // variable must not outlive it.
    if (w == message_window) message_window = nullptr;
    // The window was made by placement new in memory from mem_alloc, so it is destroyed explicitly
    // and then freed, in that order.
    w->~Window();
    mem_free(w);
    *handle = nullptr;
    // Rebuilding the background draws lower windows, and each of those draws moves the cursor;
    // this puts it back where the top window has it.
    if (top_window != nullptr) cursor_control(cursor_move, top_window->cursor);
}

void win_show(std::uint8_t flag, Window* w) {
    if (w == nullptr || w->shown == flag) return;
    // Set before the redraw, because win_refresh ignores a window that is not shown and
    // win_rebuild_background leaves it out.
    w->shown = flag;
    if (flag != 0) {
        win_refresh(w);
    } else if (is_top(w)) {
        // The background never held the top window, so it can be copied back without a rebuild.
        win_uncover(w);
        cursor_control(cursor_set_shape, hidden_cursor);
    } else {
        // Here the background does contain the window. It is rebuilt without it first, and the
        // copy to the screen may also wipe part of the top window, which is then redrawn.
        win_rebuild_background();
        win_uncover(w);
        if (win_overlap(top_window, w)) win_refresh(top_window);
    }
}

void win_refresh(Window* w) {
    if (w == nullptr || w->shown == 0) return;
    if (is_top(w)) {
        win_draw(video_surface(), w);
        return;
    }
    // A lower window is not drawn straight to the screen, as it would cover windows above it. The
    // rebuild stacks them in order, and the copy brings the finished area to the screen.
    win_rebuild_background();
    win_uncover(w);
    if (top_window != nullptr && top_window->shown != 0 && win_overlap(top_window, w)) {
        win_draw(video_surface(), top_window);
    }
}

void win_clear(Window* w) {
    if (w == nullptr) return;
    vid_fill_cells(static_cast<std::uint16_t>(w->width * w->height), ' ', w->attr, w->buffer);
    if (w->shown != 0) win_refresh(w);
}

void win_write(const char* text, std::uint8_t attr, std::uint8_t column, std::uint8_t row,
               Window* w) {
    window_cells(text_cells, text, attr, column, row, w);
}

void win_fill_attr(std::uint8_t count, std::uint8_t attr, std::uint8_t column,
                   std::uint8_t row, Window* w) {
    window_cells(attr_cells, &count, attr, column, row, w);
}

void win_draw(std::uint8_t* surface, Window* w) {
    if (w == nullptr || surface == nullptr) return;
    const ScreenRect view{w->view_x, w->view_y, w->view_x + w->view_width - 1,
                          w->view_y + w->view_height - 1};
    const ScreenRect vis = rect_on_screen(view);
    if (!rect_empty(vis)) {
        // For x = -3 and width 10, columns 1 to 6 are visible: 4 cells are skipped at the start of
        // each row, 6 are copied, and source begins 8 bytes into its row.
        const int skip_columns = vis.left - w->x;
        const int skip_rows = vis.top - w->y;
        const int visible_width = vis.right - vis.left + 1;
        const int visible_height = vis.bottom - vis.top + 1;
        const std::uint8_t* source = w->buffer + (skip_rows * w->width + skip_columns) * 2;
        vid_copy_rect(static_cast<std::uint8_t>(vis.left), static_cast<std::uint8_t>(vis.top),
                      static_cast<std::uint8_t>(visible_width),
                      static_cast<std::uint8_t>(visible_height),
                      static_cast<std::uint8_t>(w->width - visible_width), surface, source);
    }
    if (win_has_frame(*w)) frame_draw(w, surface);
    if (w->shadow_attr != 0) shadow_paint(shadow_add, w, surface);
    // This happens for either surface, so the window drawn last supplies the cursor.
    cursor_control(cursor_set_shape, w->cursor);
    cursor_control(cursor_move, w->cursor);
}

void win_uncover(Window* w) {
    if (w == nullptr) return;
    const ScreenRect outer = win_outer_rect(*w);
    const ScreenRect vis = rect_on_screen(outer);
    if (rect_empty(vis)) return;
    // The shadow lies outside the outer rectangle, so the row loop below does not reach all of it.
    if (w->shadow_attr != 0) shadow_paint(shadow_remove, w, video_surface());
    const auto count = static_cast<std::uint8_t>(vis.right - vis.left + 1);
    for (int row = vis.top; row <= vis.bottom; ++row) {
        win_line_restore(static_cast<std::uint8_t>(vis.left), static_cast<std::uint8_t>(row),
                         count, direction_along);
    }
}

void win_line_restore(std::uint8_t column, std::uint8_t row, std::uint8_t count,
                      std::uint8_t direction) {
    // A zero count would also put a NUL in the middle of the escape text below.
    if (count == 0) return;
    if (restore_from_background != 0 && background_buffer != nullptr) {
        vid_copy_line(column, row, count, direction, video_surface(), background_buffer);
        return;
    }
    // A repeat escape of count blanks.
    const char text[] = {static_cast<char>(escape_byte), static_cast<char>(escape_repeat),
                         static_cast<char>(count), ' ', '\0'};
    vid_write_text(column, row, blank_attr, direction, screen_width(), screen_byte_limit,
                   video_surface(), text);
}

void win_rebuild_background() {
    if (background_buffer == nullptr) return;
    vid_fill_cells(background_cells, background_char, background_attr, background_buffer);
    // Goes from bottom to top so that higher windows cover lower ones, and stops before the top:
    // with A, B and C stacked, A and then B are drawn.
    for (Window* w = first_window; w != nullptr && w != top_window; w = w->next) {
        if (w->shown != 0) win_draw(background_buffer, w);
    }
}

bool win_overlap(const Window* a, const Window* b) {
    if (a == nullptr || b == nullptr) return false;
    const ScreenRect ra = win_bounding_rect(*a);
    const ScreenRect rb = win_bounding_rect(*b);
    // Edges are inclusive: sharing one column counts as overlap, but a right edge at 10 beside a
    // left edge at 11 does not.
    return ra.left <= rb.right && rb.left <= ra.right && ra.top <= rb.bottom &&
           rb.top <= ra.bottom;
}
