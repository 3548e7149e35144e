/*
 * Takes a file of fixed-size records through create, add, delete, read, flush, close and reopen,
 * and checks both the answers and the raw bytes on disk. Record 0 is a status record of five
 * 32-bit fields: first free record, free count, root, record count and record size. Data records
 * start at 1, so record n begins at byte n times the size. The bytes are mostly examined after a
 * close or flush, since the status on disk lags behind memory until then. Ordinary failures come
 * back through engine_ok and engine_error; fatal ones end the process and are run in a child.
 */
#include "engine/data_file.h"

#include <gtest/gtest.h>

#include <iterator>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/engine_error.h"
#include "platform/dos_file.h"
#include "support/engine_support.h"

namespace {

using engine_test::file_bytes;
using engine_test::le32;

using Image = std::vector<std::uint8_t>;

// A record image: header 0 (in use) and the fill byte after it.
Image record_image(std::uint16_t size, std::uint8_t fill, std::int32_t header = 0) {
    // The header overwrites the first four fill bytes, so size must be at least 4: a size of 40
    // leaves 36 bytes of fill.
    Image image(size, fill);
    bytes_put_i32(image.data(), header);
    return image;
}

class DataFileTest : public engine_test::EngineScratch {
protected:
    DataFile file{};
};

TEST_F(DataFileTest, NewFileHoldsOnlyItsStatusRecord) {
    data_file_create(&file, "NEW.DAT", 100);
    ASSERT_TRUE(engine_ok);
    EXPECT_EQ(data_file_length(&file), 1);
    EXPECT_EQ(data_file_used_records(&file), 0);
    EXPECT_STREQ(file.name.data(), "NEW.DAT");

    // The file is one record long here, and comparing all 100 bytes shows that nothing beyond the
    // two fields below is nonzero.
    Image expected(100, 0);
    bytes_put_i32(&expected[0], -1);    // first free
    bytes_put_i32(&expected[16], 100);  // record size; free count, root, stored count stay 0
    EXPECT_EQ(file_bytes(path("NEW.DAT")), expected);

    std::int32_t number = 0;
    // The free chain is empty, so the add appends: the file holds 1 record, the status record, and
    // the new one gets number 1.
    const Image image = record_image(100, 0x41);
    data_record_add(&file, number, image.data());
    EXPECT_EQ(number, 1);
    data_file_close(&file);
    EXPECT_EQ(file.handle, -1);

    const Image bytes = file_bytes(path("NEW.DAT"));
    ASSERT_EQ(bytes.size(), 200u);
    EXPECT_EQ(le32(bytes, 12), 2);   // record count reaches the disk on close
    EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + 100));
}

TEST_F(DataFileTest, StatusRecordIsByteExactAfterClose) {
    // A size with two different nonzero bytes shows the byte order: 0x0123 is stored as 0x23,
    // 0x01, 0, 0.
    data_file_create(&file, "S.DAT", 0x0123);
    std::int32_t n = 0;
    const Image image = record_image(0x0123, 7);
    for (int i = 0; i < 4; ++i) data_record_add(&file, n, image.data());
    // Of records 1 to 4, number 2 becomes the first free one and the free count 1. The record
    // count stays 5, as a freed record keeps its place in the file.
    data_record_delete(&file, 2);
    data_file_close(&file);
    const Image bytes = file_bytes(path("S.DAT"));
    const Image status(bytes.begin(), bytes.begin() + 20);
    const Image expected = {2, 0, 0, 0,  1, 0, 0, 0,  0, 0, 0, 0,  5, 0, 0, 0,  0x23, 0x01, 0, 0};
    EXPECT_EQ(status, expected);
    // The five fields fill bytes 0 to 19; the rest of record 0 must be zero up to its end.
    for (std::size_t i = 20; i < 0x123; ++i) ASSERT_EQ(bytes[i], 0) << "status byte " << i;
}

