// Fuzz target: the replacement journal as the next start reads it, from
// outside bytes. A journal is either refused or decoded into renames whose
// names stay inside the data directory; a decoded journal encodes back to
// the very same bytes (the format has one form only), and one read from a
// file decodes as the same bytes in memory do.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/journal.h"
#include "fuzz_scratch.h"

namespace {

constexpr const char* journal_name = "TVFIX.A-J";

bool name_inside(const std::string& name) {
    if (name.empty() || name.size() > journal_name_max || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (fuzz_scratch_dir(), true);
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    JournalEntries entries;
    const bool decoded = journal_decode(text, entries);
    if (decoded) {
        if (entries.empty()) std::abort();
        for (const JournalEntry& e : entries)
            if (!name_inside(e.temp) || !name_inside(e.target) || e.mark.size < 0) std::abort();
        if (journal_encode(entries) != text) std::abort();
    }
    fuzz_file_write(journal_name, data, size);
    JournalEntries loaded;
    const JournalLoad load = journal_load(journal_name, loaded);
    if (load == JournalLoad::absent) std::abort();
    if ((load == JournalLoad::loaded) != decoded) std::abort();
    if (decoded && loaded != entries) std::abort();
    return 0;
}
