/*
 * Calls command_run inside the test process with made-up argument lists and checks the exit
 * status, the text on the two output streams and the files left on disk. The helper run supplies
 * the program name and two temporary files as streams, and file_text turns these back into strings
 * once the command has returned. Tests that need a database first make one with the gen command in
 * a temporary directory, so later steps depend on that gen having succeeded.
 */
#include "addrdb/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace {

using namespace db_fixture;

// What one command left behind. The two streams are kept apart so that a test can demand text on
// one and silence on the other.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Takes over f: it is closed here, which also deletes a file made by tmpfile, so a stream can be
// read only once. The rewind is needed because the command's writes leave the position at the end.
// The character is held in an int so that a byte of 0xFF is not mistaken for EOF.
std::string file_text(std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += char(ch);
    std::fclose(f);
    return text;
}

// args is taken by value because the program name is put in front, as main would receive it. The
// pointers in argv borrow from the strings in args, so args must not change once the loop has run.
Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "addrdb");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // argv has no null pointer after its last entry, unlike main's array; the count alone marks
    // the end.
    const int status = addrdb::command_run(int(argv.size()), argv.data(), out, err);
    return Outcome{status, file_text(out), file_text(err)};
}

TEST(CommandTest, HelpAndBadArgumentsGiveTheUsage) {
    TempDir dir;
    const std::string d = dir.path();
    struct Case {
        std::vector<std::string> args;
        std::string named;   // the line before the usage; "" for none
    };
    // Each message quotes the argument as it was typed, so an empty value shows as '' and a value
    // that is absent as (no value). The order of checks shows too: "export --format csv" has a
    // good option but is refused for its missing DIR. Option values are case-sensitive, as CSV and
    // Unique show.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"--help", "check"}, "addrdb: unknown command '--help'"},
        {{"--version", "x"}, "addrdb: unknown command '--version'"},
        {{"frobnicate", d}, "addrdb: unknown command 'frobnicate'"},
        {{"check"}, "addrdb check: takes one directory, DIR"},
        {{"check", d, "extra"}, "addrdb check: takes one directory, DIR"},
        {{"check", "--help"}, "addrdb check: bad option '--help'"},
        {{"export"}, "addrdb export: DIR missing"},
        {{"export", "--format", "csv"}, "addrdb export: DIR missing"},
        {{"export", d, "--format"}, "addrdb export: bad option '--format' (no value)"},
        {{"export", d, "--format", "xml"}, "addrdb export: bad option '--format' 'xml'"},
        {{"export", d, "--format", "CSV"}, "addrdb export: bad option '--format' 'CSV'"},
        {{"export", d, "--format", "sqlite"}, "addrdb export: --format sqlite needs --output FILE"},
        {{"export", d, "--output"}, "addrdb export: bad option '--output' (no value)"},
        {{"export", d, "--output", ""}, "addrdb export: bad option '--output' ''"},
        {{"export", d, "--colour", "red"}, "addrdb export: bad option '--colour' 'red'"},
        {{"export", d, "extra"}, "addrdb export: bad option 'extra' (no value)"},
        {{"gen"}, "addrdb gen: DIR missing"},
        {{"gen", d}, "addrdb gen: --records N missing"},
        {{"gen", "--records", "5"}, "addrdb gen: DIR missing"},
        {{"gen", d, "--records"}, "addrdb gen: bad option '--records' (no value)"},
        {{"gen", d, "--records", "-1"}, "addrdb gen: bad option '--records' '-1'"},
        {{"gen", d, "--records", "12x"}, "addrdb gen: bad option '--records' '12x'"},
        {{"gen", d, "--records", ""}, "addrdb gen: bad option '--records' ''"},
        {{"gen", d, "--records", "13421772"}, "addrdb gen: bad option '--records' '13421772'"},
        {{"gen", d, "--records", "99999999999999999999999"},
         "addrdb gen: bad option '--records' '99999999999999999999999'"},
        {{"gen", d, "--records", "10", "--deleted", "101"}, "addrdb gen: bad option '--deleted' '101'"},
        {{"gen", d, "--records", "10", "--memo", "200"}, "addrdb gen: bad option '--memo' '200'"},
        {{"gen", d, "--records", "10", "--seed"}, "addrdb gen: bad option '--seed' (no value)"},
        {{"gen", d, "--records", "10", "--names"}, "addrdb gen: bad option '--names' (no value)"},
        {{"gen", d, "--records", "10", "--names", "random"}, "addrdb gen: bad option '--names' 'random'"},
        {{"gen", d, "--records", "10", "--names", "Unique"}, "addrdb gen: bad option '--names' 'Unique'"},
        {{"gen", d, "--records", "10", "--names", ""}, "addrdb gen: bad option '--names' ''"},
        {{"gen", d, "--names", "unique", "--seed", "x", "--records", "10"}, "addrdb gen: bad option '--seed' 'x'"},
        {{"gen", d, "--records", "10", "--colour", "red"}, "addrdb gen: bad option '--colour' 'red'"},
        {{"gen", d, "--records", "10", "extra"}, "addrdb gen: bad option 'extra' (no value)"},
        {{"diff"}, "addrdb diff: takes the directories OLD and NEW"},
        {{"diff", d}, "addrdb diff: takes the directories OLD and NEW"},
        {{"diff", d, d, d}, "addrdb diff: takes the directories OLD and NEW"},
        {{"diff", "--help", d}, "addrdb diff: bad option '--help'"},
        {{"diff", d, "-x"}, "addrdb diff: bad option '-x'"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        // An empty name means that the usage must come first, with no line before it.
        const std::string named = c.named.empty() ? "" : c.named + "\n";
        EXPECT_EQ(o.err.substr(0, named.size()), named) << o.err;
        // Comparing the position, not just the presence, proves that nothing stands between the
        // message and the usage. For {"check"} the message has 38 characters and a line feed, so
        // the usage must start at 39. If it is absent, find gives npos and the check fails too.
        EXPECT_EQ(o.err.find("usage: addrdb gen DIR --records N"), named.size()) << o.err;
        EXPECT_NE(o.err.find("\n       addrdb diff OLD NEW\n"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("\ndiff    "), std::string::npos) << o.err;
    }
    // The refused export, gen and diff cases above were mostly given this very directory, so a
    // file made before the arguments were fully checked would show here.
    EXPECT_TRUE(std::filesystem::is_empty(d)) << "a refused command writes nothing";
}

TEST(CommandTest, HelpAloneGoesToStandardOutputAndSucceeds) {
    // Only a lone flag counts as a request for help; with another argument after it, the table
    // above expects an unknown command and status 2.
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const Outcome o = run({flag});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test.
        EXPECT_EQ(o.out.rfind("usage: addrdb gen DIR --records N", 0), 0u) << o.out;
    }
}