TEST_F(DataFileTest, FreeChainIsLastInFirstOut) {
    data_file_create(&file, "CHAIN.DAT", 40);
    std::int32_t n = 0;
    // The temporary image lives until the full expression ends, so its pointer stays valid during
    // the add.
    for (int i = 1; i <= 6; ++i) data_record_add(&file, n, record_image(40, static_cast<std::uint8_t>(i)).data());
    // A delete stores the old first free number in the freed record's header and puts that record
    // first: 5 gets -1, then 3 gets 5.
    data_record_delete(&file, 5);
    data_record_delete(&file, 3);
    data_file_close(&file);

    const Image bytes = file_bytes(path("CHAIN.DAT"));
    EXPECT_EQ(le32(bytes, 3 * 40), 5);    // record 3 links to 5
    EXPECT_EQ(le32(bytes, 5 * 40), -1);   // record 5 ends the chain
    EXPECT_EQ(le32(bytes, 0), 3);         // first free
    EXPECT_EQ(le32(bytes, 4), 2);         // free count

    // Opening again makes the adds below depend on the chain as it was stored on disk.
    data_file_open(&file, "CHAIN.DAT", 40);
    ASSERT_TRUE(engine_ok);
    data_record_add(&file, n, record_image(40, 0xAA).data());
    EXPECT_EQ(n, 3);
    data_record_add(&file, n, record_image(40, 0xBB).data());
    EXPECT_EQ(n, 5);
    data_record_add(&file, n, record_image(40, 0xCC).data());
    EXPECT_EQ(n, 7);   // chain empty: appended
    // Record 5 had the end mark -1 in its first four bytes; reuse must have put the new image's
    // header 0 over it.
    Image back(40);
    data_record_read(&file, 5, back.data());
    EXPECT_EQ(back, record_image(40, 0xBB));
    data_file_close(&file);
}

TEST_F(DataFileTest, LengthCountsStatusAndFreedRecords) {
    data_file_create(&file, "COUNT.DAT", 30);
    std::int32_t n = 0;
    for (int i = 0; i < 12; ++i) data_record_add(&file, n, record_image(30, 1).data());
    data_record_delete(&file, 4);
    data_record_delete(&file, 9);
    // Twelve adds and the status record make 13. The used records leave out the status record and
    // the 2 freed ones: 13 - 1 - 2 = 10.
    EXPECT_EQ(data_file_length(&file), 13);
    EXPECT_EQ(data_file_used_records(&file), 10);
    data_file_close(&file);
}

TEST_F(DataFileTest, PartialLastRecordIsNotCounted) {
    data_file_create(&file, "PART.DAT", 160);
    data_file_close(&file);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the open. The status record still says 1 record, so the length comes from the file's size:
    // 160 + 840 = 1000, and 1000 / 160 is 6 whole records with 40 bytes over.
    std::ofstream(path("PART.DAT"), std::ios::binary | std::ios::app) << std::string(840, 'x');
    data_file_open(&file, "PART.DAT", 160);
    ASSERT_TRUE(engine_ok);
    EXPECT_EQ(data_file_length(&file), 6);   // 1000 bytes
    data_file_close(&file);
}

TEST_F(DataFileTest, RecordSizeIsForcedIntoRange) {
    struct Case {
        std::uint16_t given;
        std::uint16_t used;
    };
    // Sizes below 20, the room the five status fields take, are raised to 20, and sizes above 1024
    // are lowered to 1024. The cases stand on both sides of each limit and go up to the largest
    // 16-bit value.
    for (const Case c : {Case{0, 20}, Case{10, 20}, Case{19, 20}, Case{20, 20}, Case{1024, 1024},
                         Case{1025, 1024}, Case{2000, 1024}, Case{0xFFFF, 1024}}) {
        data_file_create(&file, "SIZE.DAT", c.given);
        EXPECT_EQ(file.record_size, c.used) << c.given;
        data_file_close(&file);
        EXPECT_EQ(file_bytes(path("SIZE.DAT")).size(), c.used) << c.given;
    }
}

// A file of record size 150 with records in it: record 0 can be read whole
// with the larger size.
void file_with_size_150(DataFile& file) {
    // Three records and the status record make 600 bytes, so a 160-byte read of record 0 is not
    // short, and the stored size alone decides what the open does.
    data_file_create(&file, "OLD.DAT", 150);
    std::int32_t n = 0;
    for (int i = 0; i < 3; ++i) data_record_add(&file, n, record_image(150, 5).data());
    data_file_close(&file);
}

TEST_F(DataFileTest, SizeChangeIsTakenOverWhenAllowed) {
    file_with_size_150(file);
    // Must be set before the open, which is where the stored 150 meets the requested 160.
    allow_size_change = 1;
    data_file_open(&file, "OLD.DAT", 160);
    EXPECT_TRUE(engine_ok);
    EXPECT_EQ(engine_fatal, 0);
    data_file_close(&file);
    EXPECT_EQ(le32(file_bytes(path("OLD.DAT")), 16), 160);
}

