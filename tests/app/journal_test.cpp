/*
 * Tests the journal of file renames against a second reckoning of its format: small reference
 * functions build the text and the hashes by hand, and the results of the journal code are
 * compared with them. The text is checked first in memory, by encoding, decoding and damaging it,
 * and then through files in a temporary directory. The file marks, a size with a hash, are tested
 * next, alone, in groups and on several threads. The last tests lay out temporary and target
 * files, take the target's mark, change the directory and ask whether each rename is pending, done
 * or missing, and whether the whole set can still be completed.
 */
#include "app/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos_file.h"
#include "support/db_fixture.h"

namespace {

using db_fixture::TempDir;

// ---- The format, worked out here from its description -------------------------------

std::uint64_t reference_hash(const std::string& bytes) {
    // The start value is also the result for no bytes at all, which the first test checks as
    // 0xCBF29CE484222325.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        // The cast matters for bytes from 0x80 up: where char is signed, such a byte would
        // otherwise widen to a negative number and flip the upper 56 bits of the hash too.
        hash ^= static_cast<unsigned char>(c);
        // The product wraps modulo 2^64, as unsigned arithmetic does, and the hash depends on
        // that.
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string hex16(std::uint64_t value) {
    // Sixteen digits and the terminating NUL.
    char text[17];
    // Upper case and padded with zeros, so 0xAB becomes 00000000000000AB. The decoder takes
    // neither lower-case nor shorter hashes.
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

// The journal lines before the end line, then the end line for `count`
// renames with the hash of those lines.
std::string with_end(const std::string& lines, std::size_t count) {
    // The hash covers the header and the rename lines with their CR LF, but not the end line
    // itself. The count is taken as given and not compared with the lines, so that a test can
    // state a wrong one under a hash that fits.
    return lines + "END " + std::to_string(count) + " " + hex16(reference_hash(lines)) + "\r\n";
}

// The number in the header tells how the hashes in the lines were taken: 3 goes with
// MarkForm::pieces, which an entry has when no form is named, and 2 with MarkForm::words.
const std::string header = "ADDRFIX JOURNAL 3\r\n";
const std::string header_words = "ADDRFIX JOURNAL 2\r\n";

// The tests below trust reference_hash, so it is first held against known values; otherwise an
// error shared by it and the journal code could pass unseen.
TEST(JournalHash, TheReferenceGivesThePublishedValues) {
    // Published FNV-1a 64-bit test values.
    EXPECT_EQ(reference_hash(""), 0xCBF29CE484222325ull);
    EXPECT_EQ(reference_hash("a"), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(reference_hash("foobar"), 0x85944171F73967E8ull);
}

// Entries with values at the edges: a hash with a leading zero digit, hashes of all zeros and all
// ones, a size of 0, and negative times. The first pair of braces holds the size and hash of the
// new file, the second the inode, size and two times of the target before the rename.
JournalEntries three_renames() {
    return {
        {"TVFIX.A-_", "ADDRES1.DAT", {8160, 0x0123456789ABCDEFull}, {1234567, 9000, 1766570000123456789, 1766570001000000000}},
        {"TVFIX.A-A", "ADDRES1.K1", {4196, 0}, {0, 0, 0, 0}},
        {"TVFIX.A-B", "ADDRES1.K2", {0, 0xFFFFFFFFFFFFFFFFull}, {18, 0, -1, -999999999999}},
    };
}

TEST(JournalEncode, OneLinePerRenameBetweenTheHeaderAndTheEndLine) {
    // Written out as text rather than built from the entries, so that field order, single blanks,
    // CR LF and the decimal and hexadecimal forms are all pinned down.
    const std::string lines = header +
                              "TVFIX.A-_ ADDRES1.DAT 8160 0123456789ABCDEF 1234567 9000 1766570000123456789 1766570001000000000\r\n"
                              "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 0 0 0 0\r\n"
                              "TVFIX.A-B ADDRES1.K2 0 FFFFFFFFFFFFFFFF 18 0 -1 -999999999999\r\n";
    EXPECT_EQ(journal_encode(three_renames()), with_end(lines, 3));
}

TEST(JournalDecode, GivesBackWhatWasEncoded) {
    // The third set has numbers of 18 nines, the longest the format takes, as a size of 19 digits
    // is refused further down. The last set has two entries of the words form, which go under the
    // version 2 header.
    const std::vector<JournalEntries> sets = {
        three_renames(),
        {{"A", "B", {1, 1}, {1, 1, 1, 1}}},
        {{"TVFIX.A-A", "ADDRES1.K1", {999999999999999999, 0x8000000000000000ull},
          {999999999999999999, 999999999999999999, -999999999999999999, 999999999999999999}}},
        {{"A", "B", {1, 1}, {1, 1, 1, 1}, MarkForm::words}, {"C", "D", {0, 2}, {0, 0, 0, 0}, MarkForm::words}},
    };
    for (const JournalEntries& set : sets) {
        // Starting from a stale entry shows that decoding replaces what the caller's list held and
        // does not append to it.
        JournalEntries back = {{"stale", "entry", {1, 2}, {3, 4, 5, 6}}};
        ASSERT_TRUE(journal_decode(journal_encode(set), back)) << journal_encode(set);
        EXPECT_EQ(back, set);
    }
}

TEST(JournalDecode, AJournalOfVersionTwoReadsWithItsFilesHashedInOneRun) {
    // As a run cut off before version 3 left it.
    const std::string lines = header_words + "TVFIX.A-A ADDRES1.K1 4196 00000000000000AB 0 0 0 0\r\n";
    JournalEntries back;
    ASSERT_TRUE(journal_decode(with_end(lines, 1), back));
    // The rename line has no field for the form; MarkForm::words can come only from the header.
    const JournalEntries expected = {{"TVFIX.A-A", "ADDRES1.K1", {4196, 0xAB}, {0, 0, 0, 0}, MarkForm::words}};
    EXPECT_EQ(back, expected);
    // Encoding keeps the version the entries came from. Writing them under the version 3 header
    // would have their hashes checked the wrong way later.
    EXPECT_EQ(journal_encode(back), with_end(lines, 1));
    // The same lines under the header of another version are damaged.
    EXPECT_FALSE(journal_decode(with_end("ADDRFIX JOURNAL 4\r\n" + lines.substr(header_words.size()), 1), back));
}

TEST(JournalDecode, EveryCutOfAJournalIsDamaged) {
    const std::string whole = journal_encode(three_renames());
    // Starts at the empty text and stops one byte short of the whole, so even a journal lacking
    // just its last LF must be refused.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        // Filled beforehand, so that the check for an empty list proves that decoding cleared it.
        JournalEntries back = three_renames();
        EXPECT_FALSE(journal_decode(whole.substr(0, size), back)) << "cut to " << size;
        EXPECT_TRUE(back.empty()) << "nothing is given back from a damaged journal";
    }
}

// In the hashed lines a single changed byte is sure to change the hash, not just likely to: each
// step, an exclusive or and then a multiplication by an odd number, maps different hashes to
// different hashes. In the end line the strict spelling has to catch what remains, such as an A
// made into a.
TEST(JournalDecode, EveryChangedByteMakesItDamaged) {
    const std::string whole = journal_encode(three_renames());
    for (std::size_t at = 0; at < whole.size(); ++at) {
        // The last value flips the lowest bit, for example '0' into '1', so every position gets at
        // least one real change even where it already holds one of the listed characters.
        for (const char other : {'0', '9', 'A', 'a', ' ', '\n', '\0', static_cast<char>(whole[at] ^ 1)}) {
            // A byte replaced by itself leaves the journal whole, and it would then rightly
            // decode.
            if (other == whole[at]) continue;
            std::string changed = whole;
            changed[at] = other;
            JournalEntries back;
            EXPECT_FALSE(journal_decode(changed, back)) << "byte " << at << " made " << int(other);
        }
    }
}

TEST(JournalDecode, MalformedLinesAreDamagedThoughTheHashFits) {
    const std::string entry = "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 4196 5 6\r\n";
    // First the control: the helper makes a journal that reads.
    JournalEntries back;
    // Without this control the cases below could all be refused for a mistake in with_end or in
    // the sample line, and the test would still pass.
    ASSERT_TRUE(journal_decode(with_end(header + entry, 1), back));
    ASSERT_EQ(back.size(), 1u);

    struct Case {
        const char* what;
        std::string text;
    };
    // One character more than the 12 of a DOS name: eight, a dot and three.
    const std::string long_name(13, 'N');
    std::string many;
    while (many.size() <= static_cast<std::size_t>(journal_size_max)) many += entry;
    // Most of these carry a hash that fits their lines, so that the refusal must come from the
    // rule named and not from the hash. The overlong journal even has its true count, since many
    // is made of whole copies of entry.
    const Case cases[] = {
        {"no rename", with_end(header, 0)},
        {"another version", with_end("ADDRFIX JOURNAL 1\r\nTVFIX.A-A ADDRES1.K1 4196 0000000000000000\r\n", 1)},
        {"a count that is wrong", with_end(header + entry, 2)},
        {"the count with a leading zero",
         header + entry + "END 01 " + hex16(reference_hash(header + entry)) + "\r\n"},
        {"lower-case hash", header + entry + "END 1 " + [&] {
             // The right hash with only its letters changed, so the case of the digits is the one
             // thing wrong.
             std::string h = hex16(reference_hash(header + entry));
             for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return h;
         }() + "\r\n"},
        {"bytes after the end line", with_end(header + entry, 1) + "x"},
        {"two end lines", with_end(header + entry, 1) + "END 1 0000000000000000\r\n"},
        {"lines ending in LF only", "ADDRFIX JOURNAL 3\nTVFIX.A-A ADDRES1.K1 4196 0000000000000000 0 0 0 0\nEND 1 " +
                                        hex16(reference_hash("ADDRFIX JOURNAL 3\nTVFIX.A-A ADDRES1.K1 4196 "
                                                             "0000000000000000 0 0 0 0\n")) + "\n"},
        {"longer than any journal", with_end(header + many, many.size() / entry.size())},
    };
    // Rename lines that are not one, each alone in a journal whose end fits.
    const Case bad_lines[] = {
        {"a field missing", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 4196 5"},
        {"the target's fields missing", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000"},
        {"a field too many", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 4196 5 6 1"},
        {"two blanks", "TVFIX.A-A  ADDRES1.K1 4196 0000000000000000 77 4196 5 6"},
        {"a path in a name", "TVFIX.A-A ..\\ADDRES1.K1 4196 0000000000000000 77 4196 5 6"},
        {"a slash in a name", "TVFIX.A-A /etc/passwd 4196 0000000000000000 77 4196 5 6"},
        {"a drive in a name", "C:TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 4196 5 6"},
        {"a name too long", long_name + " ADDRES1.K1 4196 0000000000000000 77 4196 5 6"},
        {"a control character in a name", "TVFIX.A-\x01 ADDRES1.K1 4196 0000000000000000 77 4196 5 6"},
        {"a signed size", "TVFIX.A-A ADDRES1.K1 +4196 0000000000000000 77 4196 5 6"},
        {"a negative size", "TVFIX.A-A ADDRES1.K1 -4196 0000000000000000 77 4196 5 6"},
        {"a size of 19 digits", "TVFIX.A-A ADDRES1.K1 1000000000000000000 0000000000000000 77 4196 5 6"},
        {"a size with a leading zero", "TVFIX.A-A ADDRES1.K1 04196 0000000000000000 77 4196 5 6"},
        {"a short hash", "TVFIX.A-A ADDRES1.K1 4196 000000000000000 77 4196 5 6"},
        {"a hash that is no number", "TVFIX.A-A ADDRES1.K1 4196 000000000000000G 77 4196 5 6"},
        {"a negative inode", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 -77 4196 5 6"},
        {"a negative target size", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 -4196 5 6"},
        {"a plus sign on a time", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 4196 +5 6"},
        {"a minus zero time", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 4196 5 -0"},
        {"a lone minus for a time", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 4196 - 6"},
        {"a time with a leading zero", "TVFIX.A-A ADDRES1.K1 4196 0000000000000000 77 4196 05 6"},
    };
    // Runs one bad text and checks both halves of the promise: false is returned, and the list is
    // left empty although it came in with an entry.
    auto damaged = [](const std::string& text, const char* what) {
        JournalEntries out = {{"stale", "entry", {1, 2}, {3, 4, 5, 6}}};
        EXPECT_FALSE(journal_decode(text, out)) << what;
        EXPECT_TRUE(out.empty()) << what;
    };
    for (const Case& c : cases) damaged(c.text, c.what);
    // Each line gets a valid header, its CR LF, a count of 1 and a matching hash, which leaves the
    // form of the line as the only reason to refuse it. The cases on signs and leading zeros keep
    // one spelling for each number.
    for (const Case& c : bad_lines) damaged(with_end(header + c.text + "\r\n", 1), c.what);
}

// ---- On the disk ---------------------------------------------------------------------

std::string dos(const std::string& host_path) { return "C:" + host_path; }

// Takes the path as the host knows it, while the journal functions get the same path through
// dos(). Copying by range keeps NUL bytes, which the padded journal below needs.
void put(const std::string& path, const std::string& bytes) {
    db_fixture::file_write(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string got(const std::string& path) {
    const std::vector<std::uint8_t> bytes = db_fixture::file_read(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(JournalFile, WrittenAndLoadedBack) {
    TempDir dir;
    const std::string name = dir.file("TVFIX.A-J");
    // Over a longer file of that name: the journal takes its place whole.
    put(name, std::string(3000, 'x'));
    // Zero means success; failures come back as DOS error codes, as the next test shows.
    ASSERT_EQ(journal_write(dos(name).c_str(), three_renames()), 0);
    // Read back on the host side without journal_load, so a fault common to writing and loading
    // cannot hide. Any of the 3000 old bytes left behind the journal would show here.
    EXPECT_EQ(got(name), journal_encode(three_renames()));
    JournalEntries back;
    EXPECT_EQ(journal_load(dos(name).c_str(), back), JournalLoad::loaded);
    EXPECT_EQ(back, three_renames());
}

TEST(JournalFile, AbsentDamagedOrUnwritable) {
    TempDir dir;
    // Filled, so that the absent case too must clear the list.
    JournalEntries back = three_renames();
    EXPECT_EQ(journal_load(dos(dir.file("TVFIX.A-J")).c_str(), back), JournalLoad::absent);
    EXPECT_TRUE(back.empty());
    // A missing directory counts as absent just as a missing file does. Damaged is kept for a name
    // that exists but gives no valid journal.
    EXPECT_EQ(journal_load(dos(dir.file("NO-DIR/TVFIX.A-J")).c_str(), back), JournalLoad::absent);

    const std::string journal = journal_encode(three_renames());
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The torn case loses 7 bytes: the CR LF and the last five digits of the hash. The padded one
    // is longer than journal_size_max whatever the length of the journal in front, so it must be
    // refused although it begins with a whole one.
    const Case cases[] = {
        {"empty", ""},
        {"torn", journal.substr(0, journal.size() - 7)},
        {"padded past the longest journal", journal + std::string(journal_size_max, '\0')},
    };
    for (const Case& c : cases) {
        put(dir.file("TVFIX.A-J"), c.bytes);
        back = three_renames();
        EXPECT_EQ(journal_load(dos(dir.file("TVFIX.A-J")).c_str(), back), JournalLoad::damaged) << c.what;
        EXPECT_TRUE(back.empty()) << c.what;
    }
    // The file of the last case has to go first, or mkdir would fail on the taken name.
    std::remove(dir.file("TVFIX.A-J").c_str());
    ASSERT_EQ(mkdir(dir.file("TVFIX.A-J").c_str(), 0700), 0);
    EXPECT_EQ(journal_load(dos(dir.file("TVFIX.A-J")).c_str(), back), JournalLoad::damaged) << "a directory";
    EXPECT_EQ(journal_write(dos(dir.file("TVFIX.A-J")).c_str(), three_renames()), dos_access_denied)
        << "a directory";

    EXPECT_EQ(journal_write(dos(dir.file("NO-DIR/TVFIX.A-J")).c_str(), three_renames()), dos_path_not_found);
    // The keyword struct is needed, because a function of the same name hides the type.
    struct stat st {};
    EXPECT_NE(stat(dir.file("NO-DIR").c_str(), &st), 0) << "nothing made";
}

// A version 2 file hash: the FNV-1a steps over little-endian 64-bit words, a
// last partial word byte by byte.
std::uint64_t reference_word_hash(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    std::size_t i = 0;
    // Written as i + 8 <= size and not i <= size - 8, which would wrap round for fewer than 8
    // bytes. Thirteen bytes give one word, and the other five go to the loop below.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        // Putting the word together by shifts gives the little-endian value on any host. The cast
        // to unsigned char keeps a byte from 0x80 up from setting all the bits above it.
        for (std::size_t b = 0; b < 8; ++b) word |= std::uint64_t(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
        hash ^= word;
        hash *= 1099511628211ull;
    }
    // A text under 8 bytes passes only through this loop, so its word hash equals reference_hash
    // of the same bytes.
    for (; i < bytes.size(); ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// A file's hash: the same steps over the word hashes of its pieces of a
// mebibyte, as numbers.
std::uint64_t reference_file_hash(const std::string& bytes) {
    const std::size_t piece = std::size_t{1} << 20;
    std::uint64_t hash = 14695981039346656037ull;
    // An empty file has no pieces and keeps the start value. A file of exactly one mebibyte has
    // one piece and no empty second one.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // substr stops at the end of the text, so the last piece may be shorter. Even a file of a
        // single piece gets this further round over its word hash, which is why the two forms give
        // different marks for small files too.
        hash ^= reference_word_hash(bytes.substr(at, piece));
        hash *= 1099511628211ull;
    }
    return hash;
}

// Bytes that differ from piece to piece.
std::string patterned(std::size_t size, unsigned step) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * step + i / 4096);
    return bytes;
}

TEST(JournalFileMark, SizeAndHashOfTheBytes) {
    TempDir dir;
    const std::size_t mib = std::size_t{1} << 20;
    // The sizes cover no bytes, less than a word, a word with a rest, exactly one piece, one byte
    // more, and three pieces with a rest of 13 bytes.
    for (const std::string& bytes : {std::string(), std::string("a"), std::string("foobar"), std::string("0123456789abc"),
                                     patterned(100000, 7), patterned(mib, 7), patterned(mib + 1, 7),
                                     patterned(3 * mib + 13, 7)}) {
        put(dir.file("F"), bytes);
        FileMark mark{};
        ASSERT_TRUE(journal_file_mark(dos(dir.file("F")).c_str(), mark)) << bytes.size();
        // The parentheses around the braced value keep the preprocessor from taking its comma as
        // one between macro arguments.
        EXPECT_EQ(mark, (FileMark{static_cast<std::int64_t>(bytes.size()), reference_file_hash(bytes)})) << bytes.size();
        // The same variable is used again, so this call must overwrite both the size and the hash
        // of the other form.
        ASSERT_TRUE(journal_file_mark(dos(dir.file("F")).c_str(), mark, MarkForm::words)) << bytes.size();
        EXPECT_EQ(mark, (FileMark{static_cast<std::int64_t>(bytes.size()), reference_word_hash(bytes)})) << bytes.size();
    }
    FileMark mark{};
    EXPECT_FALSE(journal_file_mark(dos(dir.file("GONE")).c_str(), mark));
    // The call itself only says that it failed; the reason is left in dos_error.
    EXPECT_EQ(dos_error, dos_file_not_found);
}

TEST(JournalFileMark, SeveralAtOnceAreTheMarksOfEach) {
    TempDir dir;
    // Three pieces: two of 1048576 bytes and a last one of 202848.
    const std::string big = patterned(2300000, 13);
    put(dir.file("A"), big);
    put(dir.file("B"), "");
    put(dir.file("C"), "0123456789abc");
    // The missing file stands between the others, to show that results keep the places of their
    // names and that one failure does not stop the rest.
    const std::vector<std::string> names = {dos(dir.file("A")), dos(dir.file("GONE")), dos(dir.file("B")),
                                            dos(dir.file("C"))};
    std::vector<FileMark> marks;
    std::vector<bool> taken;
    journal_files_mark(names, marks, taken);
    ASSERT_EQ(marks.size(), names.size());
    // The mark at index 1 is not looked at, because its flag says none was taken.
    EXPECT_EQ(taken, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(marks[0], (FileMark{static_cast<std::int64_t>(big.size()), reference_file_hash(big)}));
    EXPECT_EQ(marks[2], (FileMark{0, reference_file_hash("")}));
    EXPECT_EQ(marks[3], (FileMark{13, reference_file_hash("0123456789abc")}));
}

TEST(JournalFileMark, MarksTakenOnHelperThreadsAreTheSame) {
    // Files shared out in spans of whole pieces among 1 to 16 threads, each
    // span read a mapped window or a mebibyte at a time: sizes about those
    // edges, and files of several pieces whose last is partial and not of
    // whole words.
    TempDir dir;
    std::vector<std::string> names;
    std::vector<std::string> contents;
    const std::size_t mib = std::size_t{1} << 20;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{5}, mib - 1, mib, mib + 3, 3 * mib + 11, 5 * mib, 9 * mib + 1}) {
        const std::string name = "F" + std::to_string(size);
        contents.push_back(patterned(size, 31));
        put(dir.file(name.c_str()), contents.back());
        names.push_back(dos(dir.file(name.c_str())));
    }
    // Has no counterpart in contents, so the loop over the marks below runs to contents.size() and
    // leaves this last name to the comparison of the flags.
    names.push_back(dos(dir.file("GONE")));
    std::vector<FileMark> marks;
    std::vector<bool> taken;
    journal_files_mark(names, marks, taken);
    EXPECT_EQ(taken.back(), false);
    // The last number asks for far more threads than 16, and the marks must still come out the
    // same.
    for (const std::size_t threads : {1, 2, 7, 16, 100}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<FileMark> early;
        std::vector<bool> early_taken;
        // Every job begun is handed to journal_marks_end, which delivers the marks and flags; the
        // job is not used after that.
        MarksJob* job = journal_marks_begin(names, threads);
        ASSERT_NE(job, nullptr);
        journal_marks_end(job, early, early_taken);
        EXPECT_EQ(early_taken, taken);
        ASSERT_EQ(early.size(), names.size());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            EXPECT_EQ(early[i], marks[i]) << contents[i].size();
            // Also held against the reference, since two runs of the journal code could agree on
            // the same wrong mark.
            EXPECT_EQ(early[i], (FileMark{static_cast<std::int64_t>(contents[i].size()), reference_file_hash(contents[i])}));
        }
    }
}

// ---- Where a rename stands ---------------------------------------------------------------

const std::string new_bytes = "the new index file";
const std::string old_bytes = "the old index file";   // the same size
// Must stay below new_bytes: objects at namespace scope in one source file are initialised in the
// order they are defined, and this one reads that string.
const FileMark new_mark = {static_cast<std::int64_t>(new_bytes.size()), reference_file_hash(new_bytes)};

// What happens to the directory after the journal was written.
enum class After {
    nothing,
    target_written,    // another program writes the target
    target_replaced,   // or puts another file of the same bytes under its name
    temp_linked,       // a link to a copy of the temporary file in its place
};

struct StateCase {
    const char* what;
    const char* temp;     // contents, or nullptr for no file
    const char* target;
    JournalState state;
    After after = After::nothing;
};

// Lays out the files of one rename in a directory of its own for each test. files() must run
// before happen(), as the mark it returns has to describe the target before the change.
class JournalStates : public ::testing::Test {
protected:
    // Ends in a backslash, as the names in the entries carry no path of their own.
    std::string directory() const { return dos(dir.path()) + "\\"; }

    // TVFIX.A-A and ADDRES1.K1 as the case has them; the mark of the target
    // as a journal written now records it.
    TargetMark files(const char* temp, const char* target, const std::string& suffix = "") {
        const std::string t = dir.file(("TVFIX.A-A" + suffix).c_str());
        const std::string k = dir.file(("ADDRES1.K1" + suffix).c_str());
        // Clears what the case before left. If the name is a symbolic link from temp_linked,
        // remove() takes away the link and not the file it points to, so the copy is removed
        // separately.
        std::remove(t.c_str());
        std::remove(k.c_str());
        std::remove((t + ".copy").c_str());
        if (temp != nullptr) put(t, temp);
        if (target != nullptr) put(k, target);
        DosFileIdentity identity;
        // Expected to succeed without a target as well: that there was no file is itself something
        // the mark records.
        EXPECT_TRUE(dos_file_identity(dos(k).c_str(), identity));
        return journal_target_mark(identity);
    }

    void happen(After after) {
        const std::string t = dir.file("TVFIX.A-A");
        const std::string k = dir.file("ADDRES1.K1");
        switch (after) {
            case After::nothing: break;
            // One byte more, so the size goes from 18 to 19 and no longer fits the mark.
            case After::target_written: put(k, old_bytes + "+"); break;
            case After::target_replaced:
                // The second file is made while the first still exists, so the two have different
                // inodes. After the rename, the bytes and size under the target's name are as
                // before, and the inode shows the exchange.
                put(k + ".other", old_bytes);
                ASSERT_EQ(std::rename((k + ".other").c_str(), k.c_str()), 0);
                break;
            case After::temp_linked:
                // Read through the link, the contents would still fit the entry's hash; the entry
                // must be refused because the name is no longer the file itself.
                ASSERT_EQ(std::rename(t.c_str(), (t + ".copy").c_str()), 0);
                ASSERT_EQ(symlink((t + ".copy").c_str(), t.c_str()), 0);
                break;
        }
    }

    TempDir dir;
};

TEST_F(JournalStates, PendingDoneOrMissing) {
    // Missing stands for whatever is neither pending nor done, not just for absent files. Pending
    // needs the temporary file with the new contents and the target as recorded; done needs the
    // temporary file gone and the new contents under the target's name.
    const StateCase cases[] = {
        {"not renamed yet", new_bytes.c_str(), old_bytes.c_str(), JournalState::pending},
        {"not renamed, the old file gone", new_bytes.c_str(), nullptr, JournalState::pending},
        {"renamed", nullptr, new_bytes.c_str(), JournalState::done},
        {"the temporary file changed", old_bytes.c_str(), old_bytes.c_str(), JournalState::missing},
        {"the temporary file cut", "the new", old_bytes.c_str(), JournalState::missing},
        {"the temporary file gone, the old file of its size there", nullptr, old_bytes.c_str(),
         JournalState::missing},
        {"both gone", nullptr, nullptr, JournalState::missing},
        {"not renamed, the old file written since", new_bytes.c_str(), old_bytes.c_str(), JournalState::missing,
         After::target_written},
        {"not renamed, another file put in the old one's place", new_bytes.c_str(), old_bytes.c_str(),
         JournalState::missing, After::target_replaced},
        {"not renamed, a link in the temporary file's place", new_bytes.c_str(), old_bytes.c_str(),
         JournalState::missing, After::temp_linked},
    };
    for (const StateCase& c : cases) {
        const JournalEntry entry{"TVFIX.A-A", "ADDRES1.K1", new_mark, files(c.temp, c.target)};
        happen(c.after);
        EXPECT_EQ(journal_entry_state(directory(), entry), c.state) << c.what;
    }
    // With the temporary file gone and the new bytes in the target, this would be done; the
    // directory made next is the only thing against it. files() also clears the link of the last
    // case, so that mkdir finds the name free.
    const JournalEntry entry{"TVFIX.A-A", "ADDRES1.K1", new_mark, files(nullptr, new_bytes.c_str())};
    ASSERT_EQ(mkdir(dir.file("TVFIX.A-A").c_str(), 0700), 0);
    EXPECT_EQ(journal_entry_state(directory(), entry), JournalState::missing) << "a directory in its place";
}

TEST_F(JournalStates, AnEntryOfVersionTwoIsCheckedByItsFilesHashInOneRun) {
    const FileMark word_mark = {static_cast<std::int64_t>(new_bytes.size()), reference_word_hash(new_bytes)};
    JournalEntry entry{"TVFIX.A-A", "ADDRES1.K1", word_mark, files(new_bytes.c_str(), old_bytes.c_str()),
                       MarkForm::words};
    EXPECT_EQ(journal_entry_state(directory(), entry), JournalState::pending);
    // Only the form changes, not the mark or the files, so the state turns on the hash being taken
    // again in the form the entry names.
    entry.form = MarkForm::pieces;
    EXPECT_EQ(journal_entry_state(directory(), entry), JournalState::missing) << "the mark taken the other way";
    // The whole entry is set anew, because files() writes the target again and the earlier mark no
    // longer describes it.
    entry = {"TVFIX.A-A", "ADDRES1.K1", word_mark, files(nullptr, new_bytes.c_str()), MarkForm::words};
    EXPECT_EQ(journal_entry_state(directory(), entry), JournalState::done);
}

TEST_F(JournalStates, OnlyDoneRenamesBeforePendingOnesCanBeCompleted) {
    struct Case {
        const char* what;
        std::vector<JournalState> states;
        bool completable;
        // Indexes into states. An empty list goes with both all made and not completable, so only
        // the returned flag tells these apart.
        std::vector<int> pending;   // the entries given back
    };
    const Case cases[] = {
        {"none made", {JournalState::pending, JournalState::pending}, true, {0, 1}},
        {"the first made", {JournalState::done, JournalState::pending}, true, {1}},
        {"all made", {JournalState::done, JournalState::done}, true, {}},
        {"a later one made before an earlier", {JournalState::pending, JournalState::done}, false, {}},
        {"one missing after one made", {JournalState::done, JournalState::missing}, false, {}},
        {"one missing before one pending", {JournalState::missing, JournalState::pending}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalEntries entries;
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            // Gives each entry its own pair of files, such as TVFIX.A-A0 and TVFIX.A-A1, so laying
            // out the second does not remove the first.
            const std::string suffix = std::to_string(i);
            TargetMark replaced{};
            switch (c.states[i]) {
                case JournalState::pending: replaced = files(new_bytes.c_str(), old_bytes.c_str(), suffix); break;
                case JournalState::done: replaced = files(nullptr, new_bytes.c_str(), suffix); break;
                case JournalState::missing: replaced = files(nullptr, old_bytes.c_str(), suffix); break;
            }
            entries.push_back({"TVFIX.A-A" + suffix, "ADDRES1.K1" + suffix, new_mark, replaced});
            // Makes sure that each layout has the state the case names, so a failure further down
            // concerns the order of the states and not the files.
            ASSERT_EQ(journal_entry_state(directory(), entries.back()), c.states[i]);
        }
        JournalEntries pending = {{"stale", "entry", {1, 2}, {3, 4, 5, 6}}};
        EXPECT_EQ(journal_pending(directory(), entries, pending), c.completable);
        JournalEntries expected;
        // The entries left to do are expected in their journal order and otherwise unchanged.
        for (const int i : c.pending) expected.push_back(entries[static_cast<std::size_t>(i)]);
        EXPECT_EQ(pending, c.completable ? expected : JournalEntries{});
    }
}

}  // namespace
