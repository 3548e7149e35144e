#include "app/journal.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "platform/dos_file.h"
#include "startup/memory.h"

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view end_word = "END";
constexpr int size_digits_max = 18;   // any size below 10^18 fits in 64 bits

constexpr int hash_digits = 16;
constexpr std::uint64_t fnv64_basis = 14695981039346656037ull;
constexpr std::uint64_t fnv64_prime = 1099511628211ull;

std::uint64_t fnv1a(std::uint64_t hash, const void* bytes, std::size_t count) {
    const auto* byte = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= byte[i];
        hash *= fnv64_prime;
    }
    return hash;
}

// The same steps over little-endian 64-bit words, the bytes of a last partial
// word one by one: a file's bytes are hashed at the end of every run, and a
// step per byte would cost a tenth of a large run. `count` is a multiple of 8
// except in the last call for a file.
std::uint64_t fnv1a_words(std::uint64_t hash, const unsigned char* bytes, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // One load, not eight: assembled byte by byte, the word cost more
        // than the multiplication it waits for.
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        hash ^= word;
        hash *= fnv64_prime;
    }
    return fnv1a(hash, bytes + i, count - i);
}

std::uint64_t fnv1a_number(std::uint64_t hash, std::uint64_t number) { return (hash ^ number) * fnv64_prime; }

// What a scan hands over comes in large parts, every one but a file's last of
// whole words, so the word steps line up across them.

// A version 2 mark: the word steps over the whole file.
void mark_words(const std::uint8_t* bytes, std::size_t count, void* context) {
    auto& mark = *static_cast<FileMark*>(context);
    mark.size += static_cast<std::int64_t>(count);
    mark.hash = fnv1a_words(mark.hash, bytes, count);
}

// A span of a file that starts where a piece does: the hashes of the pieces
// it has finished, and of the one under way.
struct MarkSpan {
    std::int64_t size = 0;   // bytes hashed
    std::uint64_t open = fnv64_basis;
    std::vector<std::uint64_t> pieces;
};

void mark_pieces(const std::uint8_t* bytes, std::size_t count, void* context) {
    auto& span = *static_cast<MarkSpan*>(context);
    while (count > 0) {
        const auto take = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), journal_mark_piece - span.size % journal_mark_piece));
        span.open = fnv1a_words(span.open, bytes, take);
        span.size += static_cast<std::int64_t>(take);
        bytes += take;
        count -= take;
        if (span.size % journal_mark_piece == 0) {
            span.pieces.push_back(span.open);
            span.open = fnv64_basis;
        }
    }
}

// The mark of a file from its spans in order; only the last may end inside
// a piece.
FileMark mark_of_spans(const MarkSpan* spans, std::size_t count) {
    FileMark mark{0, fnv64_basis};
    for (std::size_t i = 0; i < count; ++i) {
        mark.size += spans[i].size;
        for (const std::uint64_t piece : spans[i].pieces) mark.hash = fnv1a_number(mark.hash, piece);
        if (spans[i].size % journal_mark_piece != 0) mark.hash = fnv1a_number(mark.hash, spans[i].open);
    }
    return mark;
}

// The hash in its 16 digits.
std::string hash_text(std::uint64_t hash) {
    char digits[hash_digits + 1];
    std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(hash));
    return digits;
}

// A name of the data directory: no blanks, control characters or parts of a
// path, so a journal can rename nothing outside it.
bool name_valid(std::string_view name) {
    if (name.empty() || name.size() > journal_name_max) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == '\\' || c == '/' || c == ':') return false;
    }
    return true;
}

// Any whole number of 64 bits, a minus sign before it where `sign` allows.
bool number_parse(std::string_view digits, bool sign, std::int64_t& value) {
    const bool negative = sign && digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - d) / 10) return false;
        magnitude = magnitude * 10 + d;
    }
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool size_parse(std::string_view digits, std::int64_t& size) {
    return digits.size() <= size_digits_max && number_parse(digits, false, size);
}

