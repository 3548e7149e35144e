#include "platform/dos_system.h"

#include <clocale>
#include <csignal>
#include <locale.h>

#include <array>

namespace {

constexpr DosVersion reported_version = {5, 0};
constexpr char default_decimal_separator = '.';
constexpr char time_separator = ':';

DosVersion test_version = {0, 0};

constexpr std::array<std::uint8_t, 256> make_case_map() {
    std::array<std::uint8_t, 256> map = {};
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint8_t>(i);
    for (const CasePair& p : cp437_case_pairs) map[p.small] = p.capital;
    return map;
}

constexpr std::array<std::uint8_t, 256> case_map = make_case_map();

}  // namespace

DosVersion dos_version() {
    if (test_version.major != 0 || test_version.minor != 0) return test_version;
    return reported_version;
}

int dos_version_major() { return dos_version().major; }

void dos_version_set_for_test(std::uint8_t major, std::uint8_t minor) {
    test_version = DosVersion{major, minor};
}

CountryInfo dos_country_info() { return dos_country_info_for(""); }

CountryInfo dos_country_info_for(const char* locale_name) {
    CountryInfo info = {default_decimal_separator, time_separator};
    // A locale of its own for the question, so the program's C locale, which
    // the number formatting relies on, stays as it is.
    locale_t asked = newlocale(LC_NUMERIC_MASK, locale_name, static_cast<locale_t>(0));
    if (asked == static_cast<locale_t>(0)) return info;
    const locale_t previous = uselocale(asked);
    const struct lconv* conv = std::localeconv();
    // A separator of more than one byte has no place in a one-character field.
    if (conv != nullptr && conv->decimal_point != nullptr && conv->decimal_point[0] != 0 &&
        conv->decimal_point[1] == 0 && static_cast<unsigned char>(conv->decimal_point[0]) < 0x80)
        info.decimal_separator = conv->decimal_point[0];
    uselocale(previous);
    freelocale(asked);
    return info;
}

std::uint8_t dos_case_map(std::uint8_t c) { return case_map[c]; }

void dos_break_handlers_install() {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
}
