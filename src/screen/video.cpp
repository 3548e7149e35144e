/*
 * Writes texts, attributes and copies into cell surfaces by turning 1-based columns and rows into
 * byte offsets, which the screen operations check against a limit. video_startup() runs once to
 * read the geometry and choose the attribute table, segment and switches; until then the layer
 * works as 80 x 25 with untranslated attributes. The copies translate attributes through the table
 * in force, while text and fill calls store what they are given, so their callers translate first.
 * Cursor calls convert between 1-based records and the 0-based BIOS positions.
 */
#include "screen/video.h"

#include <cstdlib>
#include <vector>

#include "platform/cmdline.h"
#include "platform/presenter.h"
#include "platform/video_memory.h"

namespace {

constexpr AttrTable make_identity_table() {
    AttrTable t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return t;
}

// A monochrome screen knows normal, bright, reverse and invisible cells; each
// colour attribute becomes the one that keeps it readable.
constexpr std::uint8_t mono_of(int attr) {
    const int blink = attr & 0x80;
    const int back = (attr >> 4) & 0x07;
    const int fore = attr & 0x0F;
    int result;
    // On black, visible foregrounds become normal or bright: 0x02 gives 0x07 and 0x0E gives 0x0F.
    if (back == 0) {
        result = fore == 0 ? 0x00 : fore <= 7 ? 0x07 : 0x0F;
    } else if (back <= 6) {
        // Black on a colour turns into reverse, and equal colours into 0x08. Otherwise the
        // background is dropped: 0x4F gives 0x0F, and 0xCF gives 0x8F once the blink bit is added
        // back.
        result = fore == 0 ? 0x70 : fore == back ? 0x08 : fore <= 7 ? 0x07 : 0x0F;
    } else {
        // White on white keeps its equal colours as 0x77; any other foreground on white becomes
        // reverse.
        result = fore == 7 ? 0x77 : 0x70;
    }
    // Blinking black on black would be invisible; the adapter shows it as
    // blinking dark grey.
    if (attr == 0x80) return 0x88;
    return static_cast<std::uint8_t>(result | blink);
}

constexpr AttrTable make_mono_table() {
    AttrTable t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = mono_of(i);
    return t;
}

// Includes bit 0x20, the one bios_cursor_visible() tests.
constexpr std::uint8_t hidden_cursor_bits = 0x30;

// Screen geometry before the start-up has read it.
std::uint8_t geometry_width = 80;
std::uint8_t geometry_height = 25;
bool video_started = false;
bool cursor_started = false;

// Cursor operations: mode numbers.
constexpr std::uint8_t cursor_set_shape = 1;
constexpr std::uint8_t cursor_move = 2;
constexpr std::uint8_t cursor_read = 3;

// Where a write stands: the byte offset in the surface, computed in 16 bits
// as the adapter's address arithmetic did, so a column or row of 0 lands past
// any limit instead of before the surface.
std::uint32_t cell_offset(std::uint8_t column, std::uint8_t row, std::uint8_t surface_width) {
    // On an 80-wide surface, column 5 of row 3 is cell 164, so byte 328. Column 0 of row 1 is cell
    // -1, whose offset -2 becomes 65534 in 16 bits.
    const int cells = (row - 1) * surface_width + (column - 1);
    return static_cast<std::uint16_t>(cells * 2);
}

std::uint32_t step_bytes(std::uint8_t direction, std::uint8_t surface_width) {
    // Along a row the next cell is 2 bytes on; down an 80-wide surface it is 160. Any direction
    // other than direction_along counts as down.
    return direction == direction_along ? 2u : 2u * surface_width;
}

void cell_keep_write(std::uint8_t* cell, std::uint8_t ch, std::uint8_t attr) {
    if (ch != 0) cell[0] = ch;
    if (attr != 0) cell[1] = attr;
}

// Writes on the colour screen take the snow path when the snow flag is set.
// Without a CGA status port there is no retrace to wait for; what remains of
// the path is that copies go out untranslated.
bool snow_path(const std::uint8_t* destination) {
    // The destination test keeps copies into other buffers translated even when the snow flag is
    // set.
    return snow_flag != 0 && video_segment == colour_segment && destination == video_surface();
}

// Only the argument is folded to upper case, so name must be given in capitals. Both "-lcd" and
// "/LCD" match "LCD".
bool is_switch(const char* arg, const char* name) {
    if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) return false;
    const char* a = arg + 1;
    for (; *a != '\0' && *name != '\0'; ++a, ++name) {
        char c = *a;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != *name) return false;
    }
    // Both must end together, so neither a shorter nor a longer word matches.
    return *a == '\0' && *name == '\0';
}

