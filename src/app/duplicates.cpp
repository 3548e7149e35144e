/*
 * Settles a key clash in the temporary data file by putting two records side by side and deleting
 * whichever ones the user rejects. duplicate_resolve finds the record already in the index, then
 * loops between drawing the pair and reading keys until Enter, Esc or F10 ends the loop, and only
 * then changes any file. The records pass through the shared record_buffer: field lines and keys
 * are built from whatever was read into it last, so the order of reads matters. The run's files,
 * the new record's number and the counters come from fix_state.
 */
#include "app/duplicates.h"

#include <cstring>

#include "app/catalogue.h"
#include "app/fix_run.h"
#include "engine/data_file.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "engine/engine_error.h"
#include "input/keyboard.h"
#include "input/services.h"
#include "screen/frame.h"
#include "screen/window.h"
#include "startup/startup.h"
#include "ui/text.h"

namespace {

constexpr const char* notice_found_text = "Duplicate key found for index number -";
constexpr const char* notice_key_text = "Key Value -";
constexpr int notice_key_shown = 35;     // characters of the key on the notice
// The key line sets the width: 11 characters of label, a blank and 35 of the key make 47. The
// number line needs only 38 + 1 + 2 = 41.
constexpr int notice_width = 47;         // the longest of its lines, key and number included
constexpr std::uint8_t notice_attr = 0x4E;
// Well above the choice window at row 20, which is still open when this notice appears.
constexpr int notice_row_after_choice = 12;

constexpr const char* instruction_text =
    "\x11\xC4\xD9 = Select   Esc = Neither   F10 = Both   \x18\x19 Swap Choice   \x1A\x1B Pan Fields";
constexpr int resolve_column = 2;
constexpr int resolve_row = 20;
// Three cells for the arrow and 75 for the field line fill the 78 exactly.
constexpr int resolve_width = 78;
constexpr int resolve_height = 4;
constexpr std::uint8_t resolve_attr = 0x1F;
constexpr std::uint8_t record_line_attr = 0x4E;
constexpr int field_line_width = 75;
constexpr const char* arrow_text = "-->";
constexpr const char* no_arrow_text = "   ";
constexpr const char* field_separator = " \xB3 ";

// Up and Down swap between the two middle values, which Enter then accepts; neither and both are
// set only by Esc and F10, which end the loop at once.
enum class Choice { neither = 0, keep_new = 1, keep_indexed = 2, both = 3 };

// Deletes record r of the temporary data file with its memo chains and its
// keys on indexes 1 to last_key.
void record_delete_with_keys(int file, std::int32_t r, int last_key) {
    DataFile* data = fix_state.temp_data;
    const FileDescriptor& descriptor = file_descriptors[file];
    data_record_read(data, r, record_buffer.data());
    if (fix_state.has_memo) {
        // The chains were laid down by the run's copy; stopping at anything
        // but a memo record of the file keeps a damaged link from freeing a
        // record twice, which would tie the free chain into a loop.
        const std::int32_t length = data_file_length(data);
        for (int f = 1; f <= descriptor.field_count; ++f) {
            const FieldDescriptor& field = descriptor.fields[f];
            if (field.type != 'M') continue;
            std::uint32_t link = catalogue_memo_first(field);
            // Record 0 ends a chain. The comparison is unsigned, so a damaged link with its top
            // bit set counts as too large instead of negative.
            while (link != 0 && link < static_cast<std::uint32_t>(length)) {
                data_record_read(data, static_cast<std::int32_t>(link), record_buffer.data());
                if (catalogue_header(record_buffer) != memo_marker) break;
                // The next link is taken out of the buffer before this memo record is freed.
                const std::uint32_t next = catalogue_memo_next(record_buffer);
                data_record_delete(data, static_cast<std::int32_t>(link));
                link = next;
            }
            // Walking the chain overwrote the buffer with memo records. Record r is read back
            // because the next field's first link, and later the keys, are taken from it.
            data_record_read(data, r, record_buffer.data());
        }
    }
    data_record_delete(data, r);
    char key[text_buffer_size];
    for (int k = 1; k <= last_key; ++k) {
        // A key length of 0 means the file has no such index, so there is nothing to remove.
        if (key_length[file][k] == 0) continue;
        catalogue_key_build(key, file, k);
        std::int32_t reference = r;
        index_key_delete(fix_state.temp_index[file][k], reference, key);
    }
    // One count moves from copied to dup_deleted, so their sum, and with it the purged figure that
    // fix_summary_line derives by subtraction, stays the same.
    --fix_state.counters.copied;
    ++fix_state.counters.dup_deleted;
}

// Frees the key by deleting the indexed record first, since the unique index would refuse it again
// while the old entry stood. The buffer then still holds the deleted record, but the key built
// from it is the one both records share. If the add fails all the same, the user gets a beep and a
// notice to dismiss.
void choice_keep_new(int file, int key_number, std::int32_t indexed) {
    record_delete_with_keys(file, indexed, catalogue_key_max);
    char key[text_buffer_size];
    catalogue_key_build(key, file, key_number);
    std::int32_t reference = fix_state.new_record;
    index_key_add(fix_state.temp_index[file][key_number], reference, key);
    if (engine_ok) return;
    beep(1);
    if (!duplicate_notice_open(notice_row_after_choice, 2, key_number, key)) return;
    Window* notice = top_window;
    win_write(duplicate_continue_text, notice_attr, 1, 3, notice);
    getkey();
    win_close(&notice);
}

// Rows 1 to 3: the key, the new record and the indexed record, from field
// `pan` on; the record buffer is left holding the indexed record.
void display(Window* window, int file, const char* key, std::int32_t indexed, int pan) {
    // Text starts at column 4 because columns 1 to 3 belong to the arrow.
    char line[text_buffer_size];
    text_concat(line, notice_key_text, "\"", key, "\"", nullptr);
    win_write(line, 0, 4, 1, window);
    data_record_read(fix_state.temp_data, fix_state.new_record, record_buffer.data());
    win_write(duplicate_field_line(file, pan).c_str(), record_line_attr, 4, 2, window);
    data_record_read(fix_state.temp_data, indexed, record_buffer.data());
    win_write(duplicate_field_line(file, pan).c_str(), record_line_attr, 4, 3, window);
}

}  // namespace

