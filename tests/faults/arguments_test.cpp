// The whole program given bad configuration and hostile command lines: long
// and many arguments, global block addresses short, garbled or naming no
// block, data directories of 300 characters, random and oversized TVATTR.SET
// files whose error screens take the keys. The program never crashes, never
// overruns a buffer (the sanitizer build tells), ends within its bound, and
// leaves the database either as it was or healthy with every record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "addrdb/gen.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"

namespace {

namespace fs = std::filesystem;
using db_fixture::TempDir;
using fault_run::DbBytes;
using fault_run::output_tail;

constexpr double bound_seconds = 60;
constexpr const char* invalid_path_text = "*** You have supplied an invalid path - Program Aborted ***";
constexpr const char* open_error_text = "* Check if Any Files Are Missing and That The Disk Is not Full *";

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(fault_run::db_generate_mixed(original_.path(), 120, 5), "");
        before_ = fault_run::db_bytes(original_.path());
    }

    // Runs addrfix with `args` in a fresh copy of the database, cwd holding
    // `attr_file` as TVATTR.SET when given; checks the end and returns it.
    ProgramResult run(const std::vector<std::string>& args, const std::string& keys,
                      const std::string* attr_file = nullptr, const std::string& data_dir = "") {
        TempDir cwd;
        const std::string dir = data_dir.empty() ? data_.path() : data_dir;
        fault_run::db_bytes_write(dir, before_);
        if (attr_file != nullptr)
            db_fixture::file_write(cwd.file("TVATTR.SET"), std::vector<std::uint8_t>(attr_file->begin(), attr_file->end()));
        ProgramRun run;
        run.program = build_program("addrfix");
        run.args = args;
        run.input = keys;
        run.directory = cwd.path();
        run.seconds = bound_seconds;
        const ProgramResult r = program_run(run);
        EXPECT_FALSE(r.timed_out) << output_tail(r.out);
        EXPECT_EQ(r.signal, 0) << output_tail(r.err);
        EXPECT_EQ(fault_run::sanitizer_report(r), "");
        EXPECT_TRUE(r.status >= 0 && r.status <= 2) << "status " << r.status << "\n" << output_tail(r.err);
        EXPECT_FALSE(file_exists(cwd.file(fault_run::report_file))) << "no I/O error is met";
        // A run that went through left a healthy database with every record;
        // any other end left it as it was.
        if (r.status == 0) {
            EXPECT_EQ(fault_run::check_problems(dir), "");
            EXPECT_EQ(fault_run::diff_lines(original_.path(), dir), "");
        } else {
            EXPECT_EQ(fault_run::db_difference(before_, fault_run::db_bytes(dir)), "");
        }
        return r;
    }

    TempDir original_, data_;
    DbBytes before_;
};

const std::string f10 = "\x1b[21~";

TEST_F(HostileInput, LongManyAndOddArgumentsAfterTheDataDirectory) {
    addrdb::GenRandom random(77);
    std::vector<std::vector<std::string>> lines = {
        {std::string(100000, 'X')},
        {std::string(5000, '-')},
        {"-", "/", "--", "", "", "-K-K-K", "/lcdlcd", "-CS" + std::string(3000, 'S')},
        std::vector<std::string>(500, "-K"),
        {"TVGV"},
        {"TVGV0"},
        {"TVGV1234567"},
        {"TVGV12345678"},
        {"TVGV\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8"},
        {"TVGV" + std::string(20000, '?')},
        {"TVGVFFFFFFFF", "TVGV00000000", "TVGV////////"},
    };
    for (int i = 0; i < 40; ++i) {
        std::vector<std::string> words;
        const int count = 1 + int(random.below(6));
        for (int w = 0; w < count; ++w) {
            std::string word = random.below(2) == 0 ? "TVGV" : "";
            const int length = int(random.below(i % 4 == 0 ? 2000 : 14));
            for (int k = 0; k < length; ++k) word += char(1 + random.below(255));
            words.push_back(word);
        }
        lines.push_back(words);
    }
    for (const std::vector<std::string>& words : lines) {
        SCOPED_TRACE(words.empty() ? std::string() : words[0].substr(0, 40));
        std::vector<std::string> args{data_.path()};
        args.insert(args.end(), words.begin(), words.end());
        run(args, f10);
    }
}

