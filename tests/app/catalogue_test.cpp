/*
 * Checks the file, key and field tables of the address catalogue, and the functions that build
 * keys from a record and read or write its memo links. The fixture resets and loads the tables and
 * clears record_buffer before each test, because these are globals that the tests change. Tests
 * put bytes into record_buffer through the field descriptors and compare keys, raw bytes and
 * offsets with fixed values. A change of the record layout therefore shows up here as changed
 * numbers.
 */
#include "app/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes before load, so that a test starts from the initial tables whatever an
        // earlier one left in them.
        catalogue_reset();
        catalogue_load();
        record_buffer.fill(0);
    }
    void TearDown() override { catalogue_reset(); }

    // Writes a text into a field of record_buffer, as stored: no terminator
    // is added beyond the zeros already there.
    static void put(int field, const char* text) {
        const FieldDescriptor& f = file_descriptors[1].fields[std::size_t(field)];
        // The whole field is cleared, or a shorter text would keep the tail of the one before it.
        // The text must be shorter than the field if a zero is to follow it.
        std::memset(f.location, 0, f.size);
        std::memcpy(f.location, text, std::strlen(text));
    }

    static std::string key(int file, int key_no) {
        char out[256];
        // Filled with a visible character, so that a builder that writes nothing or leaves out the
        // terminator cannot pass for one that returns an empty key.
        std::memset(out, 'x', sizeof out);
        catalogue_key_build(out, file, key_no);
        return out;
    }
};

TEST_F(CatalogueTest, GeneratedTablesDescribeOneFileWithTwoDuplicateKeys) {
    EXPECT_STREQ(file_names[1][0], "ADDRES1.DAT");
    EXPECT_STREQ(file_names[1][1], "ADDRES1.K1");
    EXPECT_STREQ(file_names[1][2], "ADDRES1.K2");
    for (int k = 1; k <= 2; ++k) {
        // The key length is one less than the 21 bytes of LAST and FIRST, whose last byte is for
        // the terminator.
        EXPECT_EQ(key_length[1][std::size_t(k)], 20) << "key " << k;
        EXPECT_EQ(key_duplicates[1][std::size_t(k)], 1) << "key " << k;
    }
    EXPECT_EQ(file_listed[1], 1);
    EXPECT_EQ(file_selected[1], 1);
    EXPECT_EQ(menu_start_required, 0);
    EXPECT_STREQ(temp_name, "TVFIX._-_");
    EXPECT_STREQ(catalogue_app_name, "ADDRESS");
}

TEST_F(CatalogueTest, LoaderBuildsTheRecordLayout) {
    struct Expected {
        const char* name;
        char type;
        const char* picture;
        int offset;
        int size;
    };
    // A text field takes its picture width plus one byte, so "32X" takes 33, while the memo field
    // takes 4 bytes. ADD1 starts at 4, hence ADD at 4 + 33 = 37.
    const Expected fields[] = {
        {"ADD1", 'C', "32X", 4, 33},    {"ADD", 'C', "32X", 37, 33},   {"COMMENTS", 'M', "40*4", 70, 4},
        {"FIRST", 'C', "20X", 74, 21},  {"HPHONE", 'C', "12X", 95, 13}, {"LAST", 'C', "20X", 108, 21},
        {"MIDDLE", 'C', "2X", 129, 3},  {"STATE", 'C', "2X", 132, 3},  {"WPHONE", 'C', "12X", 135, 13},
        {"ZIP", 'C', "11X", 148, 12},
    };
    const FileDescriptor& fd = file_descriptors[1];
    EXPECT_EQ(fd.record_size, 160);
    EXPECT_EQ(record_sizes[1], 160);
    ASSERT_EQ(fd.field_count, 10);
    int end = 4;   // the record header comes first
    for (int i = 1; i <= 10; ++i) {
        // Descriptors count from 1 and the expected table from 0.
        const FieldDescriptor& f = fd.fields[std::size_t(i)];
        const Expected& e = fields[i - 1];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(f.name, e.name);
        EXPECT_EQ(f.type, e.type);
        EXPECT_EQ(f.reserved, 0);
        EXPECT_STREQ(f.picture, e.picture);
        EXPECT_EQ(f.offset, e.offset);
        EXPECT_EQ(f.size, e.size);
        EXPECT_EQ(f.location, record_buffer.data() + e.offset);
        EXPECT_EQ(f.offset, end) << "fields follow each other without gaps";
        end = f.offset + f.size;
    }
    // ZIP ends the record: 148 + 12 = 160, the record size checked above.
    EXPECT_EQ(end, 160);
}

TEST_F(CatalogueTest, LoadingAgainRebuildsTheSameValues) {
    // Three loaded values are spoiled, and load runs without a reset in between, so the right
    // values can only come from the loader itself. Field 6 is LAST, at offset 108.
    file_descriptors[1].fields[6].location = nullptr;
    file_descriptors[1].record_size = 1;
    record_sizes[1] = 0;
    catalogue_load();
    EXPECT_EQ(file_descriptors[1].fields[6].location, record_buffer.data() + 108);
    EXPECT_EQ(file_descriptors[1].record_size, 160);
    EXPECT_EQ(record_sizes[1], 160);
}

TEST_F(CatalogueTest, KeysAreTheFieldTextsAsTyped) {
    struct Case {
        const char* last;
        const char* first;
    };
    const Case cases[] = {
        {"Smith", "John"},
        {"smith", "JOHN"},                    // no case change
        {"Smith ", " John"},                  // blanks kept where typed
        {"", "Mary"},                         // empty LAST: the empty key
        {"Van Dyke", ""},
        {"M\x81ller", "Bj\x94rn"},           // CP437 bytes above 0x7F copied
        {"ABCDEFGHIJKLMNOPQRST", "12345678901234567890"},   // the full 20 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.last) + "/" + c.first);
        // Both fields are written again for each case, so nothing of an earlier name is left in
        // either key.
        put(address_field_last, c.last);
        put(address_field_first, c.first);
        EXPECT_EQ(key(1, 1), c.last);
        EXPECT_EQ(key(1, 2), c.first);
    }
}