void cursor_shape_restore() { cursor_control(cursor_set_shape, start_cursor); }

}  // namespace

// Both tables are constant-initialised, so attr_table can be used even by code that runs during
// static initialisation.
const AttrTable identity_table = make_identity_table();
const AttrTable mono_table = make_mono_table();

const AttrTable* attr_table = &identity_table;
std::uint16_t video_segment = colour_segment;
std::uint8_t snow_flag = 0;
std::uint8_t lcd_switch = 0;
std::uint8_t start_mode = 3;
std::uint8_t normal_attr = 0x07;
CursorRecord start_cursor{};
CursorRecord hidden_cursor{};

std::uint8_t screen_width() { return geometry_width; }
std::uint8_t screen_height() { return geometry_height; }
std::uint8_t* video_surface() { return video_memory(); }

void vid_write_text(std::uint8_t column, std::uint8_t row, std::uint8_t attr,
                    std::uint8_t direction, std::uint8_t surface_width, std::uint16_t limit,
                    std::uint8_t* surface, const char* text) {
    if (text == nullptr) return;
    std::uint32_t pos = cell_offset(column, row, surface_width);
    if (pos >= limit) return;
    const std::uint32_t step = step_bytes(direction, surface_width);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text);
    // Returns false once the limit is reached.
    auto put = [&](std::uint8_t ch) {
        cell_keep_write(surface + pos, ch, attr);
        pos += step;
        return pos < limit;
    };
    while (*p != 0) {
        if (*p != escape_byte) {
            if (!put(*p++)) return;
            continue;
        }
        // The tests run left to right and stop at the first NUL, so looking ahead never passes the
        // end of the text. An escape with fewer than three bytes after it ends the output.
        if (p[1] == 0 || p[2] == 0 || p[3] == 0) return;
        if (p[1] == escape_attribute) {
            attr = p[2];
            p += 3;
        } else if (p[1] == escape_repeat) {
            // The count is 1 to 255 here, since a count of 0 has already ended the text above.
            for (int n = p[2]; n > 0; --n) {
                if (!put(p[3])) return;
            }
            p += 4;
        } else {
            // Any other byte after the escape is written as itself, so 0xFF 0xFF puts one
            // character 0xFF.
            if (!put(p[1])) return;
            p += 2;
        }
    }
}

void vid_fill_attr(std::uint8_t column, std::uint8_t row, std::uint8_t attr,
                   std::uint8_t direction, std::uint8_t surface_width, std::uint16_t limit,
                   std::uint8_t* surface, std::uint8_t count) {
    std::uint32_t pos = cell_offset(column, row, surface_width);
    const std::uint32_t step = step_bytes(direction, surface_width);
    for (int n = count; n > 0 && pos < limit; --n) {
        // Character 0 makes cell_keep_write leave the text in place.
        cell_keep_write(surface + pos, 0, attr);
        pos += step;
    }
}

// Unlike the other writes, zeros are stored too. The buffer must hold twice count bytes: 2000
// cells need 4000.
void vid_fill_cells(std::uint16_t count, std::uint8_t ch, std::uint8_t attr, std::uint8_t* buffer) {
    for (std::uint32_t i = 0; i < count; ++i) {
        buffer[i * 2] = ch;
        buffer[i * 2 + 1] = attr;
    }
}

void vid_copy_rect(std::uint8_t column, std::uint8_t row, std::uint8_t width, std::uint8_t height,
                   std::uint8_t skip, std::uint8_t* destination, const std::uint8_t* source) {
    const bool snow = snow_path(destination);
    const std::uint8_t sw = screen_width();
    std::uint32_t d = cell_offset(column, row, sw);
    // Takes the offset from the end of one row to the start of the next: 20 cells on an 80-wide
    // screen leave a gap of 120 bytes. A wider rectangle gets 0, as the unsigned product would
    // otherwise wrap.
    const std::uint32_t row_gap = width <= sw ? 2u * (sw - width) : 0u;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // Offsets only grow, so the whole copy can stop here. The limit guards the end of the
            // surface, not the right edge: a row that is too wide runs on into the next one.
            if (d >= screen_byte_limit) return;
            destination[d] = source[0];
            destination[d + 1] = snow ? source[1] : attr_translate(source[1]);
            d += 2;
            source += 2;
        }
        // To copy 20 columns out of a source 30 wide, skip is 10, which passes over 20 bytes.
        source += 2u * skip;
        d += row_gap;
    }
}