// The line from `at` without its CR LF; false when no whole line is left.
bool line_next(const std::string& text, std::size_t& at, std::string_view& line) {
    const std::size_t end = text.find(line_end, at);
    if (end == std::string::npos) return false;
    line = std::string_view(text).substr(at, end - at);
    at = end + line_end.size();
    return true;
}

bool hash_parse(std::string_view digits, std::uint64_t& hash) {
    if (digits.size() != hash_digits) return false;
    hash = 0;
    for (const char c : digits) {
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (value < 0) return false;
        hash = hash << 4 | static_cast<std::uint64_t>(value);
    }
    return true;
}

// The fields of a line between single blanks (two blanks make an empty one).
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t blank = line.find(' ', at);
        fields.push_back(line.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
        if (blank == std::string_view::npos) return fields;
        at = blank + 1;
    }
}

bool time_parse(std::string_view digits, std::int64_t& time) { return number_parse(digits, true, time); }

bool inode_parse(std::string_view digits, std::uint64_t& inode) {
    std::int64_t value = 0;
    if (!number_parse(digits, false, value)) return false;
    inode = static_cast<std::uint64_t>(value);
    return true;
}

constexpr std::size_t entry_fields = 8;

bool entry_parse(std::string_view line, JournalEntry& entry) {
    const std::vector<std::string_view> f = fields_of(line);
    if (f.size() != entry_fields || !name_valid(f[0]) || !name_valid(f[1])) return false;
    entry.temp = f[0];
    entry.target = f[1];
    TargetMark& r = entry.replaced;
    return size_parse(f[2], entry.mark.size) && hash_parse(f[3], entry.mark.hash) && inode_parse(f[4], r.inode) &&
           size_parse(f[5], r.size) && time_parse(f[6], r.modified) && time_parse(f[7], r.changed);
}

bool name_absent(std::uint16_t error) { return error == dos_file_not_found || error == dos_path_not_found; }

}  // namespace

std::string journal_encode(const JournalEntries& entries) {
    const bool words = !entries.empty() && entries.front().form == MarkForm::words;
    std::string text(words ? journal_header_words : journal_header);
    text += line_end;
    for (const JournalEntry& e : entries) {
        text += e.temp;
        text += ' ';
        text += e.target;
        text += ' ';
        text += std::to_string(e.mark.size);
        text += ' ';
        text += hash_text(e.mark.hash);
        for (const std::int64_t n : {static_cast<std::int64_t>(e.replaced.inode), e.replaced.size,
                                     e.replaced.modified, e.replaced.changed}) {
            text += ' ';
            text += std::to_string(n);
        }
        text += line_end;
    }
    const std::uint64_t hash = fnv1a(fnv64_basis, text.data(), text.size());
    text += end_word;
    text += ' ';
    text += std::to_string(entries.size());
    text += ' ';
    text += hash_text(hash);
    text += line_end;
    return text;
}

bool journal_decode(const std::string& text, JournalEntries& entries) {
    entries.clear();
    if (static_cast<std::int64_t>(text.size()) > journal_size_max) return false;
    std::size_t at = 0;
    std::string_view line;
    if (!line_next(text, at, line) || (line != journal_header && line != journal_header_words)) return false;
    const MarkForm form = line == journal_header ? MarkForm::pieces : MarkForm::words;
    JournalEntries parsed;
    while (line_next(text, at, line) && !line.starts_with(end_word)) {
        JournalEntry entry;
        entry.form = form;
        if (!entry_parse(line, entry)) return false;
        parsed.push_back(std::move(entry));
    }
    // The end line, its hash and that nothing follows it are checked by
    // making the journal again from what was read: it must be the same bytes.
    if (parsed.empty() || journal_encode(parsed) != text) return false;
    entries = std::move(parsed);
    return true;
}