// Appends whole fields until the line has reached 75 characters, then cuts or pads it. With two
// 40-character fields the line grows to 43, then 86, so a third is not added and the result is cut
// to 75. When `pan` is on a memo field, the line begins with the next field that is not one.
std::string duplicate_field_line(int file, int pan) {
    const FileDescriptor& descriptor = file_descriptors[file];
    std::string line;
    for (int f = pan; f >= 1 && f <= descriptor.field_count; ++f) {
        if (f != pan && static_cast<int>(line.size()) >= field_line_width) break;
        const FieldDescriptor& field = descriptor.fields[f];
        if (field.type == 'M') continue;
        const char* value = reinterpret_cast<const char*>(field.location);
        line += field_separator;
        // A value may fill its field with no terminating zero, so the field's size bounds the
        // length.
        line.append(value, strnlen(value, field.size));
    }
    line.resize(field_line_width, ' ');
    return line;
}

bool duplicate_notice_open(int row, int key_row, int key_number, const char* key) {
    // Centred on 80 columns: (80 - 47) / 2 gives column 16.
    if (!win_open(0, (80 - notice_width) / 2, row, notice_width, 3, notice_attr, notice_attr, 8,
                  single_line_frame.data(), 1, ""))
        return false;
    Window* notice = top_window;
    win_show(1, notice);
    char number[text_buffer_size];
    char line[text_buffer_size];
    text_concat(line, notice_found_text, " ", long_to_text(number, key_number, 2), nullptr);
    win_write(line, notice_attr, 1, 1, notice);
    char shown[text_buffer_size];
    text_sub(shown, key, 0, notice_key_shown);
    text_concat(line, notice_key_text, " ", shown, nullptr);
    win_write(line, notice_attr, 1, key_row, notice);
    return true;
}

void duplicate_resolve(int file, int key_number, const char* key) {
    char found_key[text_buffer_size];
    // The search works on its own copy, so the display goes on showing the caller's key.
    std::strcpy(found_key, key);
    std::int32_t indexed = 0;
    index_key_find(fix_state.temp_index[file][key_number], indexed, found_key);
    // Without the indexed record there is no pair to show, so nothing is deleted. The same holds
    // below when the window cannot be opened.
    if (!engine_ok) return;

    if (!win_open(0, resolve_column, resolve_row, resolve_width, resolve_height, resolve_attr,
                  resolve_attr, 8, single_line_frame.data(), 1, ""))
        return;
    Window* window = top_window;
    win_show(1, window);
    char line[text_buffer_size];
    text_pad(line, instruction_text, resolve_width, 1);
    win_write(line, 0, 1, 4, window);

    const int fields = file_descriptors[file].field_count;
    Choice choice = Choice::keep_new;
    int pan = 1;
    std::uint8_t pressed = 0;
    do {
        display(window, file, key, indexed, pan);
        if (choice == Choice::keep_new || choice == Choice::keep_indexed) {
            const bool on_new = choice == Choice::keep_new;
            win_write(on_new ? arrow_text : no_arrow_text, 0, 1, 2, window);
            win_write(on_new ? no_arrow_text : arrow_text, 0, 1, 3, window);
        }
        bool accepted = false;
        // Keys that would do nothing are swallowed here without a redraw, which would read both
        // records again. The tests on `pan` also keep it between 1 and the field count.
        while (!accepted) {
            pressed = getkey();
            accepted = pressed == key_esc || pressed == key_f10 || pressed == key_enter ||
                       pressed == key_up || pressed == key_down ||
                       (pressed == key_left && pan > 1) || (pressed == key_right && pan < fields);
        }
        if (pressed == key_up || pressed == key_down)
            choice = choice == Choice::keep_new ? Choice::keep_indexed : Choice::keep_new;
        else if (pressed == key_left) --pan;
        else if (pressed == key_right) ++pan;
        else if (pressed == key_esc) choice = Choice::neither;
        else if (pressed == key_f10) choice = Choice::both;
    } while (pressed != key_esc && pressed != key_f10 && pressed != key_enter);

    switch (choice) {
        case Choice::keep_new:
            choice_keep_new(file, key_number, indexed);
            break;
        case Choice::keep_indexed:
            // The new record has keys only on the indexes before the one that refused it: a clash
            // on index 3 leaves entries on 1 and 2 to remove. The indexed record is removed from
            // every index instead.
            record_delete_with_keys(file, fix_state.new_record, key_number - 1);
            break;
        case Choice::neither:
            record_delete_with_keys(file, indexed, catalogue_key_max);
            record_delete_with_keys(file, fix_state.new_record, key_number - 1);
            break;
        // Both records stay in the data file, but index `key_number` still leads only to the older
        // one, as no key is added here for the new one.
        case Choice::both:
            break;
    }
    win_close(&window);
}
