/*
 * Checks the address database export from small helpers up to whole files, comparing what was
 * written with what the raw records should give. A test builds a database in its own temporary
 * directory, runs the export to a stream or a file, and reads the result back with the CSV or JSON
 * reader here or through SQLite. These readers return the same shape, a header row followed by
 * rows of texts, so one expected table serves the three formats. The later tests cover refusal,
 * replacement, links and a full disk, where the state of the directory afterwards matters as much
 * as the returned status.
 */
#include "addrdb/export.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "addrdb/check.h"
#include "app/catalogue.h"
#include "platform/cp437.h"
#include "support/db_fixture.h"

namespace {

using namespace db_fixture;

// Reads a stream from its start, wherever the last write left it. The rewind is also the
// repositioning that C requires between writing and reading on the same stream.
std::string bytes_text(std::FILE* f) {
    std::rewind(f);
    std::string text;
    // ch is an int so that a byte 0xFF in the output is not mistaken for EOF.
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += char(ch);
    return text;
}

// Runs export into a temporary file; the CSV, or "" on failure.
std::string export_text(const std::string& dir, int& status, std::string& error) {
    // tmpfile has no name to clean up; the file goes away when it is closed, so its text has to be
    // read before that.
    std::FILE* out = std::tmpfile();
    status = addrdb::export_database(dir, out, error);
    std::string text = bytes_text(out);
    std::fclose(out);
    return text;
}

// A reader of RFC 4180 CSV, for checking what export wrote: rows of fields,
// quoted fields unquoted. Records end with CR LF.
std::vector<std::vector<std::string>> csv_parse(const std::string& text) {
    // Walks the text once, with `quoted` telling whether commas and line ends are data or
    // separators. `"a,b",c` followed by CR LF gives one row of two fields, a,b and c.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    std::size_t i = 0;
    bool quoted = false;
    while (i < text.size()) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote must be tested before the single one, or the first half of the
            // pair would end the field. `"say ""hi"""` reads as say "hi": two pairs give quotes
            // and the last quote closes.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                i += 2;
            } else if (c == '"') {
                quoted = false;
                ++i;
            } else {
                field += c;
                ++i;
            }
        } else if (c == '"' && field.empty()) {
            quoted = true;
            ++i;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
            // A row is complete only at the CR LF pair. A lone CR or LF outside quotes falls
            // through and stays in the field, so a wrong line end shows up as a wrong row.
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
            i += 2;
        } else {
            field += c;
            ++i;
        }
    }
    // Anything still held here belongs to a record that was cut short or lacks its CR LF. It is
    // reported and left out of the rows.
    EXPECT_TRUE(field.empty() && row.empty()) << "the last record ends with CR LF";
    return rows;
}

// Comma, quote, LF and CR each force quoting, and an inner quote is doubled, so a lone quote
// becomes four. Blanks at the ends, an apostrophe and UTF-8 bytes do not force it.
TEST(ExportTest, CsvFieldQuotesOnlyWhatNeedsIt) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {" blanks kept ", " blanks kept "},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {"O'Brien", "O'Brien"},
        {"M\xC3\xBCller", "M\xC3\xBCller"},
    };
    for (const auto& c : cases) EXPECT_EQ(addrdb::csv_field(c.in), c.out) << c.in;
}

