/*
 * Translates DOS path names to host paths and describes the host's current directory in DOS form.
 * A path is walked one component at a time: each is appended as given, tested on the host, and
 * only when absent sought in its directory without regard to case. The result built so far thus
 * names the directory for the next search. No state is kept between calls.
 */
#include "platform/dos_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr char host_drive = 'C';

bool is_separator(char c) { return c == '\\' || c == '/'; }

unsigned char ascii_upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool same_ignoring_case(const char* a, const char* b, std::size_t length) {
    // b points into the DOS path and does not end at length, so only a may be measured.
    if (std::strlen(a) != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (ascii_upper(static_cast<unsigned char>(a[i])) != ascii_upper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at a link itself, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// The entry of dir that equals name but for the case of ASCII letters; of
// several, the first in byte order, so the choice does not depend on the
// order of the directory.
bool find_ignoring_case(const std::string& dir, const char* name, std::size_t length, std::string& found) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return false;
    bool any = false;
    while (const dirent* e = ::readdir(d)) {
        if (!same_ignoring_case(e->d_name, name, length)) continue;
        // found may still hold an earlier component's name, so any decides whether there is
        // something to compare with.
        if (!any || std::strcmp(e->d_name, found.c_str()) < 0) found = e->d_name;
        any = true;
    }
    ::closedir(d);
    return any;
}

}  // namespace

std::string dos_path_to_host(const char* dos_path) {
    const char* p = dos_path;
    if (p[0] != '\0' && p[1] == ':') {
        if (ascii_upper(static_cast<unsigned char>(p[0])) != host_drive) return std::string();
        p += 2;
    } else if (p[0] == '\0') {
        return std::string();
    }
    std::string out;
    if (is_separator(*p)) out = "/";
    bool missing = false;   // below a missing component nothing can exist
    std::string found;
    while (*p != '\0') {
        while (is_separator(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !is_separator(*p)) ++p;
        const std::size_t length = static_cast<std::size_t>(p - start);
        // Measured before the separator is added: for "data/x" the directory is "data", while the
        // root stays "/" and an empty result means the current directory.
        const std::size_t dir_length = out.size();
        if (!out.empty() && out.back() != '/') out += '/';
        const std::size_t name_at = out.size();
        out.append(start, length);
        if (missing || exists(out)) continue;
        const std::string dir = out.substr(0, dir_length);
        if (find_ignoring_case(dir, start, length, found)) {
            out.replace(name_at, std::string::npos, found);
        } else {
            missing = true;
        }
    }
    // "C:" alone leaves nothing to append and becomes ".".
    if (out.empty()) out.push_back('.');
    const std::size_t n = std::strlen(dos_path);
    if (n > 0 && is_separator(dos_path[n - 1]) && out.back() != '/') out += '/';
    return out;
}

char dos_current_drive() { return host_drive; }

bool dos_current_directory(int drive, std::string& out) {
    // C is drive 3 ('C' - 'A' + 1).
    if (drive != 0 && drive != host_drive - 'A' + 1) return false;
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        // ERANGE means the buffer was too small, so it doubles, 256 to 512 and on; other errors
        // end the call.
        if (errno != ERANGE) return false;
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    out.clear();
    std::size_t i = 0;
    while (i < cwd.size() && cwd[i] == '/') ++i;
    for (; i < cwd.size(); ++i) {
        const char c = cwd[i];
        out += c == '/' ? '\\' : static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
    }
    return true;
}
