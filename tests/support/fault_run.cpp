/*
 * Builds databases, runs addrfix on them and judges what an interrupted run leaves behind. The
 * flow is that kill_reference makes one complete run and keeps the files before and after it;
 * expect_old_or_new_then_mended then compares a directory with those two states, runs the program
 * again and expects a healthy database. The helpers in between return text that is empty when
 * nothing is wrong, so a test can compare with "" and print the reason on failure. Databases are
 * held in memory as DbBytes, with positions following database_files.
 */
#include "support/fault_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "addrdb/check.h"
#include "addrdb/diff.h"
#include "support/db_fixture.h"

namespace fault_run {

namespace {

const std::string f10 = "\x1b[21~";

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace

std::string run_keys(bool purge) { return purge ? f10 : "N" + f10; }

std::string db_generate_mixed(const std::string& dir, std::int64_t records, std::uint64_t seed) {
    addrdb::GenOptions options;
    options.records = records;
    options.seed = seed;
    options.deleted_pct = 20;
    options.memo_pct = 30;
    std::string error;
    // A refusal that gives no reason still needs some text, because callers take an empty string
    // for success.
    if (!db_fixture::db_generate(dir, options, error) && error.empty()) error = "gen refused";
    return error;
}

DbBytes db_bytes(const std::string& dir) {
    DbBytes db;
    for (std::size_t i = 0; i < database_files.size(); ++i) {
        const std::string path = dir + "/" + database_files[i];
        struct stat st {};
        // Anything but a regular file counts as absent and has no bytes, which keeps a missing
        // file distinct from an empty one.
        db.present[i] = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (db.present[i]) db.bytes[i] = db_fixture::file_read(path);
    }
    return db;
}

// Files marked absent are skipped, not removed, so the directory must not already hold them if it
// is to match db exactly.
void db_bytes_write(const std::string& dir, const DbBytes& db) {
    for (std::size_t i = 0; i < database_files.size(); ++i)
        if (db.present[i]) db_fixture::file_write(dir + "/" + database_files[i], db.bytes[i]);
}

std::string db_difference(const DbBytes& before, const DbBytes& after) {
    std::string text;
    for (std::size_t i = 0; i < database_files.size(); ++i) {
        // A file on one side only is reported as such and its bytes are not compared.
        if (before.present[i] != after.present[i]) {
            text += std::string(database_files[i]) + (after.present[i] ? " appeared; " : " is gone; ");
            continue;
        }
        if (before.bytes[i] != after.bytes[i])
            text += std::string(database_files[i]) + " changed (" + std::to_string(before.bytes[i].size()) +
                    " bytes before, " + std::to_string(after.bytes[i].size()) + " after); ";
    }
    return text;
}

ProgramResult addrfix_run(const std::string& data_dir, const std::string& cwd, const std::string& keys,
                          double seconds) {
    ProgramRun run;
    run.program = build_program("addrfix");
    run.args = {data_dir};
    // A journal left in the directory gets a notice at the start, which
    // takes a key of its own before the recovery screen.
    run.input = (file_exists(data_dir + "/" + journal_file) ? notice_key : "") + keys;
    run.directory = cwd;
    run.seconds = seconds;
    return program_run(run);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) {
        // The old value is copied, as the pointer from getenv may no longer hold it after setenv.
        // Whether there was one is kept apart, so that an empty variable is restored as empty and
        // an unset one is unset again.
        had_value_ = true;
        previous_ = was;
    }
    ::setenv(name, value.c_str(), 1);
}
ScopedEnv::~ScopedEnv() {
    if (had_value_) ::setenv(name_, previous_.c_str(), 1);
    else ::unsetenv(name_);
}

std::string output_tail(const std::string& text) { return text.substr(text.size() > 2500 ? text.size() - 2500 : 0); }

// Marks are tried in list order, not by their place in the output. The excerpt starts up to 200
// characters before the mark and runs for at most 2000.
std::string sanitizer_report(const ProgramResult& r) {
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer",
                             "ThreadSanitizer"}) {
        const std::size_t at = r.err.find(mark);
        if (at != std::string::npos) return r.err.substr(at > 200 ? at - 200 : 0, 2000);
    }
    return "";
}

