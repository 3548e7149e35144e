// The texts of addrdb's reports: formatted lines of any length, texts from a
// database shown quoted as plain ASCII, and counts with their noun.
#pragma once

#include <cstdint>
#include <string>

namespace addrdb {

std::string text_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Quoted, with bytes outside plain ASCII written as \xHH and quotes and
// backslashes escaped, so that a report line stays plain text.
std::string text_quote(const std::uint8_t* text, int len);

// "1 record", "2 records": the noun takes an "s" unless the count is 1.
std::string count_text(std::int64_t count, const char* noun);

}  // namespace addrdb
