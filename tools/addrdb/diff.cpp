/*
 * Matches the live records of two databases in two passes, first by whole content and then by LAST
 * and FIRST. side_load reads a data file into a Side and side_index reduces each live record to
 * two hashes, which must exist before records_pair can run. Both passes share one new_used table,
 * so a NEW record taken by the first is out of reach for the second. Hashes only pick candidates;
 * a comparison of the fields confirms each pair. diff_databases drives this and fills the report
 * that diff_command prints.
 */
#include "addrdb/diff.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <span>

#include "addrdb/memo_walk.h"
#include "addrdb/raw_format.h"
#include "addrdb/report_text.h"
#include "app/catalogue.h"

namespace addrdb {
namespace {

constexpr int file_no = 1;   // the catalogue's one data file
constexpr const char* old_label = "OLD";
constexpr const char* new_label = "NEW";

struct LiveRecord {
    std::int32_t number;
    std::uint64_t content;   // hash of the text fields and the memo texts
    std::uint64_t names;     // hash of LAST and FIRST
};

// One database: its data file and the walks of its memo chains.
struct Side {
    const char* label;
    FileImage img;
    RecordFile rf;
    MemoWalks walks;
    // In ascending record number. The pairing works with positions in this vector, not with record
    // numbers.
    std::vector<LiveRecord> live;
};

// A field without a NUL counts in full. Bytes behind the NUL are ignored, so "AB", NUL, "X" equals
// "AB", NUL, "Y".
std::span<const std::uint8_t> field_text(std::span<const std::uint8_t> rec, const FieldDescriptor& f) {
    const auto bytes = rec.subspan(f.offset, f.size);
    const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t(0));
    return bytes.first(std::size_t(nul - bytes.begin()));
}

bool texts_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::uint32_t memo_link(std::span<const std::uint8_t> rec, const FieldDescriptor& f) {
    return std::uint32_t(le32_get(rec.data() + f.offset));
}

// splitmix64's finaliser: folds a value into a running hash.
std::uint64_t hash_mix(std::uint64_t h, std::uint64_t v) {
    // The running hash is part of the sum, so order matters: LAST and FIRST swapped give another
    // hash.
    std::uint64_t z = h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// An empty text is mixed in too, so a text that moves from one field to the next changes the hash.
std::uint64_t text_mix(std::uint64_t h, const TextHash& t) { return hash_mix(hash_mix(h, t.hash), t.length); }

std::uint64_t field_mix(std::uint64_t h, std::span<const std::uint8_t> text) {
    return text_mix(h, text_hash_of(text.data(), text.size()));
}

const FileDescriptor& descriptor() { return file_descriptors[file_no]; }

std::span<const std::uint8_t> field_of(const Side& s, std::int32_t r, int field) {
    return field_text(s.rf.record(r), descriptor().fields[std::size_t(field)]);
}

void side_index(Side& s) {
    const FileDescriptor& fd = descriptor();
    // The walks come first because the content hash below asks them for each chain's text.
    s.walks = memo_walks_find(s.rf);
    for (std::int64_t r = 1; r < s.rf.records(); ++r) {
        // Memo records are not listed themselves; they count only through the text of the chain
        // their owner links to.
        if (s.rf.header(r) != record_header_live) continue;
        const auto rec = s.rf.record(r);
        std::uint64_t content = 0;
        // Field numbers start at 1 and field_count is included. Both sides mix in this same order,
        // without which equal records would not share a hash.
        for (int f = 1; f <= fd.field_count; ++f) {
            const FieldDescriptor& field = fd.fields[std::size_t(f)];
            content = field.type == 'M' ? text_mix(content, s.walks.text_from(memo_link(rec, field)))
                                        : field_mix(content, field_text(rec, field));
        }
        const auto id = std::int32_t(r);
        // Must cover the same fields as names_equal: records_pair never offers it two records
        // whose hashes differ.
        const std::uint64_t names =
            field_mix(field_mix(0, field_of(s, id, address_field_last)), field_of(s, id, address_field_first));
        s.live.push_back(LiveRecord{id, content, names});
    }
}

// On failure adds exactly one line to the report and returns false, leaving the side without live
// records.
bool side_load(Side& s, const std::string& dir, DiffReport& rep) {
    s.img = file_image_load(dir, file_names[file_no][0]);
    const std::string who = std::string(s.label) + " " + s.img.name + ": ";
    if (s.img.missing) {
        rep.lines.push_back(who + "missing");
    } else if (s.img.error != 0) {
        rep.lines.push_back(who + "cannot be read (" + std::strerror(s.img.error) + ")");
    } else if (s.img.bytes.size() < descriptor().record_size) {
        rep.lines.push_back(who + text_format("shorter than one record (%zu bytes, record size %d)", s.img.bytes.size(),
                                              int(descriptor().record_size)));
    } else {
        s.rf = RecordFile{s.img.bytes, descriptor().record_size};
        side_index(s);
        return true;
    }
    return false;
}

// The fields of two records that differ, by name in catalogue order.
std::vector<const char*> fields_differing(const Side& a, std::int32_t ra, const Side& b, std::int32_t rb) {
    const FileDescriptor& fd = descriptor();
    std::vector<const char*> names;
    for (int f = 1; f <= fd.field_count; ++f) {
        const FieldDescriptor& field = fd.fields[std::size_t(f)];
        // A memo field is compared by its chain's text. Comparing the stored links would report a
        // chain as changed when only its record numbers moved.
        const bool same = field.type == 'M'
                              ? a.walks.text_from(memo_link(a.rf.record(ra), field)) ==
                                    b.walks.text_from(memo_link(b.rf.record(rb), field))
                              : texts_equal(field_of(a, ra, f), field_of(b, rb, f));
        if (!same) names.push_back(field.name);
    }
    return names;
}

// An exact byte comparison: a different case or a trailing blank makes another name.
bool names_equal(const Side& a, std::int32_t ra, const Side& b, std::int32_t rb) {
    return texts_equal(field_of(a, ra, address_field_last), field_of(b, rb, address_field_last)) &&
           texts_equal(field_of(a, ra, address_field_first), field_of(b, rb, address_field_first));
}

constexpr std::size_t no_match = std::size_t(-1);

// Pairs records of OLD with unused records of NEW whose hash (by `hash_of`)
// agrees and that `equal` accepts. NEW's candidates are sorted by hash; in a
// run of equal hashes a cursor skips the used ones at its front, so records
// alike by the thousand are still paired in linear time.
template <class OldHash, class NewHash, class Equal>
void records_pair(const std::vector<std::size_t>& olds, const std::vector<std::size_t>& news, OldHash hash_of_old,
                  NewHash hash_of_new, Equal equal, std::vector<std::uint8_t>& new_used,
                  std::vector<std::size_t>& paired) {
    std::vector<std::size_t> order = news;
    // Equal hashes are ordered by position, so the earliest free NEW record of a run is taken
    // first.
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const std::uint64_t hx = hash_of_new(x), hy = hash_of_new(y);
        return hx != hy ? hx < hy : x < y;
    });
    // Only the entry at the head of a run is used. With hashes 5, 5, 5, 9, the first OLD record of
    // hash 5 takes position 0; the second finds it used, moves cursor[0] to 1 and takes position
    // 1.
    std::vector<std::size_t> cursor(order.size());
    std::iota(cursor.begin(), cursor.end(), std::size_t(0));
    for (std::size_t o : olds) {
        const std::uint64_t h = hash_of_old(o);
        const auto first = std::lower_bound(order.begin(), order.end(), h,
                                            [&](std::size_t x, std::uint64_t v) { return hash_of_new(x) < v; });
        const auto start = std::size_t(first - order.begin());
        // If no candidate has hash h, start is the head of the next higher run or the end. The
        // hash test then fails at once and that run's cursor is stored back unchanged.
        std::size_t j = start < order.size() ? cursor[start] : start;
        while (j < order.size() && hash_of_new(order[j]) == h && new_used[order[j]]) ++j;
        if (start < order.size()) cursor[start] = j;
        // Hashes can collide, so `equal` may refuse a candidate and used ones may lie behind it.
        // The rest of the run is therefore searched, testing new_used again.
        for (; j < order.size() && hash_of_new(order[j]) == h; ++j) {
            if (!new_used[order[j]] && equal(o, order[j])) {
                new_used[order[j]] = 1;
                // Indexed by position in the full live list, so `paired` must span all OLD records
                // even when `olds` holds only some.
                paired[o] = order[j];
                break;
            }
        }
    }
}

}  // namespace