std::uint16_t journal_write(const char* name, const JournalEntries& entries) {
    const std::string text = journal_encode(entries);
    const std::int16_t handle = dos_file_create(name, 0);
    if (handle < 0) return dos_error;
    const auto size = static_cast<std::uint16_t>(text.size());
    // The journal's bytes wait in the file layer's buffers until the commit,
    // so a full disk may be met there rather than at the write; the engine's
    // report turns that code into the write error it is.
    const std::int32_t put = dos_file_write(handle, text.data(), size);
    std::uint16_t error = put < 0 ? dos_error : put < size ? error_short_write : 0;
    if (error == 0 && !dos_file_commit(handle)) error = dos_error;
    if (!dos_file_close(handle) && error == 0) error = dos_error;
    if (error != 0) dos_file_delete(name);
    return error;
}

JournalLoad journal_load(const char* name, JournalEntries& entries) {
    entries.clear();
    const std::int16_t handle = dos_file_open(name, dos_open_read);
    if (handle < 0) return name_absent(dos_error) ? JournalLoad::absent : JournalLoad::damaged;
    const std::int64_t length = dos_file_length(handle);
    std::string text;
    bool whole = length >= 0 && length <= journal_size_max;
    if (whole) {
        text.resize(static_cast<std::size_t>(length));
        const std::int32_t got = dos_file_read(handle, text.data(), static_cast<std::uint16_t>(length));
        whole = got == length;
    }
    dos_file_close(handle);
    return whole && journal_decode(text, entries) ? JournalLoad::loaded : JournalLoad::damaged;
}

bool journal_file_mark(const char* name, FileMark& mark, MarkForm form) {
    std::vector<FileMark> marks;
    std::vector<bool> taken;
    journal_files_mark({name}, marks, taken, form);
    mark = marks[0];
    return taken[0];
}

void journal_files_mark(const std::vector<std::string>& names, std::vector<FileMark>& marks,
                        std::vector<bool>& taken, MarkForm form) {
    const std::size_t count = names.size();
    marks.assign(count, FileMark{0, fnv64_basis});
    taken.assign(count, false);
    std::vector<MarkSpan> spans(count);
    std::vector<std::int16_t> handles;
    std::vector<std::size_t> of;   // the name each handle is of
    std::vector<void*> contexts;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int16_t handle = dos_file_open(names[i].c_str(), dos_open_read);
        if (handle < 0) continue;
        handles.push_back(handle);
        of.push_back(i);
        contexts.push_back(form == MarkForm::words ? static_cast<void*>(&marks[i]) : &spans[i]);
    }
    std::vector<std::int64_t> read(handles.size(), -1);
    dos_files_scan(handles.data(), handles.size(), form == MarkForm::words ? mark_words : mark_pieces,
                   contexts.data(), read.data());
    for (std::size_t h = 0; h < handles.size(); ++h) {
        const bool closed = dos_file_close(handles[h]);
        taken[of[h]] = read[h] >= 0 && closed;
        if (form == MarkForm::pieces) marks[of[h]] = mark_of_spans(&spans[of[h]], 1);
    }
}

// The early marks: one scan of the spans of the named files, each span's
// mark the context of its scan; a file's spans follow one another.
struct MarksJob {
    std::vector<MarkSpan> spans;
    std::vector<std::size_t> file;       // of each span
    std::vector<std::int64_t> length;    // of each span; -1 for a file's last
    std::size_t files = 0;
    DosScan* scan = nullptr;
};

// More threads than this gain little on the host's copies of the files.
constexpr std::size_t mark_threads_max = 16;

