#include "addrdb/export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "addrdb/check.h"
#include "app/catalogue.h"
#include "platform/cp437.h"
#include "support/db_fixture.h"

namespace {

using namespace db_fixture;

std::string bytes_text(std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += char(ch);
    return text;
}

// Runs export into a temporary file; the CSV, or "" on failure.
std::string export_text(const std::string& dir, int& status, std::string& error) {
    std::FILE* out = std::tmpfile();
    status = addrdb::export_database(dir, out, error);
    std::string text = bytes_text(out);
    std::fclose(out);
    return text;
}

// A reader of RFC 4180 CSV, for checking what export wrote: rows of fields,
// quoted fields unquoted. Records end with CR LF.
std::vector<std::vector<std::string>> csv_parse(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    std::size_t i = 0;
    bool quoted = false;
    while (i < text.size()) {
        const char c = text[i];
        if (quoted) {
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
    EXPECT_TRUE(field.empty() && row.empty()) << "the last record ends with CR LF";
    return rows;
}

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
    Record r = record_person(Person{}, 2);
    std::fill_n(r.begin() + address_zip_offset, address_zip_size, std::uint8_t('9'));
    d.add(r);
    Record m = record_memo("", 0);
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

TEST(ExportTest, GeneratedDatabaseRoundTrips) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(db_generate(dir.path(), addrdb::GenOptions{600, 11, 25, 40}, error)) << error;
    int status = -1;
    const auto rows = csv_parse(export_text(dir.path(), status, error));
    ASSERT_EQ(status, 0);
    const auto check = addrdb::check_database(dir.path());
    ASSERT_EQ(std::int64_t(rows.size()), check.live + 1);

    const auto dat = file_read(dir.file("ADDRES1.DAT"));
    catalogue_load();
    const FileDescriptor& fd = file_descriptors[1];
    std::int64_t memo_rows = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 11u);
        const std::size_t n = std::stoul(rows[i][0]);
        const std::uint8_t* rec = dat.data() + n * address_record_size;
        ASSERT_EQ(addrdb::le32_get(rec), 0) << "record " << n << " is live";
        int col = 1;
        for (int f = 1; f <= fd.field_count; ++f) {
            const FieldDescriptor& field = fd.fields[std::size_t(f)];
            if (field.type == 'M') continue;
            const std::string raw(reinterpret_cast<const char*>(rec + field.offset));
            EXPECT_EQ(rows[i][std::size_t(col)], cp437_text_to_utf8(raw.c_str())) << "record " << n << " " << field.name;
            ++col;
        }
        const bool has_memo = addrdb::le32_get(rec + address_comments_offset) != 0;
        EXPECT_EQ(has_memo, !rows[i][10].empty()) << "record " << n;
        memo_rows += has_memo;
    }
    EXPECT_GT(memo_rows, 0);
}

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

}  // namespace
