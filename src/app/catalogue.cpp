/*
 * Holds the tables that describe the database and the helpers that read and change single records.
 * catalogue_load turns the constant field layout into descriptors whose locations point into
 * record_buffer, so a record has to be in that buffer before a key is built or a memo field read
 * through them. Numbers inside records pass through one pair of little-endian helpers. The key and
 * flag tables are working copies of generated constants, which catalogue_reset restores.
 */
#include "app/catalogue.h"

#include <cstring>

namespace {

constexpr KeyTable key_length_generated{{{0, 0, 0}, {0, 20, 20}}};
constexpr KeyTable key_duplicates_generated{{{0, 0, 0}, {0, 1, 1}}};
constexpr FileFlags file_listed_generated{0, 1};
constexpr FileFlags file_selected_generated{0, 1};
constexpr std::uint8_t menu_start_required_generated = 0;

// Which field makes each key: key_fields[file][key], 0 = no key.
constexpr std::array<std::array<int, catalogue_key_max + 1>, catalogue_file_count + 1> key_fields{
    {{0, 0, 0}, {0, address_field_last, address_field_first}}};

// Each byte is widened before its shift, so a high top byte cannot overflow a signed int, and the
// result does not depend on the machine's byte order. FE FF FF FF gives 0xFFFFFFFE, which
// catalogue_header returns as -2.
std::uint32_t u32_get(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void u32_put(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

}  // namespace

const std::array<std::array<const char*, catalogue_key_max + 1>, catalogue_file_count + 1> file_names{
    {{"", "", ""}, {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"}}};

KeyTable key_length = key_length_generated;
KeyTable key_duplicates = key_duplicates_generated;
FileFlags file_listed = file_listed_generated;
FileFlags file_selected = file_selected_generated;
std::uint8_t menu_start_required = menu_start_required_generated;
char temp_name[temp_name_length + 1] = "TVFIX._-_";

std::array<std::uint8_t, record_buffer_size> record_buffer{};
std::array<FileDescriptor, catalogue_file_count + 1> file_descriptors{};
std::array<std::uint16_t, catalogue_file_count + 1> record_sizes{};

// Leaves the descriptors and record_buffer alone. The name is copied with its terminating zero, 10
// bytes in all.
void catalogue_reset() {
    key_length = key_length_generated;
    key_duplicates = key_duplicates_generated;
    file_listed = file_listed_generated;
    file_selected = file_selected_generated;
    menu_start_required = menu_start_required_generated;
    std::memcpy(temp_name, temp_name_template, temp_name_length + 1);
}

void catalogue_load() {
    FileDescriptor& fd = file_descriptors[1];
    fd = FileDescriptor{};
    fd.record_size = address_record_size;
    fd.field_count = address_field_count;
    for (std::size_t i = 0; i < address_layout.size(); ++i) {
        const FieldLayout& f = address_layout[i];
        // The layout counts from 0 and the descriptors from 1: COMMENTS, at position 2, goes to
        // slot 3 with its location 70 bytes into record_buffer.
        fd.fields[i + 1] = FieldDescriptor{f.type, 0, f.picture, record_buffer.data() + f.offset,
                                           f.offset, f.size, f.name};
    }
    record_sizes[1] = address_record_size;
}

void catalogue_key_build_from(char* out_key, int file, int key, std::span<const std::uint8_t> record) {
    // Set first, so that each early return below leaves a valid empty text.
    out_key[0] = '\0';
    if (file < 1 || file > catalogue_file_count || key < 1 || key > catalogue_key_max) return;
    const int field = key_fields[file][key];
    if (field == 0) return;
    const FieldLayout& f = address_layout[field - 1];
    // The whole field must lie inside the record: LAST starts at 108 and takes 21 bytes, so a
    // record under 129 bytes gives the empty text.
    if (std::size_t(f.offset) + f.size > record.size()) return;
    // A damaged record may lack the terminating zero: the copy stops at the
    // field's end, which is beyond the key length, so the index sees the
    // same key as if the text had run on.
    const std::uint8_t* text = record.data() + f.offset;
    const void* end = std::memchr(text, 0, f.size);
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - text) : f.size;
    std::memcpy(out_key, text, n);
    out_key[n] = '\0';
}

void catalogue_key_build(char* out_key, int file, int key) {
    catalogue_key_build_from(out_key, file, key, record_buffer);
}

bool catalogue_has_memo(const FileDescriptor& file) {
    if (file.field_count == 0) return false;
    int i = 1;
    while (i < file.field_count && i < catalogue_field_max && file.fields[i].type != 'M') ++i;
    // The search stops at the first memo field or at the last field it may look at, so this test
    // decides both cases. For ADDRES1.DAT it stops at field 3.
    return file.fields[i].type == 'M';
}

std::uint32_t catalogue_memo_first(const FieldDescriptor& field) {
    return u32_get(field.location);
}

// Changes record_buffer only; the caller still has to write the record to its file.
void catalogue_memo_first_set(const FieldDescriptor& field, std::uint32_t first) {
    u32_put(field.location, first);
}

// The link is found from the end of the span, so the span must be exactly one record: 160 bytes
// put it at 156. Under four bytes the subtraction would wrap.
std::uint32_t catalogue_memo_next(std::span<const std::uint8_t> record) {
    return u32_get(record.data() + record.size() - 4);
}

void catalogue_memo_next_set(std::span<std::uint8_t> record, std::uint32_t next) {
    u32_put(record.data() + record.size() - 4, next);
}

std::int32_t catalogue_header(std::span<const std::uint8_t> record) {
    return std::int32_t(u32_get(record.data()));
}

void catalogue_header_set(std::span<std::uint8_t> record, std::int32_t header) {
    u32_put(record.data(), std::uint32_t(header));
}
