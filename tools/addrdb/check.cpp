/*
 * Checks the catalogue's data files and their indexes in a directory without changing them, and
 * reports problems, a forecast of what a purge would leave, and a summary. For each data file,
 * check_database loads an image, checks its status record, free chain and memo chains, makes the
 * forecast, and then passes the resulting DataState to a new IndexChecker for each index. Findings
 * are added to one shared CheckReport through Checker, and a check goes on after a problem as far
 * as the data allows. The links read from the files are range-checked and the records marked, so
 * damaged chains end. The summary has to come last, because it is made from the problems and
 * counts collected before.
 */
#include "addrdb/check.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "addrdb/memo_walk.h"
#include "addrdb/raw_format.h"
#include "addrdb/report_text.h"
#include "app/catalogue.h"

namespace addrdb {
namespace {

constexpr int key_length_limit = 41;   // the index cuts longer key lengths to this

// Marks kept per record or page while walking a file.
constexpr std::uint8_t mark_free = 1;   // on the free chain
// The two marks are separate bits, so one page can carry both; page_enter reports that case.
constexpr std::uint8_t mark_tree = 2;   // reached from the root of an index

// Refers to the caller's report and does not own it, so the report has to outlive the Checker.
struct Checker {
    CheckReport& report;

    void problem(const std::string& file, const std::string& text) { report.problems.push_back(file + ": " + text); }
};

// What a record file is made of: "record" units for data files, "page" for
// index files.
struct Unit {
    // Messages form the plural by adding an "s", so the noun must allow that.
    const char* noun;        // "record" or "page"
    const char* size_name;   // "record size" or "page size"
};
constexpr Unit unit_record{"record", "record size"};
constexpr Unit unit_page{"page", "page size"};

// The status record and the file length. False when the file does not hold
// even record 0, and nothing else can be checked.
bool status_check(Checker& ck, const FileImage& img, int size, Unit unit, RecordFile& rf, StatusFields& st) {
    // Set before the length test, so rf and st may be used only when the result is true.
    rf = RecordFile{img.bytes, size};
    if (img.bytes.size() < std::size_t(size)) {
        ck.problem(img.name, text_format("shorter than one %s (%zu bytes, %s %d)", unit.noun, img.bytes.size(),
                                         unit.size_name, size));
        return false;
    }
    // Reported but not fatal: the records in front of an incomplete tail can still be walked.
    if (img.bytes.size() % std::size_t(size) != 0) {
        ck.problem(img.name, text_format("length %zu is not a whole number of %d-byte %ss", img.bytes.size(), size,
                                         unit.noun));
    }
    st = status_decode(img.bytes.data());
    // The walk goes on with the catalogue's size, not with the one stored in the file.
    if (st.record_size != size) {
        ck.problem(img.name, text_format("status %s %d, expected %d", unit.size_name, st.record_size, size));
    }
    // Both counts include record 0. Later bounds come from the file length, never from this stored
    // count, so a wrong count cannot lead a walk outside the image.
    if (std::int64_t(st.record_count) != rf.records()) {
        ck.problem(img.name, text_format("status record count %d, file holds %lld %ss", st.record_count,
                                         static_cast<long long>(rf.records()), unit.noun));
    }
    return true;
}

// Record 0 is the status record, so links may name 1 to records - 1: a file of 10 records gives
// "1..9".
std::string range_text(std::int64_t records) {
    return text_format("1..%lld", static_cast<long long>(records - 1));
}

// Walks the free chain, marking its members. True when the chain ends
// properly (whatever its length), so that the marks are complete.
bool free_chain_check(Checker& ck, const FileImage& img, const RecordFile& rf, const StatusFields& st, Unit unit,
                      std::vector<std::uint8_t>& marks) {
    const std::int64_t n = rf.records();
    std::int64_t length = 0;
    // The record that held the current link; 0 means that the link came from the status record,
    // which selects the wording of the message.
    std::int64_t from = 0;
    std::int32_t cur = st.first_free;
    while (cur != chain_end) {
        // Has to come before cur is used as an index into marks and as a record number.
        if (cur < 1 || cur >= n) {
            if (from == 0) {
                ck.problem(img.name, text_format("free chain: first free %d out of range %s", cur, range_text(n).c_str()));
            } else {
                ck.problem(img.name, text_format("free chain: %s %lld links to %d, out of range %s", unit.noun,
                                                 static_cast<long long>(from), cur, range_text(n).c_str()));
            }
            return false;
        }
        // A record already marked means a loop. As each step marks a new record, the walk takes at
        // most n - 1 steps.
        if (marks[std::size_t(cur)] & mark_free) {
            ck.problem(img.name, text_format("free chain: loops back to %s %d", unit.noun, cur));
            return false;
        }
        marks[std::size_t(cur)] |= mark_free;
        ++length;
        from = cur;
        // In a free record the header itself is the link to the next free one.
        cur = rf.header(cur);
    }
    // A wrong stored count still gives true: the chain was followed to its end, so the marks can
    // be relied on by the callers.
    if (length != st.free_count) {
        ck.problem(img.name, text_format("free chain holds %lld %s%s, status free count %d",
                                         static_cast<long long>(length), unit.noun, length == 1 ? "" : "s",
                                         st.free_count));
    }
    return true;
}

// The unsigned result turns a damaged link with its top bit set into a very large number, so the
// single test against n in memo_chains_check catches it.
std::uint32_t u32_at(std::span<const std::uint8_t> rec, std::size_t offset) {
    return std::uint32_t(le32_get(rec.data() + offset));
}

// The memo chains of the live records. owner[m] is the live record whose
// chain holds memo record m: every step of a walk claims a new record, so no
// walk outlasts the file.
void memo_chains_check(Checker& ck, const FileImage& img, const FileDescriptor& fd, const RecordFile& rf) {
    const std::int64_t n = rf.records();
    // 0 means not claimed yet; it cannot be mistaken for an owner because live records are
    // numbered from 1.
    std::vector<std::int32_t> owner(std::size_t(n), 0);
    for (std::int64_t r = 1; r < n; ++r) {
        if (rf.header(r) != record_header_live) continue;
        // Fields are numbered from 1, and those of type 'M' hold the number of their first memo
        // record, 0 for none.
        for (int f = 1; f <= fd.field_count; ++f) {
            const FieldDescriptor& field = fd.fields[std::size_t(f)];
            if (field.type != 'M') continue;
            const auto rec_no = static_cast<long long>(r);
            std::uint32_t cur = u32_at(rf.record(r), field.offset);
            while (cur != 0) {
                if (cur >= std::uint64_t(n)) {
                    ck.problem(img.name, text_format("record %lld %s: memo link %u out of range %s", rec_no,
                                                     field.name, cur, range_text(n).c_str()));
                    break;
                }
                // Tested before the general case below, so that meeting this record's own claim is
                // told apart from running into another record's chain.
                if (owner[cur] == r) {
                    ck.problem(img.name,
                               text_format("record %lld %s: memo chain loops back to record %u", rec_no, field.name, cur));
                    break;
                }
                if (owner[cur] != 0) {
                    ck.problem(img.name, text_format("record %lld %s: memo record %u is also in the chain of record %d",
                                                     rec_no, field.name, cur, owner[cur]));
                    break;
                }
                // Checked before the claim, so a record of the wrong class does not get an owner,
                // and its last bytes are not followed as a link.
                const std::int32_t h = rf.header(cur);
                if (h != record_header_memo) {
                    ck.problem(img.name, text_format("record %lld %s: memo record %u has header %d, expected %d", rec_no,
                                                     field.name, cur, h, record_header_memo));
                    break;
                }
                owner[cur] = std::int32_t(r);
                // The link to the next memo record is in the last four bytes of the record: at
                // offset 96 if records have 100 bytes.
                cur = u32_at(rf.record(cur), std::size_t(fd.record_size) - 4);
            }
        }
    }
}

// The data file: record classes, free records off the chain, memo chains.
struct DataState {
    RecordFile rf;
    // Stays false when the data file could not be loaded or is shorter than one record; rf must
    // not be used then.
    bool usable = false;
};

void data_check(Checker& ck, const FileImage& img, int file, DataState& ds) {
    StatusFields st;
    const FileDescriptor& fd = file_descriptors[std::size_t(file)];
    // ds.usable is still false here, so the indexes will be checked for structure but not compared
    // with the data.
    if (!status_check(ck, img, fd.record_size, unit_record, ds.rf, st)) return;
    ds.usable = true;
    const RecordFile& rf = ds.rf;
    const std::int64_t n = rf.records();

    std::vector<std::uint8_t> marks(std::size_t(n), 0);
    const bool chain_whole = free_chain_check(ck, img, rf, st, unit_record, marks);

    for (std::int64_t r = 1; r < n; ++r) {
        // Whatever is neither live nor memo counts as freed, because a free record's header holds
        // a chain link and so has no single value.
        const std::int32_t h = rf.header(r);
        if (h == record_header_live) {
            ++ck.report.live;
        } else if (h == record_header_memo) {
            ++ck.report.memo;
        } else {
            ++ck.report.freed;
            // If the chain broke off, the records behind the break are unmarked through no error
            // of their own, and each would give a misleading line.
            if (chain_whole && !(marks[std::size_t(r)] & mark_free)) {
                ck.problem(img.name, text_format("record %lld is freed (header %d) but not on the free chain",
                                                 static_cast<long long>(r), h));
            }
        }
    }

    memo_chains_check(ck, img, fd, rf);
}

// One index item in walk order. The key is borrowed from the item view, not copied, and its length
// is carried with it.
struct Entry {
    const std::uint8_t* key;
    std::int32_t key_len;
    std::int32_t ref;
};

// A page whose visit is not finished. next tells where to resume when the walk comes back from a
// child, and count is already limited to what a page can hold.
struct Frame {
    std::int32_t page;
    int count;
    int depth;
    bool leaf;
    int next;   // 0: the leftmost child is next, i >= 1: item i
};

// One index file: status, free pages, the tree walked in key order, and
// the entries against the data file.
class IndexChecker {
public:
    IndexChecker(Checker& ck, const FileImage& img, int key_length, bool duplicates)
        : ck_(ck), img_(img), k_(std::min(key_length, key_length_limit)), dup_(duplicates) {}