TEST(CommandTest, GenCheckAndExportThroughTheCommandLine) {
    TempDir dir;
    const std::string d = dir.file("db");
    // 10 percent of 120 records are deleted, which is 12, so the following steps expect 108 live
    // ones.
    Outcome o = run({"gen", d, "--records", "120", "--seed", "3", "--deleted", "10", "--memo", "20"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");

    o = run({"check", d});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("purge preview: ADDRES1.DAT: 108 records copied with ", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("\npurge preview: ADDRES1.K2: 108 keys after the rebuild\nhealthy: 108 live records, "),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.err, "");

    // A database compared with itself must pair all its records, leaving 0 more on either side.
    o = run({"diff", d, d});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "same: all 108 live records of OLD are in NEW unchanged, 0 more in NEW\n");
    EXPECT_EQ(o.err, "");

    o = run({"export", d});
    EXPECT_EQ(o.status, 0);
    std::size_t rows = 0;
    // Stepping by 2 goes past the pair just found; without it the search would find the same one
    // for ever.
    for (std::size_t at = 0; (at = o.out.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
    EXPECT_GE(rows, 109u) << "a header and 108 records (memo texts may hold line breaks too)";
    EXPECT_EQ(o.out.rfind("RECORD,ADD1,", 0), 0u);

    // The seed defaults to 1 and the percentages to 0.
    o = run({"gen", dir.file("a"), "--records", "50"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Spells out what the run before left to the defaults, "--names sample" included, so the files
    // must agree byte for byte.
    o = run({"gen", dir.file("b"), "--records", "50", "--seed", "1", "--deleted", "0", "--memo", "0", "--names",
             "sample"});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* f : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"}) {
        EXPECT_EQ(file_read(dir.file("a") + "/" + f), file_read(dir.file("b") + "/" + f)) << f;
    }

    // --names unique, in any place among the options, is gen's made-up names.
    o = run({"gen", dir.file("u"), "--names", "unique", "--records", "50", "--seed", "4"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::string error;
    ASSERT_TRUE(db_generate(dir.file("v"), addrdb::GenOptions{50, 4, 0, 0, addrdb::GenNames::unique}, error)) << error;
    // The same options without the names member. The files of u must differ from these, or the
    // comparison with v would also pass if the choice of names had no effect.
    ASSERT_TRUE(db_generate(dir.file("w"), addrdb::GenOptions{50, 4, 0, 0}, error)) << error;
    for (const char* f : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"}) {
        EXPECT_EQ(file_read(dir.file("u") + "/" + f), file_read(dir.file("v") + "/" + f)) << f;
        EXPECT_NE(file_read(dir.file("u") + "/" + f), file_read(dir.file("w") + "/" + f)) << f;
    }
}

TEST(CommandTest, FailuresReportOnStandardError) {
    TempDir dir;
    // The directory exists but is empty, so the complaint is about the data file. Export puts it
    // on standard error, while check and diff below treat it as part of their report on standard
    // output.
    Outcome o = run({"export", dir.path()});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "addrdb export: ADDRES1.DAT: missing\n");

    o = run({"check", dir.path()});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.out.find("ADDRES1.DAT: missing\n"), std::string::npos);

    o = run({"diff", dir.path(), dir.path()});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "OLD ADDRES1.DAT: missing\nNEW ADDRES1.DAT: missing\nunreadable: 2 data files missing or unreadable\n");

    // A plain file occupies the path where gen wants its directory. This gives status 1, not the 2
    // used for bad arguments and unreadable data.
    file_write(dir.file("plain"), {0});
    o = run({"gen", dir.file("plain"), "--records", "1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("addrdb gen: cannot make directory", 0), 0u) << o.err;
}

TEST(CommandTest, ExportOptionsInAnyOrder) {
    TempDir dir;
    const std::string d = dir.file("db");
    ASSERT_EQ(run({"gen", d, "--records", "30", "--memo", "50"}).status, 0);
    // The export to standard output, with no format named, is the reference for the file written
    // below.
    const Outcome csv = run({"export", d});
    ASSERT_EQ(csv.status, 0) << csv.err;

    const std::string out = dir.file("a.csv");
    Outcome o = run({"export", d, "--output", out});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    const auto written = file_read(out);
    EXPECT_EQ(std::string(written.begin(), written.end()), csv.out);

    // The file from the step before still stands, so without --force the export must refuse.
    o = run({"export", d, "--format", "csv", "--output", out});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "addrdb export: " + out + ": exists\n");
    // The same path again, now with --force, so the CSV text is replaced by JSON lines.
    o = run({"export", d, "--force", "--output", out, "--format", "jsonl"});
    EXPECT_EQ(o.status, 0) << o.err;
    const auto jsonl = file_read(out);
    EXPECT_EQ(std::string(jsonl.begin(), jsonl.end()).rfind("{\"RECORD\":1,\"ADD1\":", 0), 0u);
    EXPECT_EQ(run({"export", d, "--format", "jsonl"}).out, std::string(jsonl.begin(), jsonl.end()));

    o = run({"export", d, "--output", dir.file("a.db"), "--format", "sqlite"});
    EXPECT_EQ(o.status, 0) << o.err;
    const auto db = file_read(dir.file("a.db"));
    // The length 16 is given because the header's last byte is the zero after the 15 visible
    // characters, which a plain literal would drop. The min keeps the range inside a file shorter
    // than that.
    EXPECT_EQ(std::string(db.begin(), db.begin() + std::min<std::size_t>(db.size(), 16)), std::string("SQLite format 3", 16));

    o = run({"export", dir.file("none"), "--format", "jsonl", "--output", dir.file("b.jsonl")});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "addrdb export: ADDRES1.DAT: missing\n");
    // The output file must not be created, not even empty, when the input cannot be read.
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.jsonl")));
}

}  // namespace
