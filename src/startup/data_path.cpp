/*
 * Works out the program's data directory and turns DOS paths into full ones. data_path_check
 * passes the first argument to path_canonical, which unifies the slashes, lets path_absolute
 * supply a missing drive and directory, and then resolves the dots. Results are built in local
 * strings and moved to the output at the end.
 */
#include "startup/data_path.h"

#include "platform/cmdline.h"
#include "platform/dos_path.h"

std::string data_directory;

namespace {

// Stands in for a missing argument: it looks like an option, so data_path_check leaves
// data_directory alone.
constexpr const char* no_argument = "-";
constexpr const char* unknown_drive = "?:\\";

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// Only ASCII letters change: other bytes of a host name (UTF-8 among them)
// must reach the file system as they are.
void ascii_upper_in_place(std::string& text) {
    for (char& c : text) c = ascii_upper(c);
}

// Drive number of a drive letter; -1 for anything that is not a letter (0
// would mean the current drive).
int drive_number_of(char letter) {
    const char upper = ascii_upper(letter);
    return upper >= 'A' && upper <= 'Z' ? upper - 'A' + 1 : -1;
}

bool drive_directory(std::string& out, char letter) {
    out.assign(1, letter);
    out += ":\\";
    const int drive = drive_number_of(letter);
    std::string directory;
    if (drive < 1 || !dos_current_directory(drive, directory)) return false;
    out += directory;
    return true;
}

void go_up_one_level(std::string& out) {
    // Expects a trailing backslash and leaves one: "C:\A\B\" becomes "C:\A\". At the root, "C:\",
    // nothing is removed.
    if (out.size() < 2 || out[out.size() - 2] == ':') return;
    out.pop_back();
    out.erase(out.find_last_of('\\') + 1);
}

}  // namespace

bool current_directory(std::string& out, int drive) {
    if (drive < 0 || drive > 26) {
        out = unknown_drive;
        return false;
    }
    return drive_directory(out, drive == 0 ? dos_current_drive() : static_cast<char>('A' + drive - 1));
}

std::string& path_absolute(std::string& out, const char* path) {
    std::string result = path;
    if (result.size() < 2 || result[1] != ':') {
        std::string prefix(1, dos_current_drive());
        prefix += ':';
        result.insert(0, prefix);
    }
    if (result.size() < 3 || result[2] != '\\') {
        // With WORK current on drive C, "C:FOO" becomes "C:\WORK\FOO". If the lookup fails, the
        // directory is still "C:\", so the path starts at the root.
        std::string directory;
        drive_directory(directory, result[0]);
        if (directory.back() != '\\') directory += '\\';
        result.replace(0, 2, directory);
    }
    out = std::move(result);
    return out;
}

std::string& path_canonical(std::string& out, const char* path) {
    if (path[0] == 0) {
        current_directory(out, 0);
        return out;
    }
    std::string slashed = path;
    // Must come before path_absolute, which recognises only the backslash as a root.
    for (char& c : slashed)
        if (c == '/') c = '\\';
    std::string absolute;
    path_absolute(absolute, slashed.c_str());

    std::string result;
    std::size_t i = 0;
    while (i < absolute.size()) {
        if (absolute[i] == '\\') {
            if (result.empty() || result.back() != '\\') result += '\\';
            ++i;
            continue;
        }
        if (absolute[i] == '.' && i > 0 && absolute[i - 1] == '\\') {
            std::size_t dots = 0;
            while (i + dots < absolute.size() && absolute[i + dots] == '.') ++dots;
            // One dot climbs no level, two climb one, three climb two: "C:\A\B\...\X" gives
            // "C:\X".
            for (std::size_t level = 1; level < dots; ++level) go_up_one_level(result);
            while (i < absolute.size() && absolute[i] != '\\') ++i;
            continue;
        }
        result += absolute[i++];
    }
    ascii_upper_in_place(result);
    out = std::move(result);
    return out;
}

bool data_path_check() {
    std::string candidate = cmdline_count() > 1 ? cmdline_word(1) : no_argument;
    ascii_upper_in_place(candidate);
    // An option counts as success and keeps the directory already set.
    if (!candidate.empty() && (candidate[0] == '-' || candidate[0] == '/')) return true;
    path_canonical(data_directory, candidate.c_str());
    return !data_directory.empty();
}