MarksJob* journal_marks_begin(const std::vector<std::string>& names, std::size_t threads) {
    auto job = std::make_unique<MarksJob>();
    job->files = names.size();
    threads = std::clamp<std::size_t>(threads, 1, mark_threads_max);
    std::vector<std::int64_t> sizes(names.size(), 0);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        DosFileIdentity identity;
        if (dos_file_identity(names[i].c_str(), identity) && identity.present && identity.regular)
            sizes[i] = identity.size;
        total += sizes[i];
    }
    // Spans of whole pieces, about as many as there are threads.
    const auto share = total / static_cast<std::int64_t>(threads) + 1;
    const std::int64_t span = (share + journal_mark_piece - 1) / journal_mark_piece * journal_mark_piece;
    std::vector<DosScanSpan> parts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::int64_t from = 0;; from += span) {
            const bool last = from + span >= sizes[i];
            parts.push_back(DosScanSpan{names[i].c_str(), from, last ? -1 : from + span, nullptr});
            job->file.push_back(i);
            job->length.push_back(last ? -1 : span);
            if (last) break;
        }
    }
    job->spans.resize(parts.size());
    for (std::size_t s = 0; s < parts.size(); ++s) {
        // Room for every piece the span is known to hold, so the scan's
        // threads seldom allocate.
        const std::int64_t known = std::clamp<std::int64_t>(sizes[job->file[s]] - parts[s].from, 0, span);
        job->spans[s].pieces.reserve(static_cast<std::size_t>(known / journal_mark_piece + 1));
        parts[s].context = &job->spans[s];
    }
    job->scan = dos_scan_begin(parts.data(), parts.size(), mark_pieces);
    return job.release();
}

void journal_marks_end(MarksJob* job, std::vector<FileMark>& marks, std::vector<bool>& taken) {
    const std::unique_ptr<MarksJob> owned(job);
    const std::size_t count = job->spans.size();
    std::vector<std::int64_t> read(count, -1);
    std::vector<std::uint16_t> errors(count, 0);
    dos_scan_end(job->scan, read.data(), errors.data());
    // The program's new handler has made the memory stop already; without
    // one it is made here all the same.
    for (const std::uint16_t error : errors)
        if (error == dos_not_enough_memory) memory_stop();
    marks.assign(job->files, FileMark{0, fnv64_basis});
    taken.assign(job->files, true);
    for (std::size_t s = 0, first = 0; s < count; ++s) {
        const std::size_t f = job->file[s];
        // A span that ends before its length was cut short under the scan.
        if (read[s] < 0 || (job->length[s] >= 0 && read[s] != job->length[s])) taken[f] = false;
        if (job->length[s] < 0) {
            marks[f] = mark_of_spans(&job->spans[first], s + 1 - first);
            first = s + 1;
        }
    }
}

TargetMark journal_target_mark(const DosFileIdentity& identity) {
    if (!identity.present) return TargetMark{0, 0, 0, 0};
    return TargetMark{identity.inode, identity.size, identity.modified, identity.changed};
}

JournalState journal_entry_state(const std::string& directory, const JournalEntry& entry) {
    const std::string temp = directory + entry.temp;
    DosFileIdentity temp_id, target_id;
    if (!dos_file_identity(temp.c_str(), temp_id)) return JournalState::missing;
    FileMark mark{};
    if (temp_id.present) {
        const bool as_left = temp_id.regular && journal_file_mark(temp.c_str(), mark, entry.form) && mark == entry.mark &&
                             dos_file_identity((directory + entry.target).c_str(), target_id) &&
                             journal_target_mark(target_id) == entry.replaced;
        return as_left ? JournalState::pending : JournalState::missing;
    }
    const bool target = journal_file_mark((directory + entry.target).c_str(), mark, entry.form);
    return target && mark == entry.mark ? JournalState::done : JournalState::missing;
}

bool journal_pending(const std::string& directory, const JournalEntries& entries, JournalEntries& pending) {
    pending.clear();
    for (const JournalEntry& e : entries) {
        const JournalState state = journal_entry_state(directory, e);
        if (state == JournalState::missing || (state == JournalState::done && !pending.empty())) {
            pending.clear();
            return false;
        }
        if (state == JournalState::pending) pending.push_back(e);
    }
    return true;
}
