/*
 * Builds report strings: count_text and text_quote's hex escapes go through text_format, which
 * measures the result first and then writes it.
 */
#include "addrdb/report_text.h"

#include <cstdarg>
#include <cstdio>

namespace addrdb {

std::string text_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative n, vsnprintf's error result, gives an empty text instead of a huge size.
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

std::string text_quote(const std::uint8_t* text, int len) {
    std::string out = "\"";
    for (int i = 0; i < len; ++i) {
        const std::uint8_t c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            out += text_format("\\x%02X", c);
        }
    }
    return out + "\"";
}

std::string count_text(std::int64_t count, const char* noun) {
    return text_format("%lld %s%s", static_cast<long long>(count), noun, count == 1 ? "" : "s");
}

}  // namespace addrdb
