#include "app/file_row.h"

#include <algorithm>
#include <cstring>

#include "screen/window.h"
#include "ui/text.h"

namespace {

constexpr int counter_column = 14;
constexpr int bar_column = 24;
constexpr int counter_width = 6;
constexpr char bar_background = '\xB0';
constexpr char bar_cell = '\xDB';

// A count in decimal, whole: the counters and the summary never cut one.
constexpr int whole_number_width = 11;   // "-2147483648"
char* whole_number(char* out, std::int32_t value) {
    return text_remove_spaces(out, long_to_text(out, value, whole_number_width));
}

// The row's state: the window, the row, where its counter's field starts,
// and what the bar shows.
struct Row {
    Window* window = nullptr;
    int row = 1;                  // the file's row; 1 is the heading's
    int counter_start = 0;        // first cell of its record counter field
    int bar_cells = -1;           // cells of the bar now drawn
    std::int32_t bar_to = 0;      // records before bar_to of a pass of
    std::int32_t bar_bound = 0;   // bar_bound show bar_cells (0: none)
};
Row row;

void row_write(const char* text, int column) { win_write(text, 0, column, row.row, row.window); }

// The record counter: a count of up to counter_width digits takes the cells
// from counter_column on, right-aligned; a longer one grows to the left into
// the blanks after the file name, one blank kept, and only then to the right
// into the blanks before the bar, one kept there too. Its field is every cell
// it may take; what it does not take is blank.
constexpr int counter_end = counter_column + counter_width - 1;
constexpr int counter_field_end = bar_column - 2;

// The first cell of the field on a row whose file name is `name`.
int counter_field_start(const char* name) {
    return std::min(static_cast<int>(std::strlen(name)) + 2, counter_column);
}

// The field's cells for `value` (whole, never cut), from `start` to counter_field_end.
void counter_field(char* out, std::int32_t value, int start) {
    char digits[text_buffer_size];
    whole_number(digits, value);
    const int length = static_cast<int>(std::strlen(digits));
    const int first = std::max(start, counter_end - length + 1);
    text_fill(out, counter_field_end - start + 1, ' ');
    std::memcpy(out + (first - start), digits, static_cast<std::size_t>(length));
}

// The counter's field as last written and the row it was written on: one
// record to the next mostly changes its last digit, and only the cells that
// change are written again. A pass starts it afresh.
struct CounterCells {
    int row = 0;   // 0: nothing written that is known to be on the screen
    char text[text_buffer_size] = {};
    std::int32_t value = -1;  // the count the field shows, if one of 0 or more
    std::int64_t more = 0;    // the least count with more digits
    int last = 0;             // where in the field its last digit is
};
CounterCells counter_cells;

// The counter goes up by one to a few from record to record, so the field
// shown is counted up in place, a digit at a time, as long as the count
// keeps its number of digits: this runs for every record of a pass, beside
// the copying of records, and a field made afresh each time (a number
// formatted, copied and compared) took a fifth of the main thread's time in
// a purge. Returns where the changed digits start, or -1 when the field is
// to be made afresh.
constexpr std::int32_t counted_step_max = 9;
int counter_count_up(std::int32_t value) {
    CounterCells& c = counter_cells;
    if (c.row != row.row || c.value < 0 || value <= c.value || value - c.value > counted_step_max ||
        value >= c.more)
        return -1;
    int at = c.last;
    for (int carry = value - c.value; carry != 0; --at) {
        const int digit = c.text[at] - '0' + carry;
        c.text[at] = static_cast<char>('0' + digit % 10);
        carry = digit / 10;
    }
    c.value = value;
    return at + 1;
}

// Takes the field just written as the one shown.
void counter_shown(const char* field, int width, std::int32_t value) {
    CounterCells& c = counter_cells;
    std::memcpy(c.text, field, static_cast<std::size_t>(width) + 1);
    c.row = row.row;
    c.value = value;
    int digits = 1;
    c.more = 10;
    for (std::int64_t rest = value / 10; rest > 0; rest /= 10, ++digits) c.more *= 10;
    c.last = width - 1;
    while (c.last > 0 && c.text[c.last] == ' ') --c.last;
    // Counted up only while every digit is in the field (a field cut short
    // by a long name and a count of ten digits shows its first digits).
    int shown = 0;
    while (shown <= c.last && c.text[c.last - shown] >= '0' && c.text[c.last - shown] <= '9') ++shown;
    if (shown != digits) c.value = -1;
}

void bar_show(int cells) {
    if (cells == row.bar_cells) return;
    row.bar_cells = cells;
    char text[text_buffer_size];
    text_fill(text, cells, bar_cell);
    row_write(text, bar_column);
}

constexpr const char* summary_copied = "Copied ";
constexpr const char* summary_purged = "Purged ";
constexpr const char* summary_deleted = "Deleted ";
constexpr const char* summary_duplicates = " duplicates.";
constexpr int summary_part_count = 3;
constexpr int summary_widths[summary_part_count] = {15, 14, 26};

// The blanks after each part: up to its width, then fewer where the parts
// would be longer than the bar, the last part's first, and the blank between
// parts last of all. Returns the length of the line.
int summary_layout(char (&parts)[summary_part_count][text_buffer_size], int (&pads)[summary_part_count]) {
    constexpr int last = summary_part_count - 1;
    int length = 0;
    for (int i = 0; i <= last; ++i) {
        const int own = static_cast<int>(std::strlen(parts[i]));
        // A part longer than its width (a count of more than six digits)
        // still has a blank after it.
        const int least = own > summary_widths[i] && i < last ? 1 : 0;
        pads[i] = std::max(least, summary_widths[i] - own);
        length += own + pads[i];
    }
    for (const int least : {1, 0}) {
        for (int i = last; i >= 0 && length > progress_bar_width; --i) {
            const int keep = i == last ? 0 : std::min(least, pads[i]);
            const int given = std::min(pads[i] - keep, length - progress_bar_width);
            pads[i] -= given;
            length -= given;
        }
    }
    return length;
}

}  // namespace