// Bytes below 0x20 are split in two groups: TAB, CR and LF pass unchanged, while 0x01 becomes the
// symbol the code page shows for it. One input byte may give up to three output bytes here.
TEST(ExportTest, Cp437BytesBecomeUtf8) {
    const struct {
        std::vector<std::uint8_t> in;
        const char* out;
    } cases[] = {
        {{'A', 'b', '1'}, "Ab1"},
        {{0x81}, "\xC3\xBC"},             // u umlaut
        {{0x9B}, "\xC2\xA2"},             // cent sign
        {{0xE1}, "\xC3\x9F"},             // sharp s
        {{0xC4, 0xB3}, "\xE2\x94\x80\xE2\x94\x82"},   // box drawing
        {{0x01}, "\xE2\x98\xBA"},         // a PC symbol, not a control
        {{0x7F}, "\xE2\x8C\x82"},         // house
        {{0xFF}, "\xC2\xA0"},             // no-break space
        {{'\t', '\r', '\n'}, "\t\r\n"},   // line controls stay
        {{'A', 0, 'B'}, "A"},             // the text ends at its NUL
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(addrdb::cp437_bytes_to_utf8(c.in), c.out);
}

// The numbers beside the add calls are the record numbers the links refer to. Person 1 links to
// memo 3, which links to 4, and the two texts are joined with nothing between them. Freed record 2
// and memos 3, 4 and 8 get no row of their own, yet the RECORD column keeps the original numbers,
// so it jumps from 1 to 5.
TEST(ExportTest, LiveRecordsWithTheirMemoText) {
    TempDir dir;
    RawData d;
    Person p1;
    p1.last = "O'Brien, Jr.";
    p1.first = "Ann \"Annie\"";
    p1.add1 = "12 Main St";
    p1.hphone = "555-1234";
    p1.middle = "Q";
    p1.state = "NY";
    p1.zip = "10001";
    d.add(record_person(p1, 3));                                     // 1
    d.add(record_freed(addrdb::chain_end));                          // 2
    d.add(record_memo("Line one,", 4));                              // 3
    d.add(record_memo("second \"part\"", 0));                        // 4
    d.add(record_person(person_named("M\x81ller", "Bj\x94rn")));     // 5
    d.add(record_person(Person{}));                                  // 6
    d.add(record_person(person_named("Loop", ""), 8));               // 7
    // The link of record 8 names itself. The expected row holds the text "Again" once, so the
    // export has to notice the repeat and stop without losing what it has read.
    d.add(record_memo("Again", 8));                                  // 8: comes back on itself
    d.first_free = 2;
    d.free_count = 1;
    db_write_raw(dir.path(), d);

    int status = -1;
    std::string error;
    const std::string csv = export_text(dir.path(), status, error);
    EXPECT_EQ(status, 0) << error;
    EXPECT_EQ(csv,
              "RECORD,ADD1,ADD,FIRST,HPHONE,LAST,MIDDLE,STATE,WPHONE,ZIP,COMMENTS\r\n"
              "1,12 Main St,,\"Ann \"\"Annie\"\"\",555-1234,\"O'Brien, Jr.\",Q,NY,,10001,"
              "\"Line one,second \"\"part\"\"\"\r\n"
              "5,,,Bj\xC3\xB6rn,,M\xC3\xBCller,,,,,\r\n"
              "6,,,,,,,,,,\r\n"
              "7,,,,,Loop,,,,,Again\r\n");
}

TEST(ExportTest, FullWidthFieldsAndFullMemoRecords) {
    // Texts that fill their fields to the last byte (no terminator) end at
    // the field's end; a memo record's text ends before its link.
    TempDir dir;
    RawData d;
    // The link 2 names the memo added next, since this person is record 1.
    Record r = record_person(Person{}, 2);
    // Overwrites the whole field, last byte included, so a reader that looks for a terminator
    // would run on into the bytes after it.
    std::fill_n(r.begin() + address_zip_offset, address_zip_size, std::uint8_t('9'));
    d.add(r);
    Record m = record_memo("", 0);
    // The text area starts after the four bytes at the head of the record and stops where the link
    // begins. The link stays 0, which ends the chain, and the 152 bytes between must come out
    // complete.
    std::fill(m.begin() + 4, m.begin() + address_memo_link_offset, std::uint8_t('m'));
    d.add(m);
    db_write_raw(dir.path(), d);
    int status = -1;
    std::string error;
    const auto rows = csv_parse(export_text(dir.path(), status, error));
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[1].size(), 11u);
    EXPECT_EQ(rows[1][9], std::string(12, '9'));
    EXPECT_EQ(rows[1][10], std::string(152, 'm'));
}

