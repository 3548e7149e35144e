/*
 * Parses the addrdb command line and hands the work to the gen, check, export and diff functions
 * declared in the included headers. command_run picks the command by its word; gen and export then
 * read options through options_read, while check and diff take only directories, which
 * directories_refused verifies. Bad command lines go through refuse, which prints the reason and
 * the usage text to err and yields status 2. The parsing helpers return 0 for "carry on", so a
 * caller passes a nonzero result straight back as the exit status. The command's work starts only
 * after its whole command line has been accepted.
 */
#include "addrdb/command.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "addrdb/check.h"
#include "addrdb/diff.h"
#include "addrdb/export.h"
#include "addrdb/gen.h"

namespace addrdb {
namespace {

constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "usage: addrdb gen DIR --records N [--seed S] [--deleted PCT] [--memo PCT]\n"
    "                  [--names sample|unique]\n"
    "       addrdb check DIR\n"
    "       addrdb export DIR [--format csv|jsonl|sqlite] [--output FILE] [--force]\n"
    "       addrdb diff OLD NEW\n"
    "       addrdb --help | --version\n"
    "gen     makes DIR/ADDRES1.DAT, ADDRES1.K1 and ADDRES1.K2 (same options, same bytes);\n"
    "        names come from a hundred samples, or with --names unique are made up,\n"
    "        nearly every one different\n"
    "check   verifies them: one line per problem, then lines \"purge preview: ...\" saying\n"
    "        what a purge would do (records copied and purged, memo records of no live\n"
    "        record, bytes reclaimed, keys per rebuilt index; nothing is written), then\n"
    "        the summary line; exit 0 healthy, 1 damaged, 2 a file missing or unreadable\n"
    "export  writes the live records (UTF-8) as CSV, JSON lines or an SQLite database\n"
    "        (sqlite needs --output) on standard output, or with --output to FILE, which\n"
    "        takes its name only when complete; an existing FILE is refused unless\n"
    "        --force; exit 0 written, 1 the output refused or not written, 2 the data\n"
    "        file missing or unreadable\n"
    "diff    lists each live record of OLD that NEW lacks, by its OLD number, then a\n"
    "        summary; records match by content (text fields and memo text, memo chains\n"
    "        followed, numbering ignored); one left over whose LAST and FIRST equal an\n"
    "        unmatched NEW record's is \"changed\", the others \"missing\"; records NEW\n"
    "        holds beyond OLD are counted only; exit 0 nothing lost, 1 records missing\n"
    "        or changed, 2 a data file missing or unreadable\n"
    "An unknown command, a missing or extra word, or a bad option or value is\n"
    "named on a line before this text; the exit status is then 2.\n";

// ADDR_VERSION has to be a macro that expands to a string literal, because the three pieces are
// joined at compile time.
constexpr const char* version_text = "addrdb " ADDR_VERSION "\n";

int usage(std::FILE* err) {
    std::fputs(usage_text, err);
    return exit_usage;
}

// Names what is wrong with the command line ("addrdb gen: ..."), then the usage.
int refuse(std::FILE* err, const char* command, const std::string& what) {
    // An empty command drops the space as well as the word, so the line starts "addrdb: " instead
    // of "addrdb gen: ".
    std::fprintf(err, "addrdb%s%s: %s\n", *command != '\0' ? " " : "", command, what.c_str());
    return usage(err);
}

// The options of a command, from argv[first] on. `take` is given each option
// word and the word after it (nullptr at the end) and returns how many of the
// two it used: 1 for a switch, 2 for an option and its value, 0 when it
// refuses them, which is reported with both words. 0 when all were taken,
// else the exit status.
template <typename Take>
int options_read(int argc, const char* const* argv, int first, const char* command, std::FILE* err, Take take) {
    for (int i = first; i < argc;) {
        const char* name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // A take that returns 2 must have seen a non-null value; otherwise i would step past argc.
        // The callbacks here ensure this by refusing a null value for each option that needs one.
        const int used = take(name, value);
        if (used == 0) {
            const std::string option = std::string("bad option '") + name + "'";
            // For example, "--seed x" gives "bad option '--seed' 'x'", and a final "--seed" gives
            // "bad option '--seed' (no value)". The null test is needed because a null pointer
            // can't be appended to a string.
            return refuse(err, command, value == nullptr ? option + " (no value)" : option + " '" + value + "'");
        }
        i += used;
    }
    return 0;
}

// A decimal number made of digits only, within [0, limit].
bool number_parse(const char* text, std::uint64_t limit, std::uint64_t& value) {
    if (text == nullptr || *text == '\0') return false;
    std::uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const auto d = std::uint64_t(*p - '0');
        // Tests before multiplying, so v * 10 + d can neither exceed limit nor wrap, even with
        // UINT64_MAX. With limit 100, "100" reaches v = 10, d = 0 and passes since 100 / 10 is 10;
        // "101" has d = 1, and 99 / 10 is 9, so it is refused. The limit must be at least 9, or
        // limit - d could wrap for a large digit.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    // Stored only once the whole word has been accepted; on refusal the caller's value is
    // unchanged.
    value = v;
    return true;
}

// One word of a fixed set, as an option's value.
template <typename T>
struct Choice {
    const char* name;
    T value;
};

// The array is taken by reference so that N is deduced and a new table entry needs no count.
// Matching is exact, including case, and value is left alone when nothing matches.
template <typename T, std::size_t N>
bool choice_parse(const char* text, const Choice<T> (&choices)[N], T& value) {
    if (text == nullptr) return false;
    for (const Choice<T>& c : choices) {
        if (std::strcmp(text, c.name) == 0) {
            value = c.value;
            return true;
        }
    }
    return false;
}

constexpr Choice<GenNames> gen_names[] = {
    {"sample", GenNames::sample},
    {"unique", GenNames::unique},
};

int gen_command(int argc, const char* const* argv, std::FILE* err) {
    // A word starting with '-' in DIR's place counts as a missing DIR, so "gen --records 5" isn't
    // taken as a directory named "--records". A directory with such a name can be given as
    // "./-name".
    if (argc < 3 || argv[2][0] == '-') return refuse(err, "gen", "DIR missing");
    GenOptions opt;
    // A separate flag, since 0 is an accepted record count and can't stand for "not given".
    bool have_records = false;
    // Each condition tests the name before parsing, so a value is parsed only for its own option.
    // A known option with a bad value falls through to the final return 0, just like an unknown
    // one. When an option is repeated, the last value wins.
    const int refused = options_read(argc, argv, 3, "gen", err, [&](const char* name, const char* value) {
        std::uint64_t v = 0;
        if (std::strcmp(name, "--records") == 0 && number_parse(value, gen_records_max, v)) {
            opt.records = std::int64_t(v);
            have_records = true;
        } else if (std::strcmp(name, "--seed") == 0 && number_parse(value, UINT64_MAX, v)) {
            opt.seed = v;
        } else if (std::strcmp(name, "--deleted") == 0 && number_parse(value, 100, v)) {
            opt.deleted_pct = int(v);
        } else if (std::strcmp(name, "--memo") == 0 && number_parse(value, 100, v)) {
            opt.memo_pct = int(v);
        } else if (std::strcmp(name, "--names") == 0 && choice_parse(value, gen_names, opt.names)) {
            // taken as it was read
        } else {
            return 0;
        }
        return 2;
    });
    if (refused != 0) return refused;
    if (!have_records) return refuse(err, "gen", "--records N missing");
    std::string error;
    if (!gen_database(argv[2], opt, error)) {
        std::fprintf(err, "addrdb gen: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

constexpr Choice<ExportFormat> export_formats[] = {
    {"csv", ExportFormat::csv},
    {"jsonl", ExportFormat::jsonl},
    {"sqlite", ExportFormat::sqlite},
};

int export_command(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    if (argc < 3 || argv[2][0] == '-') return refuse(err, "export", "DIR missing");
    ExportOptions opt;
    const int refused = options_read(argc, argv, 3, "export", err, [&](const char* name, const char* value) {
        // Handled before the null test because a switch may be the last word. It uses one word
        // only: in "--force --format csv" the next option must still be read.
        if (std::strcmp(name, "--force") == 0) {
            opt.force = true;
            return 1;
        }
        if (value == nullptr) return 0;
        if (std::strcmp(name, "--format") == 0) {
            if (!choice_parse(value, export_formats, opt.format)) return 0;
        } else if (std::strcmp(name, "--output") == 0 && value[0] != '\0') {
            opt.output = value;
        } else {
            return 0;
        }
        return 2;
    });
    if (refused != 0) return refused;
    // Checked after the loop because --format and --output may come in either order.
    if (opt.format == ExportFormat::sqlite && opt.output.empty())
        return refuse(err, "export", "--format sqlite needs --output FILE");
    std::string error;
    const int status = export_run(argv[2], opt, out, error);
    if (status != 0) std::fprintf(err, "addrdb export: %s\n", error.c_str());
    return status;
}

// Refuses anything but exactly the directories a command takes (`wanted`
// names them), naming an option among them; 0 when they are all there.
int directories_refused(int argc, const char* const* argv, const char* wanted, int count, std::FILE* err) {
    // Options are looked for before the words are counted, so "check --fast" is reported as a bad
    // option and not as a wrong number of directories.
    for (int i = 2; i < argc; ++i)
        if (argv[i][0] == '-') return refuse(err, argv[1], std::string("bad option '") + argv[i] + "'");
    // The 2 stands for the program name and the command word; diff, with two directories, needs
    // argc to be exactly 4.
    if (argc != 2 + count) return refuse(err, argv[1], std::string("takes ") + wanted);
    return 0;
}

}  // namespace

int command_run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    if (argc < 2) return usage(err);
    const std::string command = argv[1];
    // Accepted only as the sole word; "--help gen" goes on to be refused as an unknown command.
    // Requested help goes to out with status 0, unlike the usage text after an error.
    if (argc == 2 && (command == "--help" || command == "-h")) {
        std::fputs(usage_text, out);
        return 0;
    }
    if (argc == 2 && command == "--version") {
        std::fputs(version_text, out);
        return 0;
    }
    if (command == "gen") return gen_command(argc, argv, err);
    if (command == "diff") {
        if (const int refused = directories_refused(argc, argv, "the directories OLD and NEW", 2, err)) return refused;
        return diff_command(argv[2], argv[3], out);
    }
    if (command == "export") return export_command(argc, argv, out, err);
    // Whatever passes this line is check, so a new command must be dispatched above it.
    if (command != "check") return refuse(err, "", "unknown command '" + command + "'");
    if (const int refused = directories_refused(argc, argv, "one directory, DIR", 1, err)) return refused;
    return check_command(argv[2], out);
}

}  // namespace addrdb