    // Order matters: the free chain is marked before the tree walk so that page_enter can see a
    // page that is in both, and the walk fills entries_ before data_compare reads it.
    void run(int file, int key, const DataState& data) {
        StatusFields st;
        if (!status_check(ck_, img_, page_size(k_), unit_page, rf_, st)) return;
        n_ = rf_.records();
        marks_.assign(std::size_t(n_), 0);
        // Taken after status_check, so a wrong status field alone does not suppress the leak
        // check.
        const std::size_t before = ck_.report.problems.size();
        const bool chain_whole = free_chain_check(ck_, img_, rf_, st, unit_page, marks_);
        tree_walk(st.root_page);
        // After a break in the tree or the chain, whole groups of pages stay unmarked. Reporting
        // them as leaks would only repeat the first problem, so this runs just when both walks
        // found nothing.
        if (chain_whole && ck_.report.problems.size() == before) leak_check();
        if (data.usable) data_compare(file, key, data.rf);
    }

private:
    void problem(const std::string& text) { ck_.problem(img_.name, text); }

    bool child_valid(std::int32_t page, int item, std::int32_t child) {
        if (child >= 1 && child < n_) return true;
        if (item == 0) {
            problem(text_format("page %d leftmost child %d out of range %s", page, child, range_text(n_).c_str()));
        } else {
            problem(text_format("page %d item %d: child page %d out of range %s", page, item, child,
                                range_text(n_).c_str()));
        }
        return false;
    }