std::string check_problems(const std::string& dir) {
    const addrdb::CheckReport report = addrdb::check_database(dir);
    if (report.result == addrdb::CheckResult::healthy) return "";
    return joined(report.problems) + report.summary;
}

std::string check_problems_of(const std::string& dir, const std::string& file) {
    const addrdb::CheckReport report = addrdb::check_database(dir);
    std::vector<std::string> mine;
    for (const std::string& line : report.problems)
        if (line.rfind(file + ":", 0) == 0) mine.push_back(line);
    return joined(mine);
}

std::string diff_lines(const std::string& old_dir, const std::string& new_dir) {
    const addrdb::DiffReport report = addrdb::diff_databases(old_dir, new_dir);
    if (report.result == addrdb::DiffResult::same) return "";
    return joined(report.lines) + report.summary;
}

std::vector<std::string> stray_files(const std::string& dir) {
    std::vector<std::string> stray;
    for (const std::string& name : dir_list(dir)) {
        bool ours = false;
        for (const char* f : database_files) ours = ours || name == f;
        if (!ours) stray.push_back(name);
    }
    return stray;
}

namespace {

// Makes the reference from a run left to finish. The run works on a copy, so original stays as
// generated for the later diff. A failure is put in error, and the caller has to look there before
// using the rest.
std::unique_ptr<KillReference> reference_make(bool purge) {
    auto ref = std::make_unique<KillReference>();
    ref->error = db_generate_mixed(ref->original.path(), 800, 7);
    if (!ref->error.empty()) return ref;
    ref->before = db_bytes(ref->original.path());
    db_fixture::TempDir work, cwd;
    db_bytes_write(work.path(), ref->before);
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = addrfix_run(work.path(), cwd.path(), run_keys(purge), run_bound_seconds);
    // Taken right after the run, so generating, copying and checking don't count in the time.
    ref->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ref->after = db_bytes(work.path());
    // The first failing test sets the error. A purge must change the data file, or old and new
    // would be the same bytes and a comparison with either would prove little.
    if (r.status != 0) ref->error = "the whole run ended with status " + std::to_string(r.status) + "\n" + r.err;
    else if (const std::string p = check_problems(work.path()); !p.empty()) ref->error = "after the whole run: " + p;
    else if (!ref->before.present[0] || !ref->after.present[0]) ref->error = "no data file";
    else if (purge && ref->before.bytes[0] == ref->after.bytes[0]) ref->error = "the purge changed nothing";
    return ref;
}

}  // namespace

// One reference for each mode, made at the first request and reused, a failed one included. Its
// temporary directory lasts until the program ends.
const KillReference& kill_reference(bool purge) {
    static std::unique_ptr<KillReference> refs[2];
    std::unique_ptr<KillReference>& ref = refs[purge ? 1 : 0];
    if (!ref) ref = reference_make(purge);
    return *ref;
}

void expect_old_or_new_then_mended(const KillReference& ref, const std::string& dir, const std::string& cwd,
                                   bool purge, double* seconds) {
    // Read before the second run, which may change the files.
    const DbBytes now = db_bytes(dir);
    ASSERT_TRUE(now.present[0]) << "ADDRES1.DAT is missing; the directory holds "
                                << testing::PrintToString(dir_list(dir));
    // Both whole states are accepted, since the interruption may fall before or after the new file
    // takes the old one's place; a mixture or a cut file matches neither.
    EXPECT_TRUE(now.bytes[0] == ref.before.bytes[0] || now.bytes[0] == ref.after.bytes[0])
        << "ADDRES1.DAT is neither the original nor the complete new file (" << now.bytes[0].size() << " bytes)";

    const auto start = std::chrono::steady_clock::now();
    const ProgramResult again = addrfix_run(dir, cwd, run_keys(purge), run_bound_seconds);
    // Stored before the assertions below, so the caller gets the time even when the run timed out.
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(again.timed_out);
    EXPECT_EQ(again.status, 0) << output_tail(again.out);
    EXPECT_EQ(check_problems(dir), "");
    // Compared with the untouched original, not with ref.after: the records must have survived
    // both runs.
    EXPECT_EQ(diff_lines(ref.original.path(), dir), "");
    EXPECT_EQ(stray_files(dir), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(cwd + "/" + report_file)) << "no I/O error was met";
}

}  // namespace fault_run