void file_row_start(Window* window) {
    row = Row{};
    row.window = window;
    counter_cells.row = 0;
}

void file_row_file(const char* name) {
    ++row.row;
    row_write(name, 1);
    row.counter_start = counter_field_start(name);
}

void file_row_pass() {
    char line[text_buffer_size];
    text_fill(line, progress_bar_width, bar_background);
    row_write(line, bar_column);
    row.bar_cells = 0;
    row.bar_bound = 0;
    counter_cells.row = 0;
}

void file_row_counter(std::int32_t value) {
    const int start = row.counter_start;
    char text[text_buffer_size];
    const int counted = counter_count_up(value);
    if (counted >= 0) {
        const int length = counter_cells.last + 1 - counted;
        for (int i = 0; i < length; ++i) text[i] = counter_cells.text[counted + i];
        text[length] = '\0';
        row_write(text, start + counted);
        return;
    }
    counter_field(text, value, start);
    const int width = counter_field_end - start + 1;
    int from = 0;
    int to = width;
    if (counter_cells.row == row.row) {
        while (from < width && text[from] == counter_cells.text[from]) ++from;
        if (from == width) return;
        while (text[to - 1] == counter_cells.text[to - 1]) --to;
    }
    counter_shown(text, width, value);
    text[to] = '\0';
    row_write(text + from, start + from);
}

// The bar for record r of a pass of `bound` records. Its cells change some
// fifty times a pass and never go down as r goes up, so at each change the
// record of the next one is found by halving, and the records before it
// cost nothing.
void file_row_bar(std::int32_t r, std::int32_t bound) {
    if (bound == row.bar_bound && r < row.bar_to) return;
    const int cells = fix_progress_cells(r, bound);
    bar_show(cells);
    std::int32_t low = r;       // shows `cells`
    std::int32_t high = bound;  // the last record of the pass
    if (fix_progress_cells(high, bound) == cells) {
        high = bound + 1;
    } else {
        while (high - low > 1) {
            const std::int32_t middle = low + (high - low) / 2;
            if (fix_progress_cells(middle, bound) == cells) low = middle;
            else high = middle;
        }
    }
    row.bar_to = high;
    row.bar_bound = bound;
}

void file_row_summary(const RunCounters& counters) {
    char line[text_buffer_size];
    row_write(fix_summary_line(line, counters), bar_column);
}

int fix_progress_cells(std::int32_t r, std::int32_t bound) {
    if (bound <= 0) return 0;
    const float share = static_cast<float>(r) / static_cast<float>(bound) * static_cast<float>(progress_bar_width);
    return static_cast<int>(real_to_whole(static_cast<double>(share)));
}

// With counts of up to six digits the parts fill their widths exactly as the
// old 6-character counter form did. Longer counts stay whole: the parts give
// up blanks, and when even that is not enough, the last part its closing
// word. Three counts at their largest (their sum is a record count, below
// 2^31) then still fit the bar.
char* fix_summary_line(char* out, const RunCounters& c) {
    char number[text_buffer_size];
    char parts[summary_part_count][text_buffer_size];
    const std::int32_t purged = c.total - c.memo_seen - c.copied - c.dup_deleted;
    text_concat(parts[0], summary_copied, whole_number(number, c.copied), ",", nullptr);
    text_concat(parts[1], summary_purged, whole_number(number, purged), ",", nullptr);
    text_concat(parts[2], summary_deleted, whole_number(number, c.dup_deleted), summary_duplicates, nullptr);
    int pads[summary_part_count];
    if (summary_layout(parts, pads) > progress_bar_width) {
        text_concat(parts[2], summary_deleted, whole_number(number, c.dup_deleted), nullptr);
        summary_layout(parts, pads);
    }
    out[0] = '\0';
    for (int i = 0; i < summary_part_count; ++i) {
        const int own = static_cast<int>(std::strlen(parts[i]));
        text_pad(parts[i], parts[i], own + pads[i], 1);
        text_concat(out, out, parts[i], nullptr);
    }
    out[progress_bar_width] = '\0';
    return text_pad(out, out, progress_bar_width, 1);
}