    // Checks a page on its first visit; false when it is not to be entered.
    bool page_enter(std::int32_t page, int depth, bool root, Frame& frame) {
        // Stops loops and shared subtrees: a page is entered once, on its first visit.
        if (marks_[std::size_t(page)] & mark_tree) {
            problem(text_format("page %d is reached twice in the tree", page));
            return false;
        }
        marks_[std::size_t(page)] |= mark_tree;
        if (marks_[std::size_t(page)] & mark_free) problem(text_format("page %d is in the tree and on the free chain", page));
        const PageView pv{rf_.record(page), k_};
        int count = pv.count();
        // The root may hold a single item; other pages must hold at least page_order.
        const int least = root ? 1 : page_order;
        if (count < least || count > page_items_max) {
            problem(text_format("page %d holds %d item%s, expected %d..%d", page, count, count == 1 ? "" : "s", least,
                                page_items_max));
            // Limits a count that is too high so that the item loops do not read beyond the page.
            // A count that is too low is kept, and the walk then visits just those items.
            count = std::min(count, page_items_max);
        }
        // A page without a leftmost child is a leaf. Right links found in a leaf are reported
        // below but not followed by tree_walk.
        const bool leaf = pv.leftmost() == 0;
        for (int i = 1; i <= count; ++i) {
            const ItemView it = pv.item(i);
            if (!it.terminated) problem(text_format("page %d item %d: key not terminated", page, i));
            if (leaf && it.right != 0) problem(text_format("leaf page %d item %d has child page %d", page, i, it.right));
        }
        if (leaf) {
            // Depths start at 1, so 0 means that no leaf has been met. The first leaf sets the
            // depth that the others must share, since all leaves of a balanced tree are on one
            // level.
            if (leaf_depth_ == 0) {
                leaf_depth_ = depth;
            } else if (depth != leaf_depth_) {
                problem(text_format("leaf page %d at depth %d, first leaf at depth %d", page, depth, leaf_depth_));
            }
        }
        frame = Frame{page, count, depth, leaf, 0};
        return true;
    }