// Compares the CSV with the data file itself, read as raw bytes, so that the expected texts do not
// come from the export. The other formats can then be measured against the CSV.
TEST(ExportTest, GeneratedDatabaseRoundTrips) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(db_generate(dir.path(), addrdb::GenOptions{600, 11, 25, 40}, error)) << error;
    int status = -1;
    const auto rows = csv_parse(export_text(dir.path(), status, error));
    ASSERT_EQ(status, 0);
    const auto check = addrdb::check_database(dir.path());
    // The extra row is the header.
    ASSERT_EQ(std::int64_t(rows.size()), check.live + 1);

    const auto dat = file_read(dir.file("ADDRES1.DAT"));
    // The descriptors used below to find each field's offset and type are read after this load.
    catalogue_load();
    const FileDescriptor& fd = file_descriptors[1];
    std::int64_t memo_rows = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 11u);
        const std::size_t n = std::stoul(rows[i][0]);
        // Record n starts at n times the record size, so record 1 lies one full record into the
        // file and the slot before it is not a numbered record.
        const std::uint8_t* rec = dat.data() + n * address_record_size;
        ASSERT_EQ(addrdb::le32_get(rec), 0) << "record " << n << " is live";
        // Column 0 is the record number, so the fields start at 1. `col` runs apart from `f`
        // because the memo field is skipped here and has its own place in the last column, 10.
        int col = 1;
        for (int f = 1; f <= fd.field_count; ++f) {
            const FieldDescriptor& field = fd.fields[std::size_t(f)];
            if (field.type == 'M') continue;
            // Built from a pointer, the string stops at the first NUL, which drops whatever
            // follows the text in its field.
            const std::string raw(reinterpret_cast<const char*>(rec + field.offset));
            EXPECT_EQ(rows[i][std::size_t(col)], cp437_text_to_utf8(raw.c_str())) << "record " << n << " " << field.name;
            ++col;
        }
        const bool has_memo = addrdb::le32_get(rec + address_comments_offset) != 0;
        EXPECT_EQ(has_memo, !rows[i][10].empty()) << "record " << n;
        memo_rows += has_memo;
    }
    // Without this the memo comparison above could pass on a database that has no memos at all.
    EXPECT_GT(memo_rows, 0);
}

// An unusable data file must be found before the header is written, since the output is expected
// to be empty and not a lone header row.
TEST(ExportTest, MissingOrUnusableDataFile) {
    TempDir dir;
    int status = -1;
    std::string error;
    EXPECT_EQ(export_text(dir.path(), status, error), "");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(error, "ADDRES1.DAT: missing");
    file_write(dir.file("ADDRES1.DAT"), std::vector<std::uint8_t>(50, 0));
    EXPECT_EQ(export_text(dir.path(), status, error), "");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(error, "ADDRES1.DAT: shorter than one record");
}

// ---- Formats for other tools ------------------------------------------------

using Rows = std::vector<std::vector<std::string>>;   // the header row first

std::string path_text(const std::string& path) {
    const auto bytes = file_read(path);
    return std::string(bytes.begin(), bytes.end());
}

// A reader of one JSON object per line whose members are strings or
// non-negative integers, strict where the export could go wrong: a raw
// control character in a string, an unknown escape or anything after the
// object fails the test.
struct JsonReader {
    const std::string& text;
    std::size_t at = 0;

