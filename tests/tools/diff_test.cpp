/*
 * Compares pairs of address databases and checks the result, the listed lines and the summary.
 * Databases are mostly built as RawData in memory, changed by hand, written to two temporary
 * directories and then read back by diff_databases. The usual pair is the sample as OLD and
 * purge_expected's model of its purged copy as NEW, which holds the same texts under other record
 * numbers. The last test runs the built program on a copy and holds the model, the diff and
 * check's preview against the files it leaves.
 */
#include "addrdb/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "addrdb/check.h"
#include "app/catalogue.h"
#include "support/db_fixture.h"
#include "support/program_run.h"

namespace {

using namespace db_fixture;
using addrdb::DiffReport;
using addrdb::DiffResult;

// Clears the whole field first, so nothing of a longer old text stays behind the new one. At most
// size - 1 bytes are copied, which keeps a zero at the end; longer text is cut without notice.
// size must be at least 1 and the field must lie inside the record.
void field_set(Record& r, int offset, int size, const std::string& text) {
    std::fill_n(r.begin() + offset, size, std::uint8_t(0));
    std::memcpy(r.data() + offset, text.data(), std::min(text.size(), std::size_t(size - 1)));
}

// Stops at the first zero byte, so LAST must be terminated within the record.
std::string last_of(const Record& r) {
    return std::string(reinterpret_cast<const char*>(r.data() + address_last_offset));
}

// The number of the live record whose LAST is `last`.
std::int32_t number_of(const RawData& d, const std::string& last) {
    // Record numbers start at 1, so records[11] is record 12. Where several live records share the
    // name, the first is found.
    for (std::size_t i = 0; i < d.records.size(); ++i) {
        // The header is tested before the name because a removed record may still hold its old
        // LAST, and a memo record holds other data at that offset.
        if (addrdb::le32_get(d.records[i].data()) == record_header_live && last_of(d.records[i]) == last) {
            return std::int32_t(i + 1);
        }
    }
    ADD_FAILURE() << "no record " << last;
    // 0 is no record's number. The failure is noted, but the test goes on.
    return 0;
}

// Gives a reference into d, so a write through it changes the database image itself. The name must
// belong to a live record.
Record& record_of(RawData& d, const std::string& last) { return d.records[std::size_t(number_of(d, last) - 1)]; }

// Two directories that live as long as the object, so a test can look at the files again after
// diff has returned. Each call of diff writes both databases anew, which lets one object serve
// several comparisons.
struct TwoDbs {
    TempDir old_dir, new_dir;
    DiffReport diff(const RawData& old, const RawData& neu) {
        db_write_raw(old_dir.path(), old);
        db_write_raw(new_dir.path(), neu);
        return addrdb::diff_databases(old_dir.path(), new_dir.path());
    }
};

std::string same_summary(int live, int more) {
    return "same: all " + std::to_string(live) + " live records of OLD are in NEW unchanged, " + std::to_string(more) +
           " more in NEW";
}

// Checks the result, the lines and the summary together. The text after << is evaluated only when
// the check fails, so front() is not called on an empty list.
void expect_same(const DiffReport& rep, int live, int more) {
    EXPECT_EQ(rep.result, DiffResult::same);
    EXPECT_TRUE(rep.lines.empty()) << rep.lines.front();
    EXPECT_EQ(rep.summary, same_summary(live, more));
}

TEST(DiffTest, APurgedCopyHoldsEveryRecord) {
    TwoDbs dbs;
    const RawData old = sample_data();
    const RawData purged = purge_expected(old);
    // 40 live records and the 3 memo records that belong to them.
    ASSERT_EQ(purged.records.size(), 43u);
    // Makes sure that the purge moved something; with equal images the comparison would prove
    // nothing.
    ASSERT_NE(data_image(purged), data_image(old));
    expect_same(dbs.diff(old, purged), 40, 0);
    // The other way round as well, since OLD and NEW are not treated alike: only OLD's records can
    // be missing.
    expect_same(dbs.diff(purged, old), 40, 0);
}

TEST(DiffTest, AGeneratedDatabaseAndItsPurge) {
    // The first database has a quarter of its records deleted; the second has none deleted but a
    // memo on each record, so its purge has only the order to change.
    for (const addrdb::GenOptions& o : {addrdb::GenOptions{400, 11, 25, 40}, addrdb::GenOptions{300, 12, 0, 100}}) {
        TempDir old_dir, new_dir;
        std::string error;
        ASSERT_TRUE(db_generate(old_dir.path(), o, error)) << error;
        const RawData old = data_load(old_dir.path());
        const RawData purged = purge_expected(old);
        db_write_raw(new_dir.path(), purged);
        const DiffReport rep = addrdb::diff_databases(old_dir.path(), new_dir.path());
        std::int64_t live = 0;
        // Each comparison adds 1 or 0, which counts the live records.
        for (const Record& r : old.records) live += addrdb::le32_get(r.data()) == record_header_live;
        expect_same(rep, int(live), 0);
        // With deleted records the purged copy must be strictly smaller. With none, the added 1
        // turns "less than" into "at most", as the size may stay the same.
        EXPECT_LT(purged.records.size(), old.records.size() + (o.deleted_pct == 0 ? 1 : 0));
    }
}

// Changes by hand to the purged sample; the sample's record 3 (Baker, Carl)
// has the chain 41 -> 42, record 7 (Young, Gus) the chain 43.
TEST(DiffTest, RecordsMissingOrChangedAreListed) {
    struct Case {
        const char* name;
        // Applied to the purged copy, which becomes NEW; OLD stays the plain sample.
        std::function<void(RawData&)> change;
        std::vector<std::string> lines;   // "@" stands for the NEW number of the record named after it
        std::string summary;
    };
    const std::string one_missing = "differs: 1 missing, 0 changed of 40 live records of OLD, ";
    // A changed record is paired with its NEW counterpart, so that one does not count as more in
    // NEW.
    const std::string one_changed = "differs: 0 missing, 1 changed of 40 live records of OLD, 0 more in NEW";
    // Pairing goes by name: a new zip makes a record changed, while a new surname makes it missing
    // and adds one to NEW. Overwriting the header with chain_end takes a record out of the live
    // ones, which is how the cases remove records.
    const Case cases[] = {
        {"record removed", [](RawData& d) { addrdb::le32_put(record_of(d, "Hughes").data(), addrdb::chain_end); },
         {"record 12 (LAST \"Hughes\", FIRST \"Lena\") is missing"}, one_missing + "0 more in NEW"},
        {"zip altered", [](RawData& d) { field_set(record_of(d, "Hughes"), address_zip_offset, address_zip_size, "99999"); },
         {"record 12 (LAST \"Hughes\", FIRST \"Lena\") is changed in new record @Hughes: ZIP"}, one_changed},
        {"two fields altered",
         [](RawData& d) {
             field_set(record_of(d, "Clark"), address_add1_offset, address_add1_size, "1 Other Road");
             field_set(record_of(d, "Clark"), address_state_offset, address_state_size, "NJ");
         },
         {"record 8 (LAST \"Clark\", FIRST \"Hilda\") is changed in new record @Clark: ADD1, STATE"}, one_changed},
        {"memo text altered",
         [](RawData& d) {
             // Follows Baker's COMMENTS to the first memo record and that one's link to the
             // second.
             const auto second = addrdb::le32_get(d.records[std::size_t(addrdb::le32_get(
                 record_of(d, "Baker").data() + address_comments_offset)) - 1].data() + address_memo_link_offset);
             // Flips one bit in the second memo record, so the change is seen only if the chain is
             // walked past its first link.
             d.records[std::size_t(second - 1)][10] ^= 0x20;
         },
         {"record 3 (LAST \"Baker\", FIRST \"Carl\") is changed in new record @Baker: COMMENTS"}, one_changed},
        {"memo chain cut",
         [](RawData& d) {
             const auto first = addrdb::le32_get(record_of(d, "Baker").data() + address_comments_offset);
             // A link of 0 ends the chain, so the text keeps its first part and loses the rest.
             addrdb::le32_put(d.records[std::size_t(first - 1)].data() + address_memo_link_offset, 0);
         },
         {"record 3 (LAST \"Baker\", FIRST \"Carl\") is changed in new record @Baker: COMMENTS"}, one_changed},
        {"memo dropped", [](RawData& d) { addrdb::le32_put(record_of(d, "Young").data() + address_comments_offset, 0); },
         {"record 7 (LAST \"Young\", FIRST \"Gus\") is changed in new record @Young: COMMENTS"}, one_changed},
        {"surname altered",
         [](RawData& d) { field_set(record_of(d, "Hughes"), address_last_offset, address_last_size, "Hughez"); },
         {"record 12 (LAST \"Hughes\", FIRST \"Lena\") is missing"}, one_missing + "1 more in NEW"},
        {"two records lost, odd bytes shown",
         [](RawData& d) {
             // Kent is removed first but listed last: the lines follow OLD's record numbers, 5
             // before 40.
             addrdb::le32_put(record_of(d, "Kent").data(), addrdb::chain_end);
             addrdb::le32_put(record_of(d, "O'Hara").data(), addrdb::chain_end);
         },
         {"record 5 (LAST \"O'Hara\", FIRST \"Emil\") is missing", "record 40 (LAST \"Kent\", FIRST \"Ned\") is missing"},
         "differs: 2 missing, 0 changed of 40 live records of OLD, 0 more in NEW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDbs dbs;
        RawData neu = purge_expected(sample_data());
        c.change(neu);
        const DiffReport rep = dbs.diff(sample_data(), neu);
        std::vector<std::string> want = c.lines;
        // Fills in the NEW number. In "new record @Hughes: ZIP" the name runs from after the @ to
        // the next colon, and "@Hughes" is replaced by the number found in neu. The numbers cannot
        // be copied from OLD, because the purge renumbers the records.
        for (std::string& line : want) {
            const std::size_t at = line.find('@');
            if (at == std::string::npos) continue;
            const std::size_t end = line.find(':', at);
            line.replace(at, end - at, std::to_string(number_of(neu, line.substr(at + 1, end - at - 1))));
        }
        EXPECT_EQ(rep.lines, want);
        EXPECT_EQ(rep.summary, c.summary);
        EXPECT_EQ(rep.result, DiffResult::differs);

        // The same through the command: the lines, the summary, status 1.
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        // Both directories still hold what dbs.diff wrote, so the command compares the same pair.
        EXPECT_EQ(addrdb::diff_command(dbs.old_dir.path(), dbs.new_dir.path(), out), 1);
        std::rewind(out);
        std::string text;
        for (int ch; (ch = std::fgetc(out)) != EOF;) text += char(ch);
        std::fclose(out);
        std::string joined;
        for (const std::string& l : want) joined += l + "\n";
        EXPECT_EQ(text, joined + c.summary + "\n");
    }
}

TEST(DiffTest, NumbersAndWhatNoTextHoldsAreNotCompared) {
    struct Case {
        const char* name;
        std::function<void(RawData&)> change;
        // How many NEW records are left once each OLD record has found its equal.
        int more;
    };
    // Text counts only up to its first zero byte, so the bytes set behind it must not show as a
    // change. A record found only in NEW raises the count but still leaves the result "same".
    const Case cases[] = {
        {"a record added", [](RawData& d) { d.add(record_person(person_named("New", "Person"))); }, 1},
        {"bytes after a text's end",
         [](RawData& d) { record_of(d, "Reed")[address_zip_offset + address_zip_size - 1] = 'Q'; }, 0},
        {"bytes after a memo text's end",
         [](RawData& d) {
             const auto first = addrdb::le32_get(record_of(d, "Young").data() + address_comments_offset);
             // Young's memo text ends before this byte.
             d.records[std::size_t(first - 1)][150] = 'Q';
         },
         0},
        {"records in another order, memo records last and reversed",
         [](RawData& d) {
             RawData moved;
             // Maps old record numbers to new ones, hence one entry more than there are records.
             // Entry 0 stays 0, so "no memo" and "end of chain" come through the renumbering
             // unchanged.
             std::vector<std::int32_t> memo_new(d.records.size() + 1, 0);
             std::vector<std::int32_t> memo_old;
             for (std::size_t i = d.records.size(); i-- > 0;) {
                 // A purged copy holds no deleted records, so whatever is not live is a memo
                 // record.
                 if (addrdb::le32_get(d.records[i].data()) == record_header_live) moved.add(d.records[i]);
                 else memo_old.push_back(std::int32_t(i + 1));
             }
             // Must be taken before the memo records are added. With 40 owners the first entry of
             // memo_old, the highest old memo number, becomes record 41.
             const auto owners = std::int32_t(moved.records.size());
             for (std::size_t j = 0; j < memo_old.size(); ++j) memo_new[std::size_t(memo_old[j])] = owners + std::int32_t(j) + 1;
             for (std::int32_t m : memo_old) moved.add(d.records[std::size_t(m - 1)]);
             // Copying left the old numbers in place, so each one is translated: an owner keeps
             // its link in COMMENTS, a memo record in its own link field. Without this the chains
             // would lead to the wrong texts.
             for (Record& r : moved.records) {
                 const std::size_t at = addrdb::le32_get(r.data()) == record_header_live ? address_comments_offset
                                                                                         : address_memo_link_offset;
                 addrdb::le32_put(r.data() + at, memo_new[std::size_t(addrdb::le32_get(r.data() + at))]);
             }
             d = moved;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDbs dbs;
        RawData neu = purge_expected(sample_data());
        c.change(neu);
        expect_same(dbs.diff(sample_data(), neu), 40, c.more);
    }
}

TEST(DiffTest, EqualRecordsCountAsAMultiset) {
    const Record a = record_person(person_named("Ames", "Al"));
    const Record b = record_person(person_named("Birch", "Bo"));
    RawData aab, ab, aabb;
    for (const Record& r : {a, a, b}) aab.add(r);
    for (const Record& r : {a, b}) ab.add(r);
    for (const Record& r : {b, a, b, a}) aabb.add(r);
    TwoDbs dbs;
    // Each NEW record can be used once. Record 1 takes the only Ames, so record 2 is the one
    // reported.
    DiffReport rep = dbs.diff(aab, ab);
    EXPECT_EQ(rep.lines, std::vector<std::string>{"record 2 (LAST \"Ames\", FIRST \"Al\") is missing"});
    EXPECT_EQ(rep.summary, "differs: 1 missing, 0 changed of 3 live records of OLD, 0 more in NEW");
    expect_same(dbs.diff(ab, aab), 2, 1);
    // NEW has the order b, a, b, a: all three OLD records find an equal whatever their place, and
    // one Birch is left over.
    expect_same(dbs.diff(aab, aabb), 3, 1);

    // Two OLD records of one name, both changed: each takes the first NEW
    // record of that name left over, in record order.
    auto twin = [](const char* zip, const char* phone) {
        Record r = record_person(person_named("Twin", "T"));
        field_set(r, address_zip_offset, address_zip_size, zip);
        field_set(r, address_hphone_offset, address_hphone_size, phone);
        return r;
    };
    RawData twins_old, twins_new;
    // No OLD record has an exact equal here. Record 1 (zip 111) takes NEW record 1, whose zip is
    // empty, so ZIP differs; record 2 then takes NEW record 2, where the zip agrees and only
    // HPHONE differs. NEW record 3 is the one more, although its zip matches OLD record 1.
    twins_old.add(twin("111", ""));
    twins_old.add(twin("222", ""));
    twins_new.add(twin("", ""));
    twins_new.add(twin("222", "222"));
    twins_new.add(twin("111", "111"));
    rep = dbs.diff(twins_old, twins_new);
    EXPECT_EQ(rep.lines, (std::vector<std::string>{
                             "record 1 (LAST \"Twin\", FIRST \"T\") is changed in new record 1: ZIP",
                             "record 2 (LAST \"Twin\", FIRST \"T\") is changed in new record 2: HPHONE",
                         }));
    EXPECT_EQ(rep.summary, "differs: 0 missing, 2 changed of 2 live records of OLD, 1 more in NEW");
}

TEST(DiffTest, MissingOrUnreadableDataFiles) {
    struct Case {
        const char* name;
        // Runs after both databases have been written, since it removes, replaces or shortens
        // files that must exist.
        std::function<void(TwoDbs&)> damage;
        std::vector<std::string> lines;
        std::string summary;
    };
    const std::string one = "unreadable: 1 data file missing or unreadable";
    const Case cases[] = {
        {"old missing", [](TwoDbs& d) { std::filesystem::remove(d.old_dir.file("ADDRES1.DAT")); },
         {"OLD ADDRES1.DAT: missing"}, one},
        {"new directory missing", [](TwoDbs& d) { std::filesystem::remove_all(d.new_dir.path()); },
         {"NEW ADDRES1.DAT: missing"}, one},
        {"both missing",
         [](TwoDbs& d) {
             // Both directories are examined even if the first fails, so two lines are expected,
             // OLD before NEW.
             std::filesystem::remove(d.old_dir.file("ADDRES1.DAT"));
             std::filesystem::remove(d.new_dir.file("ADDRES1.DAT"));
         },
         {"OLD ADDRES1.DAT: missing", "NEW ADDRES1.DAT: missing"}, "unreadable: 2 data files missing or unreadable"},
        {"a directory in its place",
         [](TwoDbs& d) {
             // The name exists but cannot be read as a file, so the system's own error text is
             // expected instead of "missing".
             std::filesystem::remove(d.new_dir.file("ADDRES1.DAT"));
             std::filesystem::create_directory(d.new_dir.file("ADDRES1.DAT"));
         },
         {"NEW ADDRES1.DAT: cannot be read (Is a directory)"}, one},
        {"shorter than one record", [](TwoDbs& d) { file_resize(d.old_dir.file("ADDRES1.DAT"), 100); },
         {"OLD ADDRES1.DAT: shorter than one record (100 bytes, record size 160)"}, one},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDbs dbs;
        db_write_raw(dbs.old_dir.path(), sample_data());
        db_write_raw(dbs.new_dir.path(), sample_data());
        c.damage(dbs);
        // Calls diff_databases directly, because TwoDbs::diff would write the files again and undo
        // the damage.
        const DiffReport rep = addrdb::diff_databases(dbs.old_dir.path(), dbs.new_dir.path());
        EXPECT_EQ(rep.result, DiffResult::unreadable);
        EXPECT_EQ(rep.lines, c.lines);
        EXPECT_EQ(rep.summary, c.summary);
    }
    // Missing index files do not matter: only the records are compared.
    TwoDbs dbs;
    db_write_raw(dbs.old_dir.path(), sample_data());
    db_write_raw(dbs.new_dir.path(), sample_data());
    std::filesystem::remove(dbs.new_dir.file("ADDRES1.K1"));
    // The data file must also be found under its name in small letters.
    std::filesystem::rename(dbs.new_dir.file("ADDRES1.DAT"), dbs.new_dir.file("addres1.dat"));
    expect_same(addrdb::diff_databases(dbs.old_dir.path(), dbs.new_dir.path()), 40, 0);
}

TEST(DiffTest, DamagedMemoChainsAreWalkedAsThePurgeWalksThem) {
    // A loop 41 -> 42 -> 41 and record 7 sharing it: the purge copies the
    // loop once round for each owner.
    RawData old = sample_data();
    // Index 41 is record 42, whose link now leads back to 41.
    addrdb::le32_put(old.records[41].data() + address_memo_link_offset, 41);
    // Index 6 is record 7. It enters the loop at 42 and so reads 42, 41, while record 3 reads 41,
    // 42: the same two pieces in another order.
    addrdb::le32_put(old.records[6].data() + address_comments_offset, 42);
    TwoDbs dbs;
    const RawData purged = purge_expected(old);
    expect_same(dbs.diff(old, purged), 40, 0);
    RawData cut = purged;
    // Cutting Young's memo must show as a change. This proves that a looping chain is really read,
    // not taken as empty on both sides.
    addrdb::le32_put(record_of(cut, "Young").data() + address_comments_offset, 0);
    EXPECT_EQ(dbs.diff(old, cut).lines,
              std::vector<std::string>{"record 7 (LAST \"Young\", FIRST \"Gus\") is changed in new record " +
                                       std::to_string(number_of(cut, "Young")) + ": COMMENTS"});
}

// Alike records by the hundred thousand: pairing them one against all the
// others would take some 10^10 steps.
TEST(DiffTest, AlikeRecordsArePairedInLinearTime) {
    constexpr int n = 100000;
    RawData old, same, changed;
    Record r = record_person(person_named("Same", "Name"));
    for (int i = 0; i < n; ++i) old.add(r);
    // Copied before the zip is altered, so same stays equal to old while changed differs from it
    // in each record.
    same = old;
    field_set(r, address_zip_offset, address_zip_size, "00000");
    for (int i = 0; i < n; ++i) changed.add(r);
    TempDir a, b, c;
    // Only the data file is written, as the comparison needs no index files.
    file_write(a.file("ADDRES1.DAT"), data_image(old));
    file_write(b.file("ADDRES1.DAT"), data_image(same));
    file_write(c.file("ADDRES1.DAT"), data_image(changed));
    // The clock starts after the files have been built and covers both cases: records that all
    // have an equal, and records that can be paired only by name.
    const auto t0 = std::chrono::steady_clock::now();
    const DiffReport rep_same = addrdb::diff_databases(a.path(), b.path());
    const DiffReport rep_changed = addrdb::diff_databases(a.path(), c.path());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(rep_same.summary, same_summary(n, 0));
    EXPECT_EQ(rep_changed.changed, n);
    ASSERT_EQ(rep_changed.lines.size(), std::size_t(n));
    // The last OLD record gets the last NEW one, so alike records are handed out in record order.
    EXPECT_EQ(rep_changed.lines[n - 1], "record 100000 (LAST \"Same\", FIRST \"Name\") is changed in new record 100000: ZIP");
}

// A real purge by the fix run, when the program has been built: nothing is
// lost, and check's preview said beforehand what the new files hold.
TEST(DiffTest, TheFixRunsPurgeLosesNothing) {
    const std::string addrfix = build_program("addrfix");
    if (!file_exists(addrfix)) GTEST_SKIP() << addrfix << " is not built";
    // The first entry changes nothing, so each database is also purged undamaged.
    const std::function<void(const std::string&)> damages[] = {
        [](const std::string&) {},
        [](const std::string& dat) {
            // Record 3's chain loops back on itself; record 7 shares it.
            file_put_i32(dat, 42 * address_record_size + address_memo_link_offset, 41);
            // In the file a header slot comes before record 1, so record 7 starts at 7 * 160 =
            // 1120 bytes. In RawData the same record has index 6.
            file_put_i32(dat, 7 * address_record_size + address_comments_offset, 42);
        },
    };
    // Round 0 uses the sample and round 1 a generated database; each goes through both damages, in
    // fresh directories.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t d = 0; d < std::size(damages); ++d) {
            SCOPED_TRACE("round " + std::to_string(round) + ", damage " + std::to_string(d));
            TempDir old_dir, new_dir;
            std::string error;
            if (round == 0) db_write_raw(old_dir.path(), sample_data(), 1);
            else ASSERT_TRUE(db_generate(old_dir.path(), addrdb::GenOptions{500, 21, 30, 40}, error)) << error;
            // Must come before the copying, so that the program purges the same damage that OLD
            // keeps for the comparison.
            damages[d](old_dir.file("ADDRES1.DAT"));
            for (const char* f : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"}) {
                std::filesystem::copy_file(old_dir.file(f), new_dir.file(f));
            }
            // Taken from the untouched directory before the program runs; its preview is a
            // forecast to be held against the real outcome.
            const addrdb::CheckReport before = addrdb::check_database(old_dir.path());
            ProgramRun run;
            run.program = addrfix;
            run.args = {new_dir.path()};
            run.input = "\x1b[21~";
            // The program gets the copy both as argument and as working directory, so the original
            // stays as the reference.
            run.directory = new_dir.path();
            const ProgramResult res = program_run(run);
            // A run that was stopped early may leave half-written files, so nothing is read from
            // them in that case.
            ASSERT_FALSE(res.timed_out);
            const DiffReport rep = addrdb::diff_databases(old_dir.path(), new_dir.path());
            EXPECT_EQ(rep.result, DiffResult::same) << (rep.lines.empty() ? rep.summary : rep.lines.front());
            EXPECT_EQ(rep.more_in_new, 0);
            const addrdb::CheckReport after = addrdb::check_database(new_dir.path());
            EXPECT_EQ(after.result, addrdb::CheckResult::healthy) << (after.problems.empty() ? "" : after.problems.front());
            // at() throws if there is no preview, where an index would read past the end.
            const addrdb::PurgePreview& pv = before.previews.at(0);
            // The forecast must match the real files: the size in bytes, the records copied and
            // the memo records copied. Nothing freed may remain after a purge.
            EXPECT_EQ(pv.bytes_after, std::int64_t(file_read(new_dir.file("ADDRES1.DAT")).size()));
            EXPECT_EQ(pv.copied, after.live);
            EXPECT_EQ(pv.memo_copied, after.memo);
            EXPECT_EQ(after.freed, 0);
            // The model must give the program's data file byte for byte. This is what entitles the
            // tests above to use purge_expected in place of a real purge.
            EXPECT_EQ(data_image(purge_expected(data_load(old_dir.path()))), file_read(new_dir.file("ADDRES1.DAT")));
        }
    }
}

}  // namespace