    void entry_visit(std::int32_t page, int i, const ItemView& it) {
        // The comparison runs across page borders, because items arrive in walk order. Equality
        // counts as an error too.
        if (have_prev_ && entry_compare(prev_, it, dup_) >= 0) problem(text_format("page %d item %d is out of order", page, i));
        // Updated even after an error, so one misplaced entry does not make all later ones fail:
        // for A, D, B, C only B is reported.
        prev_ = it;
        have_prev_ = true;
        entries_.push_back(Entry{it.key, it.key_len, it.ref});
    }

    // In-order walk with an explicit stack: every page is entered at most
    // once, so the walk is bounded by the file whatever its links say.
    void tree_walk(std::int32_t root) {
        // Root 0 is an empty index, which is valid; data_compare then reports any live records as
        // missing.
        if (root == 0) return;
        if (root < 1 || root >= n_) {
            problem(text_format("root page %d out of range %s", root, range_text(n_).c_str()));
            return;
        }
        std::vector<Frame> stack;
        Frame f{};
        if (page_enter(root, 1, true, f)) stack.push_back(f);
        while (!stack.empty()) {
            Frame& top = stack.back();
            // A page with two items takes the steps 0, 1 and 2: leftmost child, item 1 and its
            // right child, item 2 and its right child. At 3 it is finished.
            if (top.next > top.count) {
                stack.pop_back();
                continue;
            }
            const PageView pv{rf_.record(top.page), k_};
            std::int32_t child = 0;
            if (top.next == 0) {
                child = pv.leftmost();
            } else {
                const ItemView it = pv.item(top.next);
                // The item is visited before its right child is entered; its left side was
                // finished in the step before. This gives ascending key order.
                entry_visit(top.page, top.next, it);
                child = it.right;
            }
            // Advanced before a child is pushed, so that the walk resumes at the next step.
            const int item = top.next++;
            if (top.leaf) continue;
            // Copied out because push_back may move the stack's storage, after which top would
            // refer to freed memory.
            const std::int32_t page = top.page;
            const int depth = top.depth;
            // The range test must come first, since page_enter uses the child number as an index.
            if (child_valid(page, item, child) && page_enter(child, depth + 1, false, f)) stack.push_back(f);
        }
    }