    bool take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    static void utf8_put(std::string& out, unsigned u) {
        char buf[4];
        out.append(buf, std::size_t(utf8_encode(char32_t(u), buf)));
    }
    // Reads a quoted string into `out` with its escapes resolved, and returns true only at the
    // closing quote. Running out of text is a failure.
    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        while (at < text.size()) {
            // The unsigned type matters for the test against 0x20: where char is signed, UTF-8
            // bytes from 0x80 up would be negative and be refused as control characters.
            const auto c = static_cast<unsigned char>(text[at++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (at >= text.size()) return false;
            const char e = text[at++];
            // The two strings run in parallel: the place of the escape letter in the first gives
            // its character in the second. For \n, the letter n is at index 5, and index 5 of
            // `meant` is LF.
            const std::string simple = "\"\\/bfnrt";
            const std::string meant = "\"\\/\b\f\n\r\t";
            if (simple.find(e) != std::string::npos) {
                out += meant[simple.find(e)];
            } else if (e == 'u' && at + 4 <= text.size()) {
                const std::string digits = text.substr(at, 4);
                // Checked before the conversion because stoul by itself also takes leading blanks,
                // a sign or a 0x prefix.
                if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
                utf8_put(out, unsigned(std::stoul(digits, nullptr, 16)));
                at += 4;
            } else {
                return false;
            }
        }
        return false;
    }
    // Takes a run of decimal digits and keeps them as text, so a record number compares directly
    // with the CSV column. No digit at all, as with a minus sign, is a failure.
    bool number(std::string& out) {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        out = text.substr(from, at - from);
        return at > from;
    }
    // One line: the member names and the values as texts.
    bool line(std::vector<std::string>& names, std::vector<std::string>& values) {
        names.clear();
        values.clear();
        if (!take('{')) return false;
        // The body runs before the comma test, so an object needs at least one member, and a comma
        // before the closing brace fails because a name must follow it.
        do {
            std::string name;
            std::string value;
            if (!string(name) || !take(':')) return false;
            // The next byte decides the kind of value: a quote leads to string, anything else to
            // number, which refuses words such as null or true.
            if (!(at < text.size() && text[at] == '"' ? string(value) : number(value))) return false;
            names.push_back(name);
            values.push_back(value);
        } while (take(','));
        // The line feed is part of the object's line, so the last line must have one too.
        return take('}') && take('\n');
    }
};

Rows jsonl_rows(const std::string& text) {
    Rows rows;
    JsonReader reader{text};
    std::vector<std::string> names;
    std::vector<std::string> values;
    // Stops at the first bad line, because the position may then be inside an object and further
    // lines would be read from the wrong place. An empty text gives no rows, not even a header.
    while (reader.at < text.size()) {
        if (!reader.line(names, values)) {
            ADD_FAILURE() << "not a JSON line at byte " << reader.at;
            break;
        }
        // The first object's member names serve as the header row, and later objects are held to
        // the same names in the same order.
        if (rows.empty()) rows.push_back(names);
        EXPECT_EQ(names, rows.front()) << "every object has the same members in the same order";
        rows.push_back(values);
    }
    return rows;
}

Rows sqlite_rows(const std::string& path) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle. Its message is read first and the handle is
        // then closed.
        ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // Ordered by RECORD, so the rows can be compared one by one with the other formats, whose rows
    // come in record order.
    if (sqlite3_prepare_v2(db, "SELECT * FROM ADDRES1 ORDER BY RECORD", -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(st); ++c) rows[0].push_back(sqlite3_column_name(st, c));
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                // The type is asked for before the text is fetched, since fetching may convert the
                // value and make its stored type unreliable. An empty field must be TEXT too, not
                // NULL.
                EXPECT_EQ(sqlite3_column_type(st, c), c == 0 ? SQLITE_INTEGER : SQLITE_TEXT) << "column " << c;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                // The byte count comes from SQLite and not from a terminator, so a NUL inside a
                // value would show as a difference instead of hiding the rest.
                row.emplace_back(text, std::size_t(sqlite3_column_bytes(st, c)));
            }
            rows.push_back(row);
        }
    }
    // The statement must go before the connection, which refuses to close while one is open. After
    // a failed prepare it is null, and finalizing null does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

Rows rows_of(addrdb::ExportFormat format, const std::string& path) {
    switch (format) {
    case addrdb::ExportFormat::csv: return csv_parse(path_text(path));
    case addrdb::ExportFormat::jsonl: return jsonl_rows(path_text(path));
    case addrdb::ExportFormat::sqlite: return sqlite_rows(path);
    }
    return {};
}

// The names of the entries of a directory.
std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting lets the tests compare with a fixed list, in
    // which capital letters come before small ones.
    std::sort(names.begin(), names.end());
    return names;
}

// The column order that the three formats share. The rows of expected_row and the column checks of
// the SQLite test depend on it.
const std::vector<std::string> export_header = {"RECORD", "ADD1",  "ADD",    "FIRST", "HPHONE",  "LAST",
                                                "MIDDLE", "STATE", "WPHONE", "ZIP",   "COMMENTS"};

// What the export must give for a byte text, worked out byte by byte from
// the code page table: a NUL ends it, TAB, LF and CR stay.
std::string expected_text(const std::string& bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (c == 0) break;
        if (c == '\t' || c == '\n' || c == '\r') {
            out += ch;
            continue;
        }
        char buf[4];
        out.append(buf, std::size_t(utf8_encode(cp437_to_unicode(c), buf)));
    }
    return out;
}

// Lists the members in the order of export_header, not in that of Person. The memo is passed apart
// because its text lives in records of its own.
std::vector<std::string> expected_row(std::int32_t number, const Person& p, const std::string& memo) {
    return {std::to_string(number),   expected_text(p.add1),  expected_text(p.add),
            expected_text(p.first),   expected_text(p.hphone), expected_text(p.last),
            expected_text(p.middle),  expected_text(p.state), expected_text(p.wphone),
            expected_text(p.zip),     expected_text(memo)};
}

