#include "platform/dos_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

// The C library keeps the search path of a locale found through LOCPATH for
// good; the leak checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

TEST(DosSystem, VersionIsFiveUnlessATestSaysTwo) {
    EXPECT_EQ(dos_version().major, 5);
    EXPECT_EQ(dos_version().minor, 0);
    EXPECT_EQ(dos_version_major(), 5);
    dos_version_set_for_test(2, 11);
    EXPECT_EQ(dos_version().major, 2);
    EXPECT_EQ(dos_version().minor, 11);
    EXPECT_EQ(dos_version_major(), 2);
    dos_version_set_for_test(0, 0);
    EXPECT_EQ(dos_version_major(), 5);
}

TEST(DosSystem, CountryInformationOfThePlainLocales) {
    for (const char* name : {"C", "POSIX", "C.UTF-8", "no_SUCH.locale"}) {
        const CountryInfo info = dos_country_info_for(name);
        EXPECT_EQ(info.decimal_separator, '.') << name;
        EXPECT_EQ(info.time_separator, ':') << name;
    }
    EXPECT_EQ(dos_country_info().time_separator, ':');
}

// A locale with a decimal comma, compiled for the test where the machine has
// the locale sources; the program's own locale stays untouched.
TEST(DosSystem, DecimalSeparatorComesFromTheLocale) {
    const std::filesystem::path sources = "/usr/share/i18n/locales/de_DE";
    if (!std::filesystem::exists(sources) || std::system("command -v localedef > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no locale sources to build a test locale from";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "addr_dos_system_locale";
    std::filesystem::create_directories(dir);
    const std::string build = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " > /dev/null 2>&1";
    std::system(build.c_str());
    if (!std::filesystem::exists(dir / "de_DE.UTF-8")) GTEST_SKIP() << "localedef could not build the locale";
    const char* old = std::getenv("LOCPATH");
    const std::string saved = old != nullptr ? old : "";
    setenv("LOCPATH", dir.c_str(), 1);
    const CountryInfo info = dos_country_info_for("de_DE.UTF-8");
    if (old != nullptr) setenv("LOCPATH", saved.c_str(), 1); else unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(info.decimal_separator, ',');
    EXPECT_EQ(info.time_separator, ':');
    // The number formatting of the program itself still uses the point.
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    EXPECT_STREQ(text, "1.5");
}

TEST(DosSystem, CaseMapOfCodePage437) {
    struct Case {
        std::uint8_t c, capital;
    };
    for (const Case& k : {Case{0x81, 0x9A}, Case{0x82, 0x90}, Case{0x83, 0x41}, Case{0x84, 0x8E}, Case{0x85, 0x41},
                          Case{0x86, 0x8F}, Case{0x87, 0x80}, Case{0x88, 0x45}, Case{0x89, 0x45}, Case{0x8A, 0x45},
                          Case{0x8B, 0x49}, Case{0x8C, 0x49}, Case{0x8D, 0x49}, Case{0x91, 0x92}, Case{0x93, 0x4F},
                          Case{0x94, 0x99}, Case{0x95, 0x4F}, Case{0x96, 0x55}, Case{0x97, 0x55}, Case{0x98, 0x59},
                          Case{0xA0, 0x41}, Case{0xA1, 0x49}, Case{0xA2, 0x4F}, Case{0xA3, 0x55}, Case{0xA4, 0xA5}}) {
        EXPECT_EQ(dos_case_map(k.c), k.capital) << int{k.c};
    }
    // Every other code maps to itself: capitals, symbols, and the ASCII range,
    // which the country map does not cover.
    int identities = 0;
    for (int c = 0; c < 256; ++c) {
        bool paired = false;
        for (const CasePair& p : cp437_case_pairs) paired = paired || p.small == c;
        if (!paired) {
            EXPECT_EQ(dos_case_map(static_cast<std::uint8_t>(c)), c) << c;
            ++identities;
        }
    }
    EXPECT_EQ(identities, 256 - 25);
}

}  // namespace