    void leak_check() {
        // Page 0 is the status page and belongs to neither structure, so it is left out.
        for (std::int64_t p = 1; p < n_; ++p) {
            if (marks_[std::size_t(p)] == 0) {
                problem(text_format("page %lld is neither in the tree nor on the free chain", static_cast<long long>(p)));
            }
        }
    }

    // The key the index should hold for data record r, cut to the key length.
    int expected_key(char* out, int file, int key, const RecordFile& data, std::int64_t r) const {
        // The full key stays in out with its terminator; only the returned length is cut. Callers
        // must therefore use the length: a 50-character key under a limit of 41 gives 41.
        catalogue_key_build_from(out, file, key, data.record(r));
        const int len = int(std::strlen(out));
        return std::min(len, k_);
    }

    void data_compare(int file, int key, const RecordFile& data) {
        const std::int64_t nd = data.records();
        // Set for records that have a correct entry; the second loop reports the live records left
        // at 0.
        std::vector<std::uint8_t> found(std::size_t(nd), 0);
        char want[256];
        for (const Entry& e : entries_) {
            const std::string shown = text_quote(e.key, e.key_len);
            // The reference comes from the file, so it is tested before it is used to fetch a
            // header or a record.
            if (e.ref < 1 || e.ref >= nd) {
                problem(text_format("entry %s points at record %d, out of range %s", shown.c_str(), e.ref,
                                    range_text(nd).c_str()));
                continue;
            }
            const std::int32_t h = data.header(e.ref);
            if (h != record_header_live) {
                problem(text_format("entry %s points at record %d, which is not live (header %d)", shown.c_str(), e.ref, h));
                continue;
            }
            const int len = expected_key(want, file, key, data, e.ref);
            // A record with a wrong key is not marked as found. If its right entry is absent as
            // well, the record gives two lines: this one and "is missing" below.
            if (key_compare(e.key, e.key_len, reinterpret_cast<const std::uint8_t*>(want), len) != 0) {
                problem(text_format("entry %s points at record %d, whose key is %s", shown.c_str(), e.ref,
                                    text_quote(reinterpret_cast<const std::uint8_t*>(want), len).c_str()));
                continue;
            }
            if (found[std::size_t(e.ref)]) {
                problem(text_format("entry %s for record %d appears twice", shown.c_str(), e.ref));
                continue;
            }
            found[std::size_t(e.ref)] = 1;
        }
        // The opposite direction: from the live records back to the index, which finds entries
        // that are absent altogether.
        for (std::int64_t r = 1; r < nd; ++r) {
            if (data.header(r) != record_header_live || found[std::size_t(r)]) continue;
            const int len = expected_key(want, file, key, data, r);
            problem(text_format("record %lld (key %s) is missing", static_cast<long long>(r),
                                text_quote(reinterpret_cast<const std::uint8_t*>(want), len).c_str()));
        }
    }

