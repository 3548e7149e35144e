// The word lists gen draws its people and places from. Texts are CP437 byte
// strings, as the application stores them; some names carry accented letters
// above 0x7F so that exports and key order meet them.
#pragma once

#include <span>

namespace addrdb {

std::span<const char* const> sample_surnames();
std::span<const char* const> sample_first_names();
std::span<const char* const> sample_streets();
std::span<const char* const> sample_street_kinds();
std::span<const char* const> sample_second_lines();   // "Apt", "Suite" ...
std::span<const char* const> sample_states();
std::span<const char* const> sample_memo_phrases();

// The parts made-up names are built of: a syllable is an onset, a vowel and a
// coda (often none). No part is longer than two bytes, the coda one, so four
// syllables fit the 20 characters of a key.
std::span<const char* const> sample_onsets();
std::span<const char* const> sample_vowels();
std::span<const char* const> sample_codas();

}  // namespace addrdb
