#include "platform/dos_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DosFileTest : public testing::Test {
protected:
    db_fixture::TempDir dir;
    std::string name(const char* file) const { return dir.file(file); }
    std::vector<std::int16_t> opened;

    std::int16_t create(const char* file) {
        const std::int16_t h = dos_file_create(name(file).c_str(), 0);
        if (h >= 0) opened.push_back(h);
        return h;
    }
    void TearDown() override {
        for (const std::int16_t h : opened)
            if (dos_handle_open(h)) dos_file_close(h);
    }
};

TEST_F(DosFileTest, CreateWriteSeekReadRoundTrip) {
    const std::int16_t h = create("A.DAT");
    ASSERT_GE(h, 5);   // 0-2 standard files, 3 and 4 the AUX and PRN devices
    EXPECT_EQ(dos_file_write(h, "hello world", 11), 11);
    EXPECT_EQ(dos_file_length(h), 11);
    EXPECT_EQ(dos_file_seek(h, 6, DosSeek::start), 6);
    char buf[16] = {};
    EXPECT_EQ(dos_file_read(h, buf, 16), 5);   // fewer at the end of the file
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(dos_file_read(h, buf, 16), 0);
    EXPECT_EQ(dos_file_seek(h, -5, DosSeek::end), 6);
    EXPECT_EQ(dos_file_seek(h, -6, DosSeek::current), 0);
    EXPECT_EQ(dos_file_write(h, "J", 1), 1);
    EXPECT_TRUE(dos_file_commit(h));
    EXPECT_TRUE(dos_file_close(h));
    EXPECT_EQ(contents(name("A.DAT")), "Jello world");
}

TEST_F(DosFileTest, HandlesAreTheLowestFreeNumbers) {
    const std::int16_t a = create("A.DAT");
    const std::int16_t b = create("B.DAT");
    EXPECT_EQ(b, a + 1);
    ASSERT_TRUE(dos_file_close(a));
    EXPECT_FALSE(dos_handle_open(a));
    EXPECT_EQ(create("C.DAT"), a);
    EXPECT_TRUE(dos_handle_open(0));
    EXPECT_TRUE(dos_handle_open(3));   // reserved
}

TEST_F(DosFileTest, ADuplicateSharesThePosition) {
    const std::int16_t h = create("D.DAT");
    dos_file_write(h, "abcdef", 6);
    const std::int16_t d = dos_file_duplicate(h);
    ASSERT_GE(d, 0);
    opened.push_back(d);
    EXPECT_EQ(dos_file_seek(d, 0, DosSeek::current), 6);
    dos_file_seek(d, 2, DosSeek::start);
    char c = 0;
    EXPECT_EQ(dos_file_read(h, &c, 1), 1);
    EXPECT_EQ(c, 'c');
    EXPECT_TRUE(dos_file_close(h));
    EXPECT_EQ(dos_file_read(d, &c, 1), 1);   // the file stays open through the duplicate
    EXPECT_EQ(c, 'd');
}

TEST_F(DosFileTest, ForceDuplicateClosesWhatTheTargetHad) {
    const std::int16_t a = create("A.DAT");
    const std::int16_t b = create("B.DAT");
    dos_file_write(a, "aaa", 3);
    ASSERT_TRUE(dos_file_force_duplicate(a, b));
    dos_file_seek(b, 0, DosSeek::start);
    char buf[4] = {};
    EXPECT_EQ(dos_file_read(b, buf, 3), 3);
    EXPECT_STREQ(buf, "aaa");
    EXPECT_TRUE(dos_file_force_duplicate(a, 200));
    opened.push_back(200);
    EXPECT_FALSE(dos_file_force_duplicate(a, 255));
    EXPECT_EQ(dos_error, dos_invalid_handle);
}

TEST_F(DosFileTest, AZeroByteWriteSetsTheLength) {
    const std::int16_t h = create("Z.DAT");
    dos_file_write(h, "0123456789", 10);
    dos_file_seek(h, 4, DosSeek::start);
    EXPECT_EQ(dos_file_write(h, "", 0), 0);
    EXPECT_EQ(dos_file_length(h), 4);
}

TEST_F(DosFileTest, PositionsBeyondFourGigabytes) {
    const std::int16_t h = create("BIG.DAT");
    const std::int64_t far = (std::int64_t{1} << 32) + 100;
    EXPECT_EQ(dos_file_seek(h, far, DosSeek::start), far);
    EXPECT_EQ(dos_file_write(h, "X", 1), 1);
    EXPECT_EQ(dos_file_length(h), far + 1);
    dos_file_seek(h, 100, DosSeek::start);
    char c = 1;
    EXPECT_EQ(dos_file_read(h, &c, 1), 1);
    EXPECT_EQ(c, 0);
    dos_file_seek(h, far, DosSeek::start);
    EXPECT_EQ(dos_file_read(h, &c, 1), 1);
    EXPECT_EQ(c, 'X');
}

TEST_F(DosFileTest, ASeekBeforeTheStartIsRefused) {
    const std::int16_t h = create("S.DAT");
    dos_file_seek(h, 3, DosSeek::start);
    EXPECT_EQ(dos_file_seek(h, -4, DosSeek::current), -1);
    EXPECT_EQ(dos_error, dos_seek_error);
    EXPECT_EQ(dos_file_seek(h, 0, DosSeek::current), 3);   // unchanged
}