    Checker& ck_;
    const FileImage& img_;
    int k_;
    bool dup_;
    RecordFile rf_;
    std::int64_t n_ = 0;
    std::vector<std::uint8_t> marks_;
    // Filled by the walk and, like prev_, have_prev_ and leaf_depth_, not reset by run, so each
    // index file needs its own IndexChecker.
    std::vector<Entry> entries_;
    ItemView prev_{};
    bool have_prev_ = false;
    int leaf_depth_ = 0;
};

// ---- Purge preview ------------------------------------------------------------

// Keys an index without duplicates would refuse: all but the first of each
// key among the copied records, keys cut to the index's key length.
std::int64_t keys_refused(int file, int key, int k, const RecordFile& rf) {
    // Holds its own copies of the keys, because the text buffer is reused for each record.
    std::unordered_set<std::string> seen;
    std::int64_t refused = 0;
    char text[256];
    for (std::int64_t r = 1; r < rf.records(); ++r) {
        if (rf.header(r) != record_header_live) continue;
        catalogue_key_build_from(text, file, key, rf.record(r));
        const std::string_view cut(text, std::min(std::strlen(text), std::size_t(k)));
        // emplace gives false when the cut key is already there. With k = 3, "ABCD", "ABCE" and
        // "XYZ" give one refusal, as the first two both become "ABC".
        if (!seen.emplace(cut).second) ++refused;
    }
    return refused;
}

PurgePreview purge_preview_make(int file, const FileImage& img, const DataState& ds) {
    PurgePreview pv;
    pv.file = file;
    // One place more than there are keys, so that key numbers from 1 index directly; place 0 is
    // not used.
    pv.keys.assign(catalogue_key_max + 1, 0);
    pv.refused.assign(catalogue_key_max + 1, 0);
    // possible keeps its initial value here, and preview_lines_make prints a single line for the
    // file instead of figures.
    if (!ds.usable) return pv;
    pv.possible = true;
    const FileDescriptor& fd = file_descriptors[std::size_t(file)];
    const RecordFile& rf = ds.rf;
    const std::int64_t n = rf.records();
    const MemoWalks walks = memo_walks_find(rf);
    std::vector<std::uint8_t> reached(std::size_t(n), 0);
    std::int64_t memo_seen = 0;
    for (std::int64_t r = 1; r < n; ++r) {
        const std::int32_t h = rf.header(r);
        if (h == record_header_memo) {
            ++memo_seen;
        } else if (h != record_header_live) {
            ++pv.purged;
        } else {
            ++pv.copied;
            for (int f = 1; f <= fd.field_count; ++f) {
                const FieldDescriptor& field = fd.fields[std::size_t(f)];
                if (field.type != 'M') continue;
                const std::uint32_t link = u32_at(rf.record(r), field.offset);
                // Counted for each link, while reached marks a record once however many links lead
                // to it. A memo record shared by two chains therefore adds twice here but is taken
                // off once in the orphan count below.
                pv.memo_copied += walks.records_from(link);
                memo_walk_mark(rf, link, reached);
            }
        }
    }
    // Memo records present minus those reached from live records; the rest would be left out of
    // the copy.
    pv.memo_orphans = memo_seen - std::count(reached.begin(), reached.end(), std::uint8_t(1));
    pv.bytes_now = std::int64_t(img.bytes.size());
    // The 1 is the status record. With 10 records, 3 memo records and a record size of 100, the
    // new file has 1400 bytes.
    pv.bytes_after = (1 + pv.copied + pv.memo_copied) * rf.record_size;
    for (int key = 1; key <= catalogue_key_max; ++key) {
        const int k = key_length[std::size_t(file)][std::size_t(key)];
        // A length of 0 means that this file has no index with this number.
        if (k == 0) continue;
        // An index that allows duplicates refuses nothing, so its key count equals the number of
        // copied records.
        if (key_duplicates[std::size_t(file)][std::size_t(key)] == 0) {
            pv.refused[std::size_t(key)] = keys_refused(file, key, std::min(k, key_length_limit), rf);
        }
        pv.keys[std::size_t(key)] = pv.copied - pv.refused[std::size_t(key)];
    }
    return pv;
}

constexpr const char* preview_prefix = "purge preview: ";

void preview_lines_make(CheckReport& rep) {
    auto line = [&rep](const char* file, const std::string& text) {
        rep.preview_lines.push_back(std::string(preview_prefix) + file + ": " + text);
    };
    for (const PurgePreview& pv : rep.previews) {
        const auto& names = file_names[std::size_t(pv.file)];
        if (!pv.possible) {
            line(names[0], "none, the data file cannot be opened");
            continue;
        }
        line(names[0], count_text(pv.copied, "record") + " copied with " + count_text(pv.memo_copied, "memo record"));
        line(names[0], count_text(pv.purged, "record") + " purged, " + count_text(pv.memo_orphans, "memo record") +
                           " of no live record left out");
        // Can be negative, because memo records reached through several links are counted once per
        // link. The wording below then changes, so no negative byte count is printed.
        const std::int64_t gain = pv.bytes_now - pv.bytes_after;
        const std::string sizes = text_format("(%lld -> %lld bytes)", static_cast<long long>(pv.bytes_now),
                                              static_cast<long long>(pv.bytes_after));
        line(names[0], gain >= 0 ? count_text(gain, "byte") + " reclaimed " + sizes
                                 : "no bytes reclaimed, " + count_text(-gain, "byte") + " more " + sizes);
        for (int key = 1; key <= catalogue_key_max; ++key) {
            if (key_length[std::size_t(pv.file)][std::size_t(key)] == 0) continue;
            std::string text = count_text(pv.keys[std::size_t(key)], "key") + " after the rebuild";
            const std::int64_t refused = pv.refused[std::size_t(key)];
            if (refused > 0) text += ", " + count_text(refused, "key") + " refused as duplicates";
            line(names[std::size_t(key)], text);
        }
    }
}

// An absent or unreadable file adds both a problem line and to files_unreadable; the second makes
// summary_make choose its strongest result.
bool image_readable(Checker& ck, const FileImage& img) {
    if (img.missing) {
        ck.problem(img.name, "missing");
    } else if (img.error != 0) {
        ck.problem(img.name, text_format("cannot be read (%s)", std::strerror(img.error)));
    } else {
        return true;
    }
    ++ck.report.files_unreadable;
    return false;
}

void summary_make(CheckReport& rep) {
    // Unreadable outranks damaged, because what could not be read was not checked. The problem
    // total includes the lines for the unreadable files themselves.
    if (rep.files_unreadable > 0) {
        rep.result = CheckResult::unreadable;
        rep.summary = text_format("unreadable: %d file%s missing or unreadable, %zu problem%s in all", rep.files_unreadable,
                                  rep.files_unreadable == 1 ? "" : "s", rep.problems.size(),
                                  rep.problems.size() == 1 ? "" : "s");
    } else if (!rep.problems.empty()) {
        rep.result = CheckResult::damaged;
        rep.summary = text_format("damaged: %zu problem%s", rep.problems.size(), rep.problems.size() == 1 ? "" : "s");
    } else {
        rep.result = CheckResult::healthy;
        // These counts are sums over the data files, since data_check adds to the same report for
        // each of them.
        rep.summary = text_format("healthy: %lld live records, %lld memo records, %lld free records",
                                  static_cast<long long>(rep.live), static_cast<long long>(rep.memo),
                                  static_cast<long long>(rep.freed));
    }
}

}  // namespace

CheckReport check_database(const std::string& dir) {
    CheckReport rep;
    Checker ck{rep};
    // Must run before the loops, which take file names, key lengths and record layouts from the
    // catalogue tables.
    catalogue_load();
    for (int file = 1; file <= catalogue_file_count; ++file) {
        // New for each data file, so usable is false again and one file's records are never
        // compared with another's indexes.
        DataState data;
        const FileImage dimg = file_image_load(dir, file_names[std::size_t(file)][0]);
        if (image_readable(ck, dimg)) data_check(ck, dimg, file, data);
        // Called for an unreadable data file too, so the report has one preview for each file
        // number.
        rep.previews.push_back(purge_preview_make(file, dimg, data));
        for (int key = 1; key <= catalogue_key_max; ++key) {
            const int k = key_length[std::size_t(file)][std::size_t(key)];
            if (k == 0) continue;
            const FileImage ximg = file_image_load(dir, file_names[std::size_t(file)][std::size_t(key)]);
            // One unreadable index skips only itself; the remaining indexes of the file are still
            // checked.
            if (!image_readable(ck, ximg)) continue;
            IndexChecker ic(ck, ximg, k, key_duplicates[std::size_t(file)][std::size_t(key)] != 0);
            // Runs even when the data file is not usable: the index's own structure can be checked
            // without it.
            ic.run(file, key, data);
        }
    }
    preview_lines_make(rep);
    summary_make(rep);
    return rep;
}

int check_command(const std::string& dir, std::FILE* out) {
    const CheckReport rep = check_database(dir);
    for (const std::string& line : rep.problems) std::fprintf(out, "%s\n", line.c_str());
    for (const std::string& line : rep.preview_lines) std::fprintf(out, "%s\n", line.c_str());
    std::fprintf(out, "%s\n", rep.summary.c_str());
    // The numeric value of the result is what the caller gets, so the values of CheckResult are
    // part of this function's contract.
    return int(rep.result);
}

}  // namespace addrdb