// A database made by hand, with the rows its export must give: every byte
// 1..255 of the code page in the text fields and in a memo, an empty record,
// a memo chain of many records whose text holds every character a format
// must escape, chains cut by a link out of the file, by a freed record and by
// a live record, and records that are not exported (freed, memo).
Rows hand_made_database(const std::string& dir) {
    // Records are numbered from 1 in the order they are added, so a link to a record not yet added
    // is worked out from the current count. Adding, removing or moving a record between such a
    // calculation and its use would make the links point elsewhere.
    RawData d;
    Rows rows = {export_header};
    std::string all_bytes;
    // Starts at 1 because a NUL would end the text. It can therefore hold each other byte value
    // once.
    for (int c = 1; c <= 255; ++c) all_bytes += char(c);

    // The text fields take the bytes in turn, each filled to its last character.
    const int sizes[] = {address_add1_size, address_add_size, address_first_size, address_hphone_size,
                         address_last_size, address_middle_size, address_state_size, address_wphone_size,
                         address_zip_size};
    // `next` counts the bytes already given out, and persons are added until the 255 are used up.
    std::size_t next = 0;
    for (int person = 0; next < all_bytes.size(); ++person) {
        std::string parts[9];
        for (int f = 0; f < 9; ++f) {
            // One byte less than the field size leaves room for the terminator. `next` can pass
            // the end in the middle of the last person, and substr throws for a start beyond the
            // end, so the start is held at the size and the remaining parts come out empty.
            parts[f] = all_bytes.substr(std::min(next, all_bytes.size()), std::size_t(sizes[f] - 1));
            next += std::size_t(sizes[f] - 1);
        }
        // The parts were cut in column order, while Person is filled in its own member order, so
        // the part sized for LAST, parts[4], goes first.
        const Person p{parts[4], parts[2], parts[0], parts[1], parts[3], parts[5], parts[6], parts[7], parts[8]};
        rows.push_back(expected_row(d.add(record_person(p)), p, ""));
    }

    // Every byte in a memo of two records.
    const std::size_t memo_room = address_memo_link_offset - address_header_size;
    // Plus 2 because the person takes the next number and the memo the one after: with 5 records
    // present, the person is 6 and its memo starts at 7.
    const std::int32_t all_memo = std::int32_t(d.records.size()) + 2;
    const Person all_person = person_named("Bytes", "All");
    rows.push_back(expected_row(d.add(record_person(all_person, std::uint32_t(all_memo))), all_person, all_bytes));
    d.add(record_memo(all_bytes.substr(0, memo_room), std::uint32_t(all_memo + 1)));
    d.add(record_memo(all_bytes.substr(memo_room), 0));

    // A live record with no text at all still has a row, with only its number filled in.
    rows.push_back(expected_row(d.add(record_person(Person{})), Person{}, ""));
    d.add(record_freed(addrdb::chain_end));

    // A long chain: 60 full records of text to escape.
    const std::string piece = "a,\"b\"\\c\td\r\ne\x01\x1F\x7F{}:";
    std::string long_text;
    const std::int32_t long_first = std::int32_t(d.records.size()) + 2;
    const Person long_person = person_named("Long", "Chain");
    // The memo column is left empty for now; the text is known only after the loop below has built
    // the chain.
    rows.push_back(expected_row(d.add(record_person(long_person, std::uint32_t(long_first))), long_person, ""));
    const int long_records = 60;
    for (int i = 0; i < long_records; ++i) {
        std::string text;
        while (text.size() < memo_room) text += piece;
        // Cut to the exact room, so the text runs right up to the link and a CR LF or a run of
        // quotes may be split between two records.
        text.resize(memo_room);
        long_text += text;
        // Memo i has the number long_first + i and links to the next one; the last gets 0, which
        // ends the chain.
        d.add(record_memo(text, i + 1 < long_records ? std::uint32_t(long_first + i + 1) : 0));
    }
    // The loop adds records but no rows, so the last row is still that of the long chain.
    rows.back().back() = expected_text(long_text);

    // Cut chains: to a record out of the file, to a freed record, to a live one.
    const std::int32_t freed = d.add(record_freed(addrdb::chain_end));
    // Computed after the freed record has been added, so it names the first of the three memos
    // below. The persons that use them come after and link to cut_first, plus 1 and plus 2.
    const std::int32_t cut_first = std::int32_t(d.records.size()) + 1;
    const Person cut = person_named("Cut", "Chain");
    d.add(record_memo("out of the file", 999999));
    d.add(record_memo("to a freed record", std::uint32_t(freed)));
    // Record 1 is the first person made above, a live record. Each of the three chains must give
    // the text of its first memo and stop there, without failing the export.
    d.add(record_memo("to a live one", 1));
    rows.push_back(expected_row(d.add(record_person(cut, std::uint32_t(cut_first))), cut, "out of the file"));
    const Person cut2 = person_named("Cut", "Freed");
    rows.push_back(expected_row(d.add(record_person(cut2, std::uint32_t(cut_first + 1))), cut2, "to a freed record"));
    const Person cut3 = person_named("Cut", "Live");
    rows.push_back(expected_row(d.add(record_person(cut3, std::uint32_t(cut_first + 2))), cut3, "to a live one"));
    d.first_free = freed;
    d.free_count = 1;
    db_write_raw(dir, d);
    return rows;
}