void vid_copy_line(std::uint8_t column, std::uint8_t row, std::uint8_t count,
                   std::uint8_t direction, std::uint8_t* destination, const std::uint8_t* source) {
    // Only ever used towards the video surface, so the snow flag alone decides.
    const bool snow = snow_flag != 0;
    const std::uint8_t sw = screen_width();
    std::uint32_t pos = cell_offset(column, row, sw);
    const std::uint32_t step = step_bytes(direction, sw);
    for (int n = count; n > 0 && pos < screen_byte_limit; --n) {
        // Only this branch translates. Both snow branches pass attributes on unchanged, and the
        // column one also lets a zero source byte keep what the destination holds.
        if (!snow) {
            destination[pos] = source[pos];
            destination[pos + 1] = attr_translate(source[pos + 1]);
        } else if (direction == direction_along) {
            destination[pos] = source[pos];
            destination[pos + 1] = source[pos + 1];
        } else {
            // Down a column the snow path writes cell by cell, like a text.
            cell_keep_write(destination + pos, source[pos], source[pos + 1]);
        }
        pos += step;
    }
}

void cursor_control(std::uint8_t mode, CursorRecord& cursor) {
    const std::uint8_t page = bios_video_mode().page;
    if (mode == cursor_set_shape) {
        bios_cursor_set_shape(cursor.start_line, cursor.end_line);
    } else if (mode == cursor_move) {
        // The record counts from 1 and the BIOS from 0. A row of 0 wraps to 255, which lies off
        // the screen, so bios_cursor_visible() then reports false for it.
        bios_cursor_set_position(page, static_cast<std::uint8_t>(cursor.row - 1),
                                 static_cast<std::uint8_t>(cursor.column - 1));
    } else if (mode == cursor_read) {
        const BiosCursor c = bios_cursor_read(page);
        cursor = CursorRecord{c.start_line, c.end_line, static_cast<std::uint8_t>(c.row + 1),
                              static_cast<std::uint8_t>(c.column + 1)};
    }
}

void cursor_init() {
    // A second run would take a shape changed in the meantime for the start shape.
    if (cursor_started) return;
    cursor_started = true;
    cursor_control(cursor_read, start_cursor);
    hidden_cursor = start_cursor;
    hidden_cursor.start_line |= hidden_cursor_bits;
    std::atexit(cursor_shape_restore);
}

void text_info(std::uint8_t& mode, std::uint8_t& width, std::uint8_t& height,
               std::uint8_t& normal) {
    const BiosVideoMode m = bios_video_mode();
    mode = m.mode;
    width = m.columns;
    height = static_cast<std::uint8_t>(video_rows());
    // The runtime takes its normal attribute from the cell under the cursor.
    const BiosCursor c = bios_cursor_read(m.page);
    // A cursor off the screen falls back to the first cell. Row 2, column 5 is cell 165, whose
    // attribute is byte 331.
    const int cell = c.row < video_rows() && c.column < video_columns
                         ? c.row * video_columns + c.column
                         : 0;
    normal = video_memory()[cell * 2 + 1];
}

VideoSetup video_setup_choose(std::uint8_t mode, int arg_count, const char* const* args) {
    VideoSetup s{};
    // Modes 0 and 2 take the monochrome table but keep the colour segment; only mode 7 changes
    // both.
    s.table = (mode == 0 || mode == 2 || mode == 7) ? &mono_table : &identity_table;
    s.segment = mode == 7 ? mono_segment : colour_segment;
    s.snow = 0;
    s.lcd = 0;
    for (int i = 0; i < arg_count; ++i) {
        if (is_switch(args[i], "LCD")) s.lcd = 1;
        if (is_switch(args[i], "CS")) s.snow = 1;
    }
    // Applied after the loop, so the LCD switch wins over the mode's table wherever it stands
    // among the arguments. The segment stays as the mode set it.
    if (s.lcd != 0) s.table = &mono_table;
    return s;
}

void video_startup() {
    if (video_started) return;
    video_started = true;
    // The presenter sets the adapter's mode and rows as it comes up, so it has to run before
    // text_info reads them.
    presenter_start();
    text_info(start_mode, geometry_width, geometry_height, normal_attr);
    std::vector<const char*> args;
    // Starts at 1 to leave out the program path.
    for (int i = 1; i < cmdline_count(); ++i) args.push_back(cmdline_word(i));
    const VideoSetup s =
        video_setup_choose(start_mode, static_cast<int>(args.size()), args.data());
    // Only later translations use the chosen table; cells already written keep their attributes.
    attr_table = s.table;
    video_segment = s.segment;
    snow_flag = s.snow;
    lcd_switch = s.lcd;
}
