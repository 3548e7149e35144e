#include "platform/dos_file.h"

#include <gtest/gtest.h>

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

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(DosFileReplace, TakesTheNameOfAnExistingFileInOneStep) {
    db_fixture::TempDir dir;
    put(dir.file("TVFIX.A-_"), "new");
    put(dir.file("ADDRES1.DAT"), "old");
    ASSERT_TRUE(dos_file_replace(dir.file("TVFIX.A-_").c_str(), dir.file("ADDRES1.DAT").c_str()));
    EXPECT_EQ(contents(dir.file("ADDRES1.DAT")), "new");
    EXPECT_FALSE(fs::exists(dir.file("TVFIX.A-_")));
}

TEST(DosFileReplace, FindsTheTargetWhateverItsCase) {
    db_fixture::TempDir dir;
    put(dir.file("new.tmp"), "new");
    put(dir.file("addres1.dat"), "old");
    ASSERT_TRUE(dos_file_replace(dir.file("NEW.TMP").c_str(), dir.file("ADDRES1.DAT").c_str()));
    // The old name is replaced, not joined by a second file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"addres1.dat"});
    EXPECT_EQ(contents(dir.file("addres1.dat")), "new");
}

TEST(DosFileReplace, WithoutATargetItIsARename) {
    db_fixture::TempDir dir;
    put(dir.file("A"), "a");
    ASSERT_TRUE(dos_file_replace(dir.file("A").c_str(), dir.file("B").c_str()));
    EXPECT_EQ(contents(dir.file("B")), "a");
}

TEST(DosFileReplace, RefusesAMissingSourceAndADirectoryTarget) {
    db_fixture::TempDir dir;
    put(dir.file("OLD"), "old");
    EXPECT_FALSE(dos_file_replace(dir.file("MISSING").c_str(), dir.file("OLD").c_str()));
    EXPECT_EQ(dos_error, dos_file_not_found);
    EXPECT_EQ(contents(dir.file("OLD")), "old");

    fs::create_directory(dir.file("SUB"));
    EXPECT_FALSE(dos_file_replace(dir.file("OLD").c_str(), dir.file("SUB").c_str()));
    EXPECT_EQ(dos_error, dos_access_denied);
    EXPECT_EQ(contents(dir.file("OLD")), "old");
}

TEST(DosDirCommit, CommitsAnExistingDirectoryAndRefusesAMissingOne) {
    db_fixture::TempDir dir;
    EXPECT_TRUE(dos_dir_commit(dir.path().c_str()));
    EXPECT_FALSE(dos_dir_commit(dir.file("NOT-THERE").c_str()));
    EXPECT_EQ(dos_error, dos_file_not_found);
}

}  // namespace