// A generated database, with its CSV rows as the expected ones (the CSV
// itself is checked against the raw records above).
Rows generated_database(const std::string& dir) {
    std::string error;
    EXPECT_TRUE(db_generate(dir, addrdb::GenOptions{400, 23, 20, 50}, error)) << error;
    int status = -1;
    const Rows rows = csv_parse(export_text(dir, status, error));
    EXPECT_EQ(status, 0) << error;
    // Guards against a nearly empty database, with which the comparison of formats would prove
    // little.
    EXPECT_GT(rows.size(), 300u);
    return rows;
}

TEST(ExportTest, JsonStringEscapesWhatJsonAsks) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\tlf\ncr\r", "\"tab\\u0009lf\\u000acr\\u000d\""},
        {"\x01\x1F", "\"\\u0001\\u001f\""},
        {"/ and \x7F", "\"/ and \x7F\""},
        {"M\xC3\xBCller \xE2\x94\x80", "\"M\xC3\xBCller \xE2\x94\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(addrdb::json_string(c.in), c.out) << c.in;
}

TEST(ExportTest, EveryFormatCarriesTheSameRows) {
    using addrdb::ExportFormat;
    const struct {
        const char* name;
        // Builds a database in the directory and returns the rows expected of it, header first.
        Rows (*make)(const std::string& dir);
        ExportFormat format;
    } cases[] = {
        {"hand-made csv", hand_made_database, ExportFormat::csv},
        {"hand-made jsonl", hand_made_database, ExportFormat::jsonl},
        {"hand-made sqlite", hand_made_database, ExportFormat::sqlite},
        {"generated csv", generated_database, ExportFormat::csv},
        {"generated jsonl", generated_database, ExportFormat::jsonl},
        {"generated sqlite", generated_database, ExportFormat::sqlite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Rows expected = c.make(dir.path());
        const std::string output = dir.file("export.out");
        std::string error;
        // No stream is passed, since the options name an output file. The last option, false,
        // means that an existing file is not to be replaced.
        const int status = addrdb::export_run(dir.path(), addrdb::ExportOptions{c.format, output, false}, nullptr, error);
        ASSERT_EQ(status, addrdb::export_done) << error;
        const Rows rows = rows_of(c.format, output);
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i;
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2", "export.out"}))
            << "no temporary is left";
    }
}

// An empty output name sends the export to the given stream. The bytes must equal those of the
// file, so line ends and header may not depend on where the output goes.
TEST(ExportTest, StreamFormatsToStandardOutputMatchTheirFiles) {
    TempDir dir;
    hand_made_database(dir.path());
    for (const auto format : {addrdb::ExportFormat::csv, addrdb::ExportFormat::jsonl}) {
        std::FILE* out = std::tmpfile();
        std::string error;
        ASSERT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{format, "", false}, out, error), 0) << error;
        const std::string streamed = bytes_text(out);
        std::fclose(out);
        const std::string output = dir.file(format == addrdb::ExportFormat::csv ? "a.csv" : "a.jsonl");
        ASSERT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{format, output, false}, nullptr, error), 0) << error;
        EXPECT_EQ(path_text(output), streamed);
    }
    std::string error;
    // SQLite output needs a named file, so asking for it on a stream is refused.
    EXPECT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{addrdb::ExportFormat::sqlite, "", false}, stdout, error),
              addrdb::export_not_written);
}