TEST_F(DataFileTest, FlushBringsTheStatusToDiskAndKeepsTheFileOpen) {
    data_file_create(&file, "FL.DAT", 24);
    std::int32_t n = 0;
    data_record_add(&file, n, record_image(24, 3).data());
    data_record_add(&file, n, record_image(24, 4).data());
    EXPECT_EQ(le32(file_bytes(path("FL.DAT")), 12), 0);   // stale until a status write
    // After a flush the host file itself holds the status, whatever the file
    // layer still buffers for other files.
    const auto on_disk = [&] {
        std::ifstream in(path("FL.DAT"), std::ios::binary);
        return Image(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    data_file_flush(&file);
    ASSERT_GE(on_disk().size(), 72u);
    EXPECT_EQ(le32(on_disk(), 12), 3);
    // A change after the first flush shows that the file is still open and that a second flush
    // writes the status anew: record 1 is now first free, with a free count of 1.
    data_record_delete(&file, 1);
    data_file_flush(&file);
    const Image bytes = on_disk();
    EXPECT_EQ(le32(bytes, 0), 1);
    EXPECT_EQ(le32(bytes, 4), 1);
    data_file_close(&file);
}

// Closed after its flush, a file keeps what the flush wrote, its time
// included; the ordinary close writes the status record once more.
TEST_F(DataFileTest, AFileClosedAfterItsFlushIsNotWrittenAgain) {
    const engine_test::CloseWay<DataFile> closes[] = {{"close after flush", data_file_close_flushed, false},
                                                 {"ordinary close", data_file_close, true}};
    for (const auto& c : closes) {
        SCOPED_TRACE(c.what);
        data_file_create(&file, "DONE.DAT", 24);
        std::int32_t n = 0;
        for (std::uint8_t fill = 1; fill <= 3; ++fill) data_record_add(&file, n, record_image(24, fill).data());
        data_record_delete(&file, 2);
        // The snapshot must come after the wait: a write of the flush that finished later would
        // change the file's time and be taken for one made by the close.
        data_file_flush_begin(&file);
        engine_commits_wait();
        const engine_test::HostFile flushed = engine_test::host_file(path("DONE.DAT"));
        ASSERT_EQ(flushed.bytes.size(), 96u);
        EXPECT_EQ(le32(flushed.bytes, 0), 2);    // the status record is the flush's
        EXPECT_EQ(le32(flushed.bytes, 12), 4);
        // Long enough for the host's clock to move on.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.close(&file);
        EXPECT_EQ(engine_fatal, 0);
        EXPECT_EQ(file.handle, -1);
        const engine_test::HostFile closed = engine_test::host_file(path("DONE.DAT"));
        // Both closes leave the same bytes, as the ordinary one writes an unchanged status record;
        // the time of change is what tells them apart.
        EXPECT_EQ(closed.bytes, flushed.bytes);
        EXPECT_EQ(closed.modified != flushed.modified, c.writes);
        data_file_open(&file, "DONE.DAT", 24);
        ASSERT_TRUE(engine_ok);
        EXPECT_EQ(data_file_used_records(&file), 2);
        data_file_close(&file);
    }
}

TEST_F(DataFileTest, EraseDeletesTheFile) {
    data_file_create(&file, "GONE.DAT", 50);
    data_file_erase(&file);
    EXPECT_EQ(engine_fatal, 0);
    // Empty bytes would also fit a file of length 0, so the failed open below is what shows that
    // the name is gone.
    EXPECT_TRUE(file_bytes(path("GONE.DAT")).empty());
    data_file_open(&file, "GONE.DAT", 50);
    EXPECT_FALSE(engine_ok);
}

TEST_F(DataFileTest, FailedOpenAndCreateAreReturnedNotReported) {
    data_file_open(&file, "MISSING.DAT", 50);
    EXPECT_FALSE(engine_ok);
    // Error 2 stands for a missing file and 3 for a missing directory. A failed create leaves
    // engine_error at 0, so its caller has engine_ok to go by.
    EXPECT_EQ(engine_error, 2);
    EXPECT_EQ(file.handle, -1);
    data_file_open(&file, "NODIR\\MISSING.DAT", 50);
    EXPECT_FALSE(engine_ok);
    EXPECT_EQ(engine_error, 3);
    data_file_create(&file, "NODIR\\NEW.DAT", 50);
    EXPECT_FALSE(engine_ok);
    EXPECT_EQ(engine_error, 0);
    EXPECT_EQ(engine_fatal, 0);
    EXPECT_TRUE(file_bytes(path("TVIOERR.OR")).empty());
}

TEST_F(DataFileTest, HandlesAreMovedAboveTheStandardRange) {
    DataFile second{};
    data_file_create(&file, "H1.DAT", 20);
    data_file_create(&second, "H2.DAT", 20);
    EXPECT_GE(file.handle, 21);
    EXPECT_GT(second.handle, file.handle);
    data_file_close(&second);
    data_file_close(&file);
}

// The scratch directory as a DOS path: drive C:, backslashes, upper case.
std::string dos_form(const std::string& host) {
    std::string dos = "C:";
    // The cast keeps bytes above 0x7F from reaching toupper as negative values, which it does not
    // accept. The host path /tmp/a becomes C:\TMP\A.
    for (const char c : host) dos += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return dos;
}

// A handle number in use is passed over: moving a new file onto it would
// close the file that has it.
TEST_F(DataFileTest, HandlePlacementPassesOverNumbersInUse) {
    data_file_create(&file, "FIRST.DAT", 20);
    const std::int16_t taken = next_high_handle;
    // Gives the number next in line to a second handle of FIRST.DAT, so that the create below
    // finds it occupied.
    ASSERT_TRUE(dos_file_force_duplicate(file.handle, taken));
    DataFile second{};
    data_file_create(&second, "SECOND.DAT", 20);
    ASSERT_TRUE(engine_ok);
    EXPECT_NE(second.handle, taken);
    EXPECT_EQ(dos_file_length(taken), 20);   // still FIRST.DAT
    dos_file_close(taken);
    data_file_close(&second);
    data_file_close(&file);
}

TEST_F(DataFileTest, NamesLongerThanTheOldLimitAreKeptWhole) {
    std::string host = dir_.path();
    // The sixteen parts add 10 * 14 + 6 * 15 = 230 characters, which passes the 200 asserted below
    // wherever the scratch directory lies.
    for (int i = 0; i < 16; ++i) host += "/Subdirectory" + std::to_string(i);
    std::filesystem::create_directories(host);
    const std::string name = dos_form(host) + "\\ADDRES1.DAT";
    ASSERT_GT(name.size(), 200u);
    data_file_create(&file, name.c_str(), 64);
    ASSERT_TRUE(engine_ok);
    EXPECT_EQ(std::string(file.name.data()), name);
    data_file_close(&file);
    // The engine got the path in upper case while the host directories are in mixed case; finding
    // the file here shows that the existing directories were matched.
    EXPECT_EQ(file_bytes(host + "/ADDRES1.DAT").size(), 64u);
    data_file_open(&file, name.c_str(), 64);
    EXPECT_TRUE(engine_ok);
    data_file_close(&file);
}

// Record n lies at n * R in 64 bits. A 32-bit product would put record
// 2^32 / R + 1 onto record 1.
TEST_F(DataFileTest, RecordsBeyondFourGigabytesKeepTheirOwnPlace) {
    constexpr std::uint16_t size = 1024;
    // 4194305 * 1024 is 2^32 + 1024; cut to 32 bits it would be 1024, the place of record 1.
    constexpr std::int32_t far = (1 << 22) + 1;   // 4 GiB / 1024 + 1
    data_file_create(&file, "BIG.DAT", size);
    std::int32_t n = 0;
    data_record_add(&file, n, record_image(size, 0x11).data());
    // Writes straight to a number far past the end, without an add, so the file grows to reach it.
    data_record_write(&file, far, record_image(size, 0x22).data());
    Image back(size);
    data_record_read(&file, 1, back.data());
    EXPECT_EQ(back, record_image(size, 0x11));
    data_record_read(&file, far, back.data());
    EXPECT_EQ(back, record_image(size, 0x22));
    data_file_close(&file);

    std::ifstream in(path("BIG.DAT"), std::ios::binary);
    // Goes past the engine to the host file; the 4 skips the record's header to its first fill
    // byte.
    in.seekg(static_cast<std::streamoff>(far) * size + 4);
    EXPECT_EQ(in.get(), 0x22);
    data_file_open(&file, "BIG.DAT", size);
    EXPECT_EQ(data_file_length(&file), far + 1);
    data_file_close(&file);
}

TEST_F(DataFileTest, AnAddSucceedsAfterARefusedOperation) {
    data_file_create(&file, "OK.DAT", 20);
    // The add has to set engine_ok itself, or the false left here would be read as its own result.
    engine_ok = false;   // as a refused key leaves it
    std::int32_t n = 0;
    data_record_add(&file, n, record_image(20, 1).data());
    EXPECT_TRUE(engine_ok);
    data_file_close(&file);
}

// The failures below end the program: each runs in a child, and the parent
// then looks at the files it left.
class DataFileFatalTest : public DataFileTest {
protected:
    std::string report() { return engine_test::file_text(path("TVIOERR.OR")); }
};

TEST_F(DataFileFatalTest, SizeMismatchWithoutPermissionIsReported) {
    file_with_size_150(file);
    EXPECT_FATAL(data_file_open(&file, "OLD.DAT", 160),
                1003, "Data File created with different record size");
    EXPECT_NE(report().find("Error 1003 Data File created with different record size\r\n"), std::string::npos);
    // Without allow_size_change the refused open must leave the stored 150 alone.
    EXPECT_EQ(le32(file_bytes(path("OLD.DAT")), 16), 150);
}

TEST_F(DataFileFatalTest, StatusRecordCannotBeWrittenOrDeleted) {
    data_file_create(&file, "ST.DAT", 40);
    std::int32_t n = 0;
    data_record_add(&file, n, record_image(40, 9).data());
    // Brings the disk up to date first, so that a difference found later can come from the refused
    // calls alone.
    data_file_flush(&file);
    const Image before = file_bytes(path("ST.DAT"));
    EXPECT_FATAL(data_record_write(&file, 0, record_image(40, 0xEE).data()),
                2000, "Illegal attempt to alter STATUS record");
    EXPECT_NE(report().find("Error 2000 Illegal attempt to alter STATUS record\r\n\r\nFile: ST.DAT\r\nRecord: 0\r\n"),
              std::string::npos);
    EXPECT_EQ(file_bytes(path("ST.DAT")), before);
    EXPECT_FATAL(data_record_delete(&file, 0), 2000, "Illegal attempt to alter STATUS record");
    EXPECT_EQ(file_bytes(path("ST.DAT")), before);
    data_file_close(&file);
}

TEST_F(DataFileFatalTest, ReadingPastTheEndIsAShortRead) {
    data_file_create(&file, "SHORT.DAT", 40);
    std::int32_t n = 0;
    // Records 0 to 6 fill 7 * 40 = 280 bytes, so record 7 would start right at the end of the
    // file.
    for (int i = 0; i < 6; ++i) data_record_add(&file, n, record_image(40, 1).data());
    Image back(40);
    EXPECT_FATAL(data_record_read(&file, 7, back.data()), 100, "Disk read error");
    EXPECT_NE(report().find("Error 100 Disk read error\r\n\r\nFile: SHORT.DAT\r\nRecord: 7\r\n"), std::string::npos);
    data_file_close(&file);
}

// A damaged free chain that leads to record 0 must not hand out the status
// record for a new record.
TEST_F(DataFileFatalTest, AFreeChainLeadingToTheStatusRecordIsRefused) {
    data_file_create(&file, "LOOP.DAT", 40);
    std::int32_t n = 0;
    data_record_add(&file, n, record_image(40, 1).data());
    data_file_close(&file);
    {
        std::FILE* f = std::fopen(path("LOOP.DAT").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Replaces the first two status fields and leaves count and size intact, so the open still
        // succeeds and the damage shows when an add takes a record from the chain.
        const unsigned char chain[8] = {0, 0, 0, 0, 1, 0, 0, 0};   // first free 0, free count 1
        std::fwrite(chain, 1, 8, f);
        std::fclose(f);
    }
    data_file_open(&file, "LOOP.DAT", 40);
    ASSERT_TRUE(engine_ok);
    const Image before = file_bytes(path("LOOP.DAT"));
    EXPECT_FATAL(data_record_add(&file, n, record_image(40, 0xEE).data()), 2000,
                 "Illegal attempt to alter STATUS record");
    EXPECT_EQ(file_bytes(path("LOOP.DAT")), before);
    data_file_close(&file);
}

TEST_F(DataFileFatalTest, AFileShorterThanOneRecordCannotBeOpened) {
    // The file exists with 0 bytes, so the open gets as far as reading the status record. That
    // short read is fatal, while a missing file is returned as a plain failure.
    std::ofstream(path("EMPTY.DAT"), std::ios::binary).flush();
    EXPECT_FATAL(data_file_open(&file, "EMPTY.DAT", 40), 100, "Disk read error");
    EXPECT_NE(report().find("Record: 0\r\n"), std::string::npos);
}

}  // namespace
