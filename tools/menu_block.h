// The global block as the menu system hands it over: what the menu stand-in
// and the start-up tests write into shared memory, and how they show it.
#pragma once

#include <cstdint>
#include <string>

#include "startup/global_block.h"

struct MenuBlockFields {
    std::string operator_name = "OPERATOR";
    std::string system_name = "ADDRESS";
    std::uint8_t access_level = 5;
    std::string licensee_name = "Menu Licensee";
    std::string reserved_text = "";
    char string_format = 'C';        // 'P': the four texts length-prefixed
    bool name_length_prefixed = false;
};

namespace menu_block_detail {

// 'C': the text and a NUL, cut to the field. 'P': the length byte as the
// text's length (even one that does not fit, as a faulty menu would write),
// then as many characters as the field holds.
inline void put_field(std::uint8_t* field, std::size_t capacity, const std::string& text, char format) {
    std::size_t at = 0;
    if (format == 'P') field[at++] = static_cast<std::uint8_t>(text.size() > 255 ? 255 : text.size());
    for (std::size_t i = 0; i < text.size() && at < capacity; ++i) field[at++] = static_cast<std::uint8_t>(text[i]);
    if (format != 'P' && at == capacity) at = capacity - 1;
    if (at < capacity && format != 'P') field[at] = 0;
}

inline std::string field_text(const std::uint8_t* field, std::size_t capacity) {
    std::string text;
    for (std::size_t i = 0; i < capacity && field[i] != 0; ++i) text += static_cast<char>(field[i]);
    return text;
}

}  // namespace menu_block_detail

// Fills all 539 bytes: the menu's own area 140..524 with a pattern, so that a
// program that touches it shows up.
inline void menu_block_write(std::uint8_t* block, const MenuBlockFields& fields) {
    using menu_block_detail::put_field;
    for (std::size_t i = 0; i < block_total_size; ++i) block[i] = static_cast<std::uint8_t>(0xA5 ^ (i & 0xFF));
    const char* name = global_block_name;
    if (fields.name_length_prefixed) {
        block[0] = 8;
        for (int i = 0; i < 8; ++i) block[1 + i] = static_cast<std::uint8_t>(name[i]);
    } else {
        for (int i = 0; i < 9; ++i) block[i] = static_cast<std::uint8_t>(name[i]);
    }
    for (int i = 0; i < 4; ++i) block[block_size_offset + i] = static_cast<std::uint8_t>(block_total_size >> (8 * i));
    std::uint8_t* data = block + block_header_size;
    put_field(data + operator_name_offset, operator_name_size, fields.operator_name, fields.string_format);
    put_field(data + system_name_offset, system_name_size, fields.system_name, fields.string_format);
    data[access_level_offset] = fields.access_level;
    put_field(data + licensee_name_offset, licensee_name_size, fields.licensee_name, fields.string_format);
    put_field(data + reserved_text_offset, reserved_text_size, fields.reserved_text, fields.string_format);
    data[string_format_offset] = static_cast<std::uint8_t>(fields.string_format);
}

// Fields read as NUL-terminated texts (as they are once converted).
inline MenuBlockFields menu_block_read(const std::uint8_t* block) {
    using menu_block_detail::field_text;
    const std::uint8_t* data = block + block_header_size;
    MenuBlockFields fields;
    fields.operator_name = field_text(data + operator_name_offset, operator_name_size);
    fields.system_name = field_text(data + system_name_offset, system_name_size);
    fields.access_level = data[access_level_offset];
    fields.licensee_name = field_text(data + licensee_name_offset, licensee_name_size);
    fields.reserved_text = field_text(data + reserved_text_offset, reserved_text_size);
    fields.string_format = static_cast<char>(data[string_format_offset]);
    fields.name_length_prefixed = block[0] == 8;
    return fields;
}

inline std::uint32_t menu_block_size(const std::uint8_t* block) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(block[block_size_offset + i]) << (8 * i);
    return size;
}