TEST(ExportTest, SqliteTableHasTheRecordAsKeyAndTheIndexesOfTheIndexFiles) {
    TempDir dir;
    db_write_raw(dir.path(), sample_data());
    const std::string output = dir.file("a.db");
    std::string error;
    ASSERT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{addrdb::ExportFormat::sqlite, output, false}, nullptr, error),
              0)
        << error;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(output.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Returns the result rows as texts, without a header row. A NULL is shown as the word NULL,
    // because building a string from a null pointer is not allowed.
    auto query = [&](const char* sql) {
        Rows rows;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                row.push_back(t != nullptr ? t : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        return rows;
    };
    EXPECT_EQ(query("SELECT name FROM sqlite_schema WHERE type = 'table'"), Rows{{"ADDRES1"}});
    // name, declared type, primary key position
    const Rows columns = query("SELECT name, type, pk FROM pragma_table_info('ADDRES1')");
    ASSERT_EQ(columns.size(), export_header.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        EXPECT_EQ(columns[c][0], export_header[c]);
        EXPECT_EQ(columns[c][1], c == 0 ? "INTEGER" : "TEXT");
        EXPECT_EQ(columns[c][2], c == 0 ? "1" : "0");
    }
    // Pairs each index with its columns, so one row per index shows that both are on a single
    // column.
    EXPECT_EQ(query("SELECT il.name, ii.name FROM pragma_index_list('ADDRES1') AS il, pragma_index_info(il.name) AS ii "
                    "ORDER BY il.name"),
              (Rows{{"ADDRES1_K1", "LAST"}, {"ADDRES1_K2", "FIRST"}}));
    // The index on LAST serves a lookup by surname.
    const Rows plan = query("EXPLAIN QUERY PLAN SELECT RECORD FROM ADDRES1 WHERE LAST = 'x'");
    ASSERT_FALSE(plan.empty());
    // The last column of the plan is its readable detail, which names the index that was chosen.
    EXPECT_NE(plan[0].back().find("ADDRES1_K1"), std::string::npos) << plan[0].back();
    EXPECT_EQ(query("SELECT count(*) FROM ADDRES1"), Rows{{"40"}});
    sqlite3_close(db);
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2", "a.db"}))
        << "no journal or temporary is left beside it";
}

// Runs through one output name in four steps: refused over a file, forced over it, refused over a
// link, forced over the link. The target's content is looked at last, as it would show whether the
// link had been written through.
TEST(ExportTest, ExistingOutputIsRefusedUnlessForcedAndALinkIsNotFollowed) {
    TempDir dir;
    db_write_raw(dir.path(), sample_data());
    const std::string output = dir.file("out");
    const std::string target = dir.file("target");
    for (const auto format : {addrdb::ExportFormat::csv, addrdb::ExportFormat::jsonl, addrdb::ExportFormat::sqlite}) {
        SCOPED_TRACE(int(format));
        file_write(output, {'o', 'l', 'd'});
        file_write(target, {'k', 'e', 'e', 'p'});
        std::string error;
        EXPECT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{format, output, false}, nullptr, error),
                  addrdb::export_not_written);
        EXPECT_EQ(error, output + ": exists");
        EXPECT_EQ(path_text(output), "old");

        ASSERT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{format, output, true}, nullptr, error), 0) << error;
        // The 40 records of the sample data and the header.
        EXPECT_EQ(rows_of(format, output).size(), 41u);

        // A link at the output's name is an existing file too; replacing it
        // replaces the link, never the file it points to.
        std::filesystem::remove(output);
        std::filesystem::create_symlink(target, output);
        EXPECT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{format, output, false}, nullptr, error),
                  addrdb::export_not_written);
        ASSERT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{format, output, true}, nullptr, error), 0) << error;
        EXPECT_FALSE(std::filesystem::is_symlink(output));
        EXPECT_EQ(path_text(target), "keep");
        std::filesystem::remove(output);
    }
}