// Words in the place of the data directory: any word is taken for a
// directory, and one that is not there ends the run with the open error (or
// the invalid path message); nothing else comes of it.
TEST_F(HostileInput, GarbageInThePlaceOfTheDataDirectoryIsRefused) {
    const std::vector<std::string> paths = {
        "C:\\" + std::string(300, 'A'),
        std::string(300, 'A'),
        "/" + std::string(299, 'b'),
        std::string(300, '\\'),
        "C:" + std::string(298, '.'),
        "Q:\\NOWHERE",
        "C:\\NO\\SUCH\\" + std::string(4000, 'Z'),
        "TVGV12345678",
        std::string("\xFF\xFE\x01\x02\x7F", 5),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path.substr(0, 40));
        // The key after F10 answers the message box.
        const ProgramResult r = run({path}, f10 + "x");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.find(invalid_path_text) != std::string::npos ||
                    r.out.find(open_error_text) != std::string::npos)
            << output_tail(r.out);
    }
}

// A real data directory whose path is 300 characters and more: the run goes
// through there; it never cuts the path short and works on another directory.
TEST_F(HostileInput, AThreeHundredCharacterDataDirectory) {
    TempDir base;
    std::string deep = base.path();
    while (deep.size() < 300) deep += "/" + std::string(40, 'd');
    fs::create_directories(deep);
    for (bool purge : {true, false}) {
        SCOPED_TRACE(purge ? "purge" : "indexes only");
        const ProgramResult r = run({deep}, fault_run::run_keys(purge), nullptr, deep);
        EXPECT_EQ(r.status, 0) << output_tail(r.out);
        EXPECT_EQ(fault_run::stray_files(base.path() + "/" + std::string(40, 'd')).size(), 1u)
            << "only the next directory down, nothing made beside it";
    }
}

// TVATTR.SET of random bytes, of bad lines, of one huge line, of a million
// lines: every error screen takes a key (the keys of the script and then
// the Esc of the input's end), and the program goes on or ends cleanly.
TEST_F(HostileInput, RandomAndOversizedAttributeFiles) {
    addrdb::GenRandom random(31);
    std::vector<std::string> files = {
        std::string(1 << 20, 'A'),
        std::string(1 << 20, '='),
        std::string(200000, '\n'),
        "AV=" + std::string(5000, '9') + "\nIV=-99999999999999999999\nEV=+\nSNOW=\n",
        "AV=0\nIV=256\nEV=512\nSNOW=Q\nFOO\n=\n==\nAVX=5\n",
        std::string("AV=\0\0\0\nSNOW=Y\0N\n", 16),
    };
    const std::string alphabet = "AVIESNOWY= \n\r\t0123456789-+=";
    for (int i = 0; i < 16; ++i) {
        std::string content;
        const std::uint32_t length = random.below(4000);
        for (std::uint32_t k = 0; k < length; ++k)
            content += i % 2 == 0 ? alphabet[random.below(std::uint32_t(alphabet.size()))] : char(random.below(256));
        files.push_back(content);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("attribute file " + std::to_string(i));
        // F10 first: taken by the first error screen, or by the recovery
        // screen when the file held no error.
        run({data_.path()}, f10, &files[i]);
    }
}

// A pipe or a directory named TVATTR.SET holds no settings: the defaults
// stand and the run goes through, instead of waiting on the pipe for ever.
TEST_F(HostileInput, APipeOrADirectoryInPlaceOfTheAttributeFile) {
    for (const char* kind : {"pipe", "directory"}) {
        SCOPED_TRACE(kind);
        TempDir cwd, dir;
        fault_run::db_bytes_write(dir.path(), before_);
        const std::string attr = cwd.file("TVATTR.SET");
        if (std::string(kind) == "pipe") {
            ASSERT_EQ(::mkfifo(attr.c_str(), 0644), 0);
        } else {
            fs::create_directory(attr);
        }
        const ProgramResult r = fault_run::addrfix_run(dir.path(), cwd.path(), f10, bound_seconds);
        ASSERT_FALSE(r.timed_out) << "the program waited on TVATTR.SET";
        EXPECT_EQ(r.status, 0) << output_tail(r.out);
        EXPECT_EQ(fault_run::check_problems(dir.path()), "");
        EXPECT_EQ(fault_run::diff_lines(original_.path(), dir.path()), "");
    }
}

}  // namespace
