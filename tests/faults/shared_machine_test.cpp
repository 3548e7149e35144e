// addrfix on a machine it shares with other users and with the application:
// a second run of the same directory, the application writing the data file
// during a run, links and second names planted at the program's own names,
// and files owned by another user with modes of their own. Every case ends
// with the database checked and compared with what it held before.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos_file.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"

namespace {

namespace fs = std::filesystem;
using db_fixture::TempDir;
using fault_run::ScopedEnv;

const std::string f10 = "\x1b[21~";
const std::string in_use_text = "ADDRES1.DAT is in use by another program";
const std::string changed_text = "ADDRES1.DAT was changed by another program during the run - old files kept";
const std::string abort_choice_text = "Press F10 to Continue or ESC to Abort";
constexpr std::int64_t records = 400;

// A copy of a directory's database files, made while it lives.
struct Copy {
    TempDir dir;
    explicit Copy(const std::string& from) { fault_run::db_bytes_write(dir.path(), fault_run::db_bytes(from)); }
};

void expect_whole(const std::string& dir, const std::string& before) {
    EXPECT_EQ(fault_run::check_problems(dir), "");
    EXPECT_EQ(fault_run::diff_lines(before, dir), "");
    EXPECT_EQ(fault_run::stray_files(dir), std::vector<std::string>{});
}

// A run of `keys` and a key during it, held in its abort window while
// `meanwhile` runs, then let go with F10.
ProgramResult run_paused(const std::string& dir, const std::string& cwd, const std::string& keys,
                         const std::function<void()>& meanwhile) {
    ProgramRun run;
    run.program = build_program("addrfix");
    run.args = {dir};
    run.input = keys + "x";
    run.directory = cwd;
    run.seconds = fault_run::run_bound_seconds;
    run.signal_when = abort_choice_text;
    run.on_seen = meanwhile;
    run.input_after_signal = f10;
    return program_run(run);
}

// The data file as the application adds a live record to it: one more
// record at its end, a person no one else has.
void record_append(const std::string& dir) {
    const std::string path = dir + "/ADDRES1.DAT";
    std::vector<std::uint8_t> bytes = db_fixture::file_read(path);
    const db_fixture::Record added = db_fixture::record_person(db_fixture::person_named("NEWCOMER", "Added"));
    bytes.insert(bytes.end(), added.begin(), added.end());
    db_fixture::file_write(path, bytes);
}

// A second run while the first waits in its abort window is refused at once
// and touches nothing, whichever way it reaches the directory; the first
// then completes.
TEST(SharedMachine, ASecondRunOfTheSameDirectoryIsRefused) {
    struct Case {
        const char* what;
        bool first_purges;
        bool second_purges;
        bool through_link;
    };
    const Case cases[] = {
        {"a rebuild beside a purge", true, false, false},
        {"a purge beside a purge", true, true, false},
        {"a purge beside a rebuild", false, true, false},
        {"a rebuild through a link to the directory", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, cwd, links;
        ASSERT_EQ(fault_run::db_generate_mixed(dir.path(), records, 7), "");
        const Copy before(dir.path());
        const std::string alias = links.file("DATA");
        ASSERT_EQ(::symlink(dir.path().c_str(), alias.c_str()), 0);
        ProgramResult second;
        std::string touched;
        std::vector<std::string> names_then;
        const ProgramResult first = run_paused(dir.path(), cwd.path(), fault_run::run_keys(c.first_purges), [&] {
            const fault_run::DbBytes then = fault_run::db_bytes(dir.path());
            names_then = dir_list(dir.path());
            second = fault_run::addrfix_run(c.through_link ? alias : dir.path(), cwd.path(),
                                            fault_run::run_keys(c.second_purges));
            touched = fault_run::db_difference(then, fault_run::db_bytes(dir.path()));
            if (dir_list(dir.path()) != names_then) touched += "the names changed";
        });
        ASSERT_FALSE(first.timed_out);
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.out.find(in_use_text), std::string::npos) << fault_run::output_tail(second.out);
        EXPECT_EQ(second.out.find("Processed"), std::string::npos) << "the second run never started";
        EXPECT_EQ(touched, "") << "the second run touched nothing";
        EXPECT_EQ(first.status, 0) << fault_run::output_tail(first.out);
        expect_whole(dir.path(), before.dir.path());
    }
}

// The application adds a record to the data file while a run is busy: the
// run keeps the old files (with the record), removes its own and says why;
// the next run then takes the record along.
TEST(SharedMachine, ARecordAddedDuringARunIsNeverLost) {
    for (const bool purge : {true, false}) {
        SCOPED_TRACE(purge ? "purging" : "rebuilding the indexes");
        TempDir dir, cwd, after_append;
        ASSERT_EQ(fault_run::db_generate_mixed(dir.path(), records, 11), "");
        fault_run::DbBytes appended;
        const ProgramResult r = run_paused(dir.path(), cwd.path(), fault_run::run_keys(purge), [&] {
            record_append(dir.path());
            appended = fault_run::db_bytes(dir.path());
            fault_run::db_bytes_write(after_append.path(), appended);
        });
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << fault_run::output_tail(r.out);
        EXPECT_NE(r.out.find(changed_text), std::string::npos) << fault_run::output_tail(r.out);
        EXPECT_EQ(fault_run::db_difference(appended, fault_run::db_bytes(dir.path())), "")
            << "the old files are kept as the application left them";
        EXPECT_EQ(fault_run::stray_files(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(fault_run::diff_lines(after_append.path(), dir.path()), "");

        const ProgramResult again = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
        EXPECT_EQ(again.status, 0) << fault_run::output_tail(again.out);
        expect_whole(dir.path(), after_append.path());
    }
}

// Whatever stands at one of the program's own names is removed as a name:
// a link is never written through, a second name of the data file never
// cuts it short, and the new files are plain files, not the links.
TEST(SharedMachine, NoLinkAtTheProgramsNamesIsFollowed) {
    struct Case {
        const char* what;
        const char* name;   // in the data directory, or the report in the current one
        bool hard_link_of_data;
        bool with_fatal_error;
    };
    const Case cases[] = {
        {"a link at the first index's temporary name", "TVFIX.A-A", false, false},
        {"a link at the second index's temporary name", "TVFIX.A-B", false, false},
        {"a link at the data file's temporary name", "TVFIX.A-_", false, false},
        {"a link at the journal's name", "TVFIX.A-J", false, false},
        {"the data file's second name at its temporary name", "TVFIX.A-_", true, false},
        {"a link at the report's name when an error is reported", "TVIOERR.OR", false, true},
    };
    for (const Case& c : cases) {
        for (const bool purge : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (purge ? ", purging" : ", rebuilding"));
            TempDir dir, cwd, elsewhere;
            ASSERT_EQ(fault_run::db_generate_mixed(dir.path(), records, 13), "");
            const Copy before(dir.path());
            const std::string victim = elsewhere.file("VICTIM");
            db_fixture::file_write(victim, {'k', 'e', 'e', 'p'});
            const bool in_cwd = std::string(c.name) == fault_run::report_file;
            const std::string planted = (in_cwd ? cwd.path() : dir.path()) + "/" + c.name;
            if (c.hard_link_of_data) {
                ASSERT_EQ(::link((dir.path() + "/ADDRES1.DAT").c_str(), planted.c_str()), 0);
            } else {
                ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
            }
            ProgramResult r;
            {
                // The first write of the run fails as on a full disk: the
                // engine's report is written and the run stops.
                const ScopedEnv short_write(dos_seam_short_write, c.with_fatal_error ? "1" : "");
                r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
            }
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(db_fixture::file_read(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
            for (const char* f : fault_run::database_files) {
                struct stat st {};
                ASSERT_EQ(::lstat((dir.path() + "/" + f).c_str(), &st), 0) << f;
                EXPECT_TRUE(S_ISREG(st.st_mode)) << f << " is a plain file";
            }
            EXPECT_EQ(fault_run::diff_lines(before.dir.path(), dir.path()), "");
            if (c.with_fatal_error) {
                struct stat st {};
                ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode)) << "the report is a file of its own";
                EXPECT_GT(st.st_size, 0);
                continue;
            }
            EXPECT_EQ(r.status, 0) << fault_run::output_tail(r.out);
            if (!purge && std::string(c.name) == "TVFIX.A-_") {
                // A rebuild makes no data file: the name is not its own, and
                // is left as it is.
                EXPECT_EQ(fault_run::stray_files(dir.path()), std::vector<std::string>{c.name});
                fs::remove(planted);
            }
            expect_whole(dir.path(), before.dir.path());
        }
    }
}

// The new files are the application's as the old ones were: the same owner
// and group (where the run may give them, as root may), the same permission
// bits, whatever the run's umask.
TEST(SharedMachine, NewFilesKeepTheOldFilesOwnerAndMode) {
    const bool privileged = ::geteuid() == 0;
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
    };
    const Case cases[] = {{0600, 1234, 1234}, {0640, 4321, 100}};
    const mode_t mask = ::umask(022);
    for (const Case& c : cases) {
        for (const bool purge : {true, false}) {
            SCOPED_TRACE(std::to_string(c.mode) + (purge ? ", purging" : ", rebuilding"));
            TempDir dir, cwd;
            ASSERT_EQ(fault_run::db_generate_mixed(dir.path(), records, 17), "");
            const Copy before(dir.path());
            for (const char* f : fault_run::database_files) {
                const std::string path = dir.path() + "/" + f;
                ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
                if (privileged) {
                    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
                }
            }
            const ProgramResult r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
            EXPECT_EQ(r.status, 0) << fault_run::output_tail(r.out);
            for (const char* f : fault_run::database_files) {
                struct stat st {};
                ASSERT_EQ(::stat((dir.path() + "/" + f).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, c.mode) << f;
                if (privileged) {
                    EXPECT_EQ(st.st_uid, c.owner) << f;
                    EXPECT_EQ(st.st_gid, c.group) << f;
                }
            }
            expect_whole(dir.path(), before.dir.path());
        }
    }
    ::umask(mask);
}

}  // namespace