DiffReport diff_databases(const std::string& old_dir, const std::string& new_dir) {
    DiffReport rep;
    catalogue_load();
    Side olds{old_label, {}, {}, {}, {}};
    Side news{new_label, {}, {}, {}, {}};
    // Both sides are loaded before either result is tested, so two bad files are both reported.
    const bool old_ok = side_load(olds, old_dir, rep);
    const bool new_ok = side_load(news, new_dir, rep);
    if (!old_ok || !new_ok) {
        rep.result = DiffResult::unreadable;
        rep.summary = "unreadable: " + count_text(std::int64_t(rep.lines.size()), "data file") + " missing or unreadable";
        return rep;
    }
    const std::size_t n_old = olds.live.size(), n_new = news.live.size();
    rep.old_live = std::int64_t(n_old);

    std::vector<std::uint8_t> new_used(n_new, 0);
    std::vector<std::size_t> same(n_old, no_match), alike(n_old, no_match);
    std::vector<std::size_t> all_old(n_old), all_new(n_new);
    std::iota(all_old.begin(), all_old.end(), std::size_t(0));
    std::iota(all_new.begin(), all_new.end(), std::size_t(0));
    // Exact matches must go first. If OLD has Ann Smith with phones 1 and 2 and NEW has her with 2
    // and 3, this pairs the 2s and leaves one change, 1 to 3; pairing by name at once would report
    // two.
    records_pair(
        all_old, all_new, [&](std::size_t i) { return olds.live[i].content; },
        [&](std::size_t i) { return news.live[i].content; },
        [&](std::size_t o, std::size_t n) {
            return fields_differing(olds, olds.live[o].number, news, news.live[n].number).empty();
        },
        new_used, same);

    // Both lists stay in ascending order, which keeps the second pass in record order.
    std::vector<std::size_t> old_left, new_left;
    for (std::size_t i = 0; i < n_old; ++i) {
        if (same[i] == no_match) old_left.push_back(i);
    }
    for (std::size_t i = 0; i < n_new; ++i) {
        if (!new_used[i]) new_left.push_back(i);
    }
    records_pair(
        old_left, new_left, [&](std::size_t i) { return olds.live[i].names; },
        [&](std::size_t i) { return news.live[i].names; },
        [&](std::size_t o, std::size_t n) { return names_equal(olds, olds.live[o].number, news, news.live[n].number); },
        new_used, alike);

    for (std::size_t i : old_left) {
        const std::int32_t r = olds.live[i].number;
        const auto last = field_of(olds, r, address_field_last);
        const auto first = field_of(olds, r, address_field_first);
        std::string line = text_format("record %d (LAST %s, FIRST %s) is ", r, text_quote(last.data(), int(last.size())).c_str(),
                                       text_quote(first.data(), int(first.size())).c_str());
        if (alike[i] == no_match) {
            ++rep.missing;
            rep.lines.push_back(line + "missing");
            continue;
        }
        ++rep.changed;
        const std::int32_t nr = news.live[alike[i]].number;
        line += text_format("changed in new record %d:", nr);
        const char* sep = " ";
        // Never empty: two records without a difference would have been paired in the first pass.
        // LAST and FIRST cannot appear, since names_equal required them to agree.
        for (const char* name : fields_differing(olds, r, news, nr)) {
            line += std::string(sep) + name;
            sep = ", ";
        }
        rep.lines.push_back(line);
    }
    // Counted after both passes, so the partner of a changed record is not also counted as more.
    rep.more_in_new = std::int64_t(std::count(new_used.begin(), new_used.end(), std::uint8_t(0)));
    const std::string more = text_format("%lld more in NEW", static_cast<long long>(rep.more_in_new));
    // An OLD without live records also ends here, as same.
    if (rep.missing == 0 && rep.changed == 0) {
        rep.result = DiffResult::same;
        rep.summary = "same: all " + count_text(rep.old_live, "live record") + " of OLD are in NEW unchanged, " + more;
    } else {
        rep.result = DiffResult::differs;
        rep.summary = text_format("differs: %lld missing, %lld changed of ", static_cast<long long>(rep.missing),
                                  static_cast<long long>(rep.changed)) +
                      count_text(rep.old_live, "live record") + " of OLD, " + more;
    }
    return rep;
}

int diff_command(const std::string& old_dir, const std::string& new_dir, std::FILE* out) {
    const DiffReport rep = diff_databases(old_dir, new_dir);
    for (const std::string& line : rep.lines) std::fprintf(out, "%s\n", line.c_str());
    std::fprintf(out, "%s\n", rep.summary.c_str());
    // The enum's values are the exit statuses, so renumbering them changes what the command
    // returns.
    return int(rep.result);
}

}  // namespace addrdb