TEST_F(DosFileTest, OpenModesAndTheirRefusals) {
    const std::int16_t h = create("M.DAT");
    dos_file_write(h, "data", 4);
    dos_file_close(h);
    const std::int16_t r = dos_file_open(name("M.DAT").c_str(), dos_open_read);
    ASSERT_GE(r, 0);
    EXPECT_EQ(dos_file_write(r, "x", 1), -1);
    EXPECT_EQ(dos_error, dos_access_denied);
    dos_file_close(r);
    const std::int16_t w = dos_file_open(name("M.DAT").c_str(), dos_open_write | 0x40);   // sharing bits
    ASSERT_GE(w, 0);
    char c;
    EXPECT_EQ(dos_file_read(w, &c, 1), -1);
    EXPECT_EQ(dos_error, dos_access_denied);
    dos_file_close(w);
    EXPECT_EQ(dos_file_open(name("M.DAT").c_str(), 3), -1);
    EXPECT_EQ(dos_error, dos_invalid_access);
}

TEST_F(DosFileTest, HostErrorsBecomeDosCodes) {
    struct Case {
        std::string file;
        std::uint16_t code;
    };
    fs::create_directory(name("SUB"));
    for (const Case& c : {Case{name("NONE.DAT"), dos_file_not_found},
                          Case{name("NODIR") + "\\X.DAT", dos_path_not_found},
                          Case{name("SUB"), dos_access_denied}, Case{"D:\\X.DAT", dos_path_not_found}}) {
        EXPECT_EQ(dos_file_open(c.file.c_str(), dos_open_read_write), -1) << c.file;
        EXPECT_EQ(dos_error, c.code) << c.file;
    }
    EXPECT_EQ(dos_file_create(name("NODIR/X.DAT").c_str(), 0), -1);
    EXPECT_EQ(dos_error, dos_path_not_found);
    EXPECT_EQ(dos_file_create(name("V.DAT").c_str(), dos_attr_volume), -1);
    EXPECT_EQ(dos_error, dos_access_denied);
    EXPECT_FALSE(dos_file_close(-1));
    EXPECT_EQ(dos_error, dos_invalid_handle);
    EXPECT_FALSE(dos_file_close(250));
    EXPECT_EQ(dos_file_read(1000, nullptr, 0), -1);
    EXPECT_EQ(dos_error, dos_invalid_handle);
}

TEST_F(DosFileTest, AFullDiskIsAShortWrite) {
    const std::int16_t h = dos_file_open("/dev/full", dos_open_write);
    ASSERT_GE(h, 0);
    dos_error = 0;
    EXPECT_EQ(dos_file_write(h, "abc", 3), 0);
    EXPECT_EQ(dos_error, 0);
    dos_file_close(h);
}

TEST_F(DosFileTest, AWriteCutByTheFileSizeLimitIsShort) {
    const std::string file = name("LIM.DAT");
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 10;
            setrlimit(RLIMIT_FSIZE, &limit);
            const std::int16_t h = dos_file_create(file.c_str(), 0);
            const std::int32_t put = dos_file_write(h, "0123456789ABCDEF", 16);
            std::exit(put == 10 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DosFileTest, TheTableRunsOut) {
    const std::int16_t first = create("T.DAT");
    int more = 0;
    for (;;) {
        const std::int16_t h = dos_file_open(name("T.DAT").c_str(), dos_open_read);
        if (h < 0) break;
        opened.push_back(h);
        ++more;
    }
    EXPECT_EQ(dos_error, dos_too_many_files);
    EXPECT_LE(first + more, dos_handle_count - 1);
    EXPECT_GT(more, 100);
}

TEST_F(DosFileTest, DeleteAndRename) {
    const std::int16_t h = create("OLD.DAT");
    dos_file_write(h, "x", 1);
    dos_file_close(h);
    create("TAKEN.DAT");
    EXPECT_FALSE(dos_file_rename(name("OLD.DAT").c_str(), name("TAKEN.DAT").c_str()));
    EXPECT_EQ(dos_error, dos_access_denied);
    EXPECT_TRUE(dos_file_rename(name("OLD.DAT").c_str(), name("NEW.DAT").c_str()));
    EXPECT_FALSE(fs::exists(name("OLD.DAT")));
    EXPECT_EQ(contents(name("NEW.DAT")), "x");
    EXPECT_FALSE(dos_file_rename(name("OLD.DAT").c_str(), name("OTHER.DAT").c_str()));
    EXPECT_EQ(dos_error, dos_file_not_found);

    EXPECT_TRUE(dos_file_delete(name("NEW.DAT").c_str()));
    EXPECT_FALSE(fs::exists(name("NEW.DAT")));
    EXPECT_FALSE(dos_file_delete(name("NEW.DAT").c_str()));
    EXPECT_EQ(dos_error, dos_file_not_found);
    fs::create_directory(name("SUB"));
    EXPECT_FALSE(dos_file_delete(name("SUB").c_str()));
    EXPECT_EQ(dos_error, dos_access_denied);
}

TEST_F(DosFileTest, NamesAreFoundWhateverTheirCase) {
    std::ofstream(name("addres1.dat")) << "lower";
    std::string upper = dir.path() + "/ADDRES1.DAT";
    const std::int16_t h = dos_file_open(upper.c_str(), dos_open_read);
    ASSERT_GE(h, 0);
    char buf[8] = {};
    EXPECT_EQ(dos_file_read(h, buf, 8), 5);
    EXPECT_STREQ(buf, "lower");
    dos_file_close(h);
    EXPECT_TRUE(dos_file_delete(upper.c_str()));
    EXPECT_FALSE(fs::exists(name("addres1.dat")));
}

}  // namespace