// A link among the directories of the path is followed, unlike one at the output's own name. The
// listing of the real directory also shows that no temporary stays behind there.
TEST(ExportTest, OutputThroughALinkedDirectory) {
    TempDir dir;
    db_write_raw(dir.path(), sample_data());
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_directory_symlink(dir.file("real"), dir.file("linked"));
    for (const auto format : {addrdb::ExportFormat::csv, addrdb::ExportFormat::jsonl, addrdb::ExportFormat::sqlite}) {
        SCOPED_TRACE(int(format));
        std::string error;
        const std::string output = dir.file("linked") + "/a.out";
        ASSERT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{format, output, false}, nullptr, error), 0) << error;
        EXPECT_EQ(rows_of(format, dir.file("real") + "/a.out").size(), 41u);
        EXPECT_EQ(dir_names(dir.file("real")), std::vector<std::string>{"a.out"});
        std::filesystem::remove(output);
    }
}

// Runs an export in a child process whose files may not grow beyond `limit`
// bytes (a full disk, for root too); its exit status.
int export_with_size_limit(const std::string& dir, const addrdb::ExportOptions& options, rlim_t limit) {
    // Empties the output buffers first, so the child does not inherit a copy of pending text.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);   // a write past the limit then fails with EFBIG
        const rlimit lim{limit, limit};
        // The limit is lowered in the child alone, leaving the test process free to write. Status
        // 99 sets a failed setup apart from the statuses the tests expect, and _exit ends the
        // child without running the exit handlers it shares with the parent.
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(99);
        std::string error;
        _exit(addrdb::export_run(dir, options, nullptr, error));
    }
    int status = 0;
    // -1 covers a failed fork or wait and a child ended by a signal, so a crash in the export is
    // not taken for one of its statuses.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ExportTest, FailedFileExportLeavesNothingAtTheOutputsName) {
    TempDir dir;
    std::string error;
    // The export of this database has to be larger than the 8192 bytes allowed below, or the write
    // would not run into the limit.
    ASSERT_TRUE(db_generate(dir.path(), addrdb::GenOptions{500, 5, 10, 40}, error)) << error;
    file_write(dir.file("plain"), {'x'});
    std::filesystem::create_directory(dir.file("out"));
    using addrdb::ExportFormat;
    for (const auto format : {ExportFormat::sqlite, ExportFormat::csv, ExportFormat::jsonl}) {
        SCOPED_TRACE(int(format));
        // A directory that does not exist, and a path through a regular file.
        for (const char* bad : {"missing/a.out", "plain/a.out"}) {
            const std::string output = dir.file(bad);
            EXPECT_EQ(addrdb::export_run(dir.path(), addrdb::ExportOptions{format, output, false}, nullptr, error),
                      addrdb::export_not_written);
            // Searching backwards from position 0 can match only at the start, so this tests the
            // beginning of the message and leaves its ending open. The directory is the output
            // path up to its last slash.
            EXPECT_EQ(error.rfind("cannot create a temporary file in " + output.substr(0, output.rfind('/')), 0), 0u)
                << error;
            // symlink_status looks at the name itself, so even a link with no target would count
            // as something left behind.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(output))) << bad;
        }
        // The disk fills while the export is written: first with nothing in
        // the way, then over an old file that --force would replace.
        const std::string output = dir.file("out") + "/a.out";
        EXPECT_EQ(export_with_size_limit(dir.path(), addrdb::ExportOptions{format, output, false}, 8192),
                  addrdb::export_not_written);
        EXPECT_EQ(dir_names(dir.file("out")), std::vector<std::string>{}) << "neither the output nor a temporary";
        file_write(output, {'o', 'l', 'd'});
        // With force set, the old file must survive a failed write. The replacement may therefore
        // take place only once the new content is complete.
        EXPECT_EQ(export_with_size_limit(dir.path(), addrdb::ExportOptions{format, output, true}, 8192),
                  addrdb::export_not_written);
        EXPECT_EQ(dir_names(dir.file("out")), std::vector<std::string>{"a.out"});
        EXPECT_EQ(path_text(output), "old");
        std::filesystem::remove(output);
        // The same export with room enough succeeds, so the limit was the cause.
        EXPECT_EQ(export_with_size_limit(dir.path(), addrdb::ExportOptions{format, output, false}, 64 << 20), 0);
        EXPECT_EQ(dir_names(dir.file("out")), std::vector<std::string>{"a.out"});
        std::filesystem::remove(output);
    }
}

}  // namespace
