/*
 * Holds the word lists as constant arrays private to this source and hands each out as a span, so
 * callers read the entries in place and nothing is copied. Entries are NUL-terminated bytes in
 * code page 437, one byte per character, so strlen counts accented letters correctly, but the
 * bytes are not valid UTF-8. Some lists repeat an entry, which weights an even pick by index.
 */
#include "addrdb/sample_data.h"



namespace addrdb {
namespace {

// \x81 u-umlaut, \x82 e-acute, \x87 c-cedilla, \x89 e-diaeresis, \x94 o-umlaut,
// \xA4 n-tilde, \x8F A-ring, \xA0 a-acute in code page 437.
constexpr const char* const surnames[] = {
    "Smith",     "Johnson",   "Williams",  "Brown",        "Jones",     "Garcia",    "Miller",   "Davis",
    "Rodriguez", "Martinez",  "Hernandez", "Lopez",        "Gonzalez",  "Wilson",    "Anderson", "Thomas",
    "Taylor",    "Moore",     "Jackson",   "Martin",       "Lee",       "Perez",     "Thompson", "White",
    "Harris",    "Sanchez",   "Clark",     "Ramirez",      "Lewis",     "Robinson",  "Walker",   "Young",
    "Allen",     "King",      "Wright",    "Scott",        "Torres",    "Nguyen",    "Hill",     "Flores",
    "Green",     "Adams",     "Nelson",    "Baker",        "Hall",      "Rivera",    "Campbell", "Mitchell",
    "Carter",    "Roberts",   "O'Brien",   "McDonald",     "MacLeod",   "Van Dyke",  "De la Cruz", "St. John",
    "Fitzgerald", "Kowalski", "Schmidt",   "Becker",       "Wagner",    "Hoffmann",  "Novak",    "Dubois",
    "Lefebvre",  "Rossi",     "Russo",     "Esposito",     "Bianchi",   "Kim",       "Park",     "Chen",
    "Wang",      "Tanaka",    "Sato",      "Ivanov",       "Petrov",    "Olsen",     "Hansen",   "Larsen",
    "M\x81ller", "Sch\x94n",  "Pe\xA4" "a", "Ib\xA0\xA4" "ez", "Fran\x87ois", "\x8F" "berg", "Lef\x82vre", "No\x89l",
    "Smith-Jones", "Abernathy-Clarke", "Zimmermann", "Yamamoto", "Quinn", "Underwood", "Xavier", "Eastwood",
};

// A hex escape runs on through every hex digit after it, so "Ren\x82" "e" is split: in one piece
// it would read \x82e, too large for a char. An r or s after the escape needs no split.
constexpr const char* const first_names[] = {
    "James",    "Mary",     "John",    "Patricia", "Robert",   "Jennifer", "Michael", "Linda",
    "William",  "Elizabeth", "David",  "Barbara",  "Richard",  "Susan",    "Joseph",  "Jessica",
    "Thomas",   "Sarah",    "Charles", "Karen",    "Christopher", "Nancy", "Daniel",  "Lisa",
    "Matthew",  "Betty",    "Anthony", "Margaret", "Mark",     "Sandra",   "Donald",  "Ashley",
    "Steven",   "Kimberly", "Paul",    "Emily",    "Andrew",   "Donna",    "Joshua",  "Michelle",
    "Kenneth",  "Dorothy",  "Kevin",   "Carol",    "Brian",    "Amanda",   "George",  "Melissa",
    "Edward",   "Deborah",  "Ronald",  "Stephanie", "Timothy", "Rebecca",  "Jason",   "Sharon",
    "Jos\x82",  "Zo\x89",   "Bj\x94rn", "Ren\x82" "e", "Fran\x87oise", "J\x81rgen", "In\x82s", "Se\xA4or",
    "Al",       "Bo",       "Ed",      "Jo",       "Mary Ann", "Jean-Luc", "D'Arcy",  "Ann-Marie",
    "Alexander", "Katherine", "Christina", "Nathaniel", "Bartholomew", "Maximilian", "Evangeline", "Wilhelmina",
};

// Names without their kind, which has its own list. Hill, Park and Jackson are surnames here too,
// so a text search can hit either.
constexpr const char* const streets[] = {
    "Main",    "Oak",      "Pine",    "Maple",   "Cedar",    "Elm",      "Washington", "Lake",
    "Hill",    "Park",     "Walnut",  "Sunset",  "Lincoln",  "Jackson",  "Church",     "Willow",
    "Highland", "Railroad", "River",  "Chestnut", "Spring",  "Ridge",    "Meadow",     "Forest",
    "Jefferson", "Franklin", "Madison", "Center", "Valley",  "Mill",     "North",      "Prospect",
};

// Full and short forms stand side by side: "Oak Street" and "Oak St." differ as bytes.
constexpr const char* const street_kinds[] = {
    "Street", "St.", "Avenue", "Ave", "Road", "Rd", "Lane", "Drive", "Court", "Boulevard",
};

constexpr const char* const second_lines[] = {"Apt", "Suite", "Unit", "P.O. Box", "Floor", "Room"};

// Only some of the states, so the list cannot serve to check a state code.
constexpr const char* const states[] = {
    "NY", "CA", "TX", "FL", "IL", "PA", "OH", "MI", "GA", "NC", "NJ", "VA",
    "WA", "MA", "AZ", "IN", "TN", "MO", "MD", "WI", "MN", "CO", "AL", "OR",
};

// Some phrases hold double quotes, commas, an accented letter or a CR LF inside one text;
// text_quote would show that break as \x0D\x0A.
constexpr const char* const memo_phrases[] = {
    "Met at the spring trade show.",
    "Prefers calls after 6 pm.",
    "Birthday in March; send a card.",
    "Owes us the \"blue\" binder, returned?",
    "Moved from the old office, new phone pending.",
    "Do not call on weekends.",
    "Referred by the Smith account.",
    "Ordered 12 units, 3 back-ordered, ship when in.",
    "Spouse: Pat. Two children.",
    "Wants the catalogue by mail, not fax.",
    "Caf\x82 owner downtown, very punctual.",
    "Account closed 1990, keep for records.",
    "Line one,\r\nline two after a break.",
    "Speaks French and German.",
    "VIP - handle personally.",
    "Call back re: invoice #4471.",
};

// Consonants only, so that every syllable starts with one and a name with a
// capital letter. Two vowels are accented, as some sample names are.
constexpr const char* const onsets[] = {
    "b", "br", "c",  "ch", "d", "dr", "f", "g",  "gr", "h",  "j",  "k", "kr", "l",
    "m", "n",  "p",  "pr", "r", "s",  "sh", "st", "t", "th", "tr", "v", "w",  "z",
};

// a, e, i and o stand twice, so an even pick over the sixteen entries gives each 2 in 16, and u 1
// in 16.
constexpr const char* const vowels[] = {
    "a", "e", "i", "o", "u", "a", "e", "i", "o", "ai", "ea", "ou", "io", "ee", "\x82", "\x94",
};

// One byte is the limit: 2 + 2 + 1 makes five bytes a syllable and 20 for four, while a two-byte
// coda could reach 24.
constexpr const char* const codas[] = {"", "", "", "", "n", "r", "l", "s", "m", "k"};

}  // namespace

// Each span takes its length from its array, so a list can grow with no count to update. The
// arrays last as long as the program, so a span may be kept.
std::span<const char* const> sample_surnames() { return surnames; }
std::span<const char* const> sample_first_names() { return first_names; }
std::span<const char* const> sample_streets() { return streets; }
std::span<const char* const> sample_street_kinds() { return street_kinds; }
std::span<const char* const> sample_second_lines() { return second_lines; }
std::span<const char* const> sample_states() { return states; }
std::span<const char* const> sample_memo_phrases() { return memo_phrases; }
// For example, onset "br", vowel "ea" and coda "k" join to "break".
std::span<const char* const> sample_onsets() { return onsets; }
std::span<const char* const> sample_vowels() { return vowels; }
std::span<const char* const> sample_codas() { return codas; }

}  // namespace addrdb