TEST_F(CatalogueTest, KeyOfAnyOtherFileOrKeyIsEmpty) {
    put(address_field_last, "Smith");
    put(address_field_first, "John");
    // Numbers just below and above the valid ones for both file and key, with negative ones
    // included. The fields are filled first, so an empty key is not due to an empty record.
    const int numbers[][2] = {{1, 0}, {1, 3}, {0, 1}, {2, 1}, {-1, 1}, {1, -1}};
    for (const auto& n : numbers) EXPECT_EQ(key(n[0], n[1]), "") << n[0] << "," << n[1];
}

TEST_F(CatalogueTest, KeyDoesNotRunPastAnUnterminatedField) {
    // A damaged record whose LAST fills all 21 bytes: the key stops at the
    // field's end instead of running into MIDDLE, which the index would cut
    // at 20 characters anyway.
    std::memset(record_buffer.data() + address_last_offset, 'L', address_last_size);
    // MIDDLE starts at 129, right after LAST at 108 to 128, so a copy that ran on would pick up
    // these two letters.
    std::memcpy(record_buffer.data() + address_middle_offset, "MM", 2);
    EXPECT_EQ(key(1, 1), std::string(21, 'L'));
}

TEST_F(CatalogueTest, KeyFromAnotherBufferLeavesTheRecordBufferAlone) {
    put(address_field_last, "Buffer");
    std::array<std::uint8_t, 160> other{};
    std::memcpy(other.data() + address_last_offset, "Other", 5);
    char out[256];
    catalogue_key_build_from(out, 1, 1, other);
    EXPECT_STREQ(out, "Other");
    EXPECT_EQ(key(1, 1), "Buffer");
    // LAST ends at byte 128, beyond these 100 bytes. out still holds "Other" from the call before,
    // so the empty result must have been written by this one.
    std::array<std::uint8_t, 100> short_record{};   // LAST does not fit
    catalogue_key_build_from(out, 1, 1, short_record);
    EXPECT_STREQ(out, "");
}

TEST_F(CatalogueTest, HasMemoFollowsTheFieldTypes) {
    EXPECT_TRUE(catalogue_has_memo(file_descriptors[1]));
    // A copy, so that the changed types stay out of the loaded table. Field 3 is COMMENTS, the one
    // memo field.
    FileDescriptor fd = file_descriptors[1];
    fd.fields[3].type = 'C';
    EXPECT_FALSE(catalogue_has_memo(fd)) << "no memo field left";
    fd.fields[10].type = 'M';
    EXPECT_TRUE(catalogue_has_memo(fd)) << "a memo field in the last place";
    fd.fields[10].type = 'C';
    fd.fields[1].type = 'M';
    EXPECT_TRUE(catalogue_has_memo(fd)) << "a memo field in the first place";
    // Field 1 still has type M here, so the search must go by the field count and not by what the
    // array holds.
    fd.field_count = 0;
    EXPECT_FALSE(catalogue_has_memo(fd));
}

TEST_F(CatalogueTest, MemoAccessReadsAndWritesLittleEndian) {
    const FieldDescriptor& comments = file_descriptors[1].fields[address_field_comments];
    // Four different bytes, so that a wrong byte order cannot give the same result.
    catalogue_memo_first_set(comments, 0x01020304u);
    EXPECT_EQ(record_buffer[70], 0x04);
    EXPECT_EQ(record_buffer[71], 0x03);
    EXPECT_EQ(record_buffer[72], 0x02);
    EXPECT_EQ(record_buffer[73], 0x01);
    EXPECT_EQ(catalogue_memo_first(comments), 0x01020304u);
    // The top byte sets bit 31, which a signed 32-bit reading would show as a negative number.
    record_buffer[73] = 0xFF;
    EXPECT_EQ(catalogue_memo_first(comments), 0xFF020304u) << "read as unsigned";

    // The link takes bytes 156 to 159, which are also the last four of ZIP; a memo record uses its
    // bytes differently from an address record.
    catalogue_memo_next_set(record_buffer, 77);
    EXPECT_EQ(record_buffer[156], 77);
    EXPECT_EQ(record_buffer[159], 0);
    EXPECT_EQ(catalogue_memo_next(record_buffer), 77u);

    // -2 is stored low byte first as FE FF FF FF.
    catalogue_header_set(record_buffer, record_header_memo);
    EXPECT_EQ(record_buffer[0], 0xFE);
    EXPECT_EQ(record_buffer[3], 0xFF);
    EXPECT_EQ(catalogue_header(record_buffer), -2);
}

TEST_F(CatalogueTest, TablesCanBeChangedAndReset) {
    key_duplicates[1][1] = 0;
    key_length[1][2] = 0;
    file_selected[1] = 0;
    // Places 6 and 8 are the two underscores of the name; the point and the dash around them stay.
    temp_name[6] = 'A';
    temp_name[8] = 'B';
    EXPECT_STREQ(temp_name, "TVFIX.A-B");
    catalogue_reset();
    EXPECT_EQ(key_duplicates[1][1], 1);
    EXPECT_EQ(key_length[1][2], 20);
    EXPECT_EQ(file_selected[1], 1);
    EXPECT_STREQ(temp_name, "TVFIX._-_");
}

}  // namespace
