/*
 * Builds address databases byte by byte, so that tests can make both sound files and damaged ones.
 * Records are collected in a RawData; index_entries derives the sorted keys from the live ones,
 * index_build packs them into tree pages, and the image functions put a status block in front
 * before the bytes go to disk. That block takes the place of number 0 in each file, so records and
 * pages are numbered from 1 and a link of 0 means none. The file_put functions patch finished
 * files, data_load reads a data file back, and purge_expected works out the compacted contents.
 */
#include "support/db_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/catalogue.h"

namespace db_fixture {

namespace fs = std::filesystem;
using namespace addrdb;

TempDir::TempDir() {
    // The name is drawn from the process and a counter, not from the clock:
    // parallel test programs then never meet in one directory.
    static int serial = 0;
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        // The random number keeps processes apart, the counter the objects within one process.
        const fs::path p = base / ("addrdb-test-" + std::to_string(rd()) + "-" + std::to_string(++serial));
        std::error_code ec;
        // Answers true only for a directory that this call created, so a name already taken leads
        // to another draw.
        if (fs::create_directory(p, ec)) {
            path_ = p.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored and does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const char* name) const { return (fs::path(path_) / name).string(); }

bool db_generate(const std::string& dir, const GenOptions& options, std::string& error) {
    return gen_database(dir, options, error);
}

namespace {

// Field numbers count from 1, the layout table from 0. Text that is too long is cut and gets no
// terminator: in a field of 2 bytes "NYC" is stored as "NY". Shorter text is followed by the zeros
// the record was filled with.
void text_put(Record& r, int field, const std::string& text) {
    const FieldLayout& f = address_layout[std::size_t(field - 1)];
    std::memcpy(r.data() + f.offset, text.data(), std::min(text.size(), std::size_t(f.size)));
}

}  // namespace

Person person_named(const std::string& last, const std::string& first) {
    Person p;
    p.last = last;
    p.first = first;
    return p;
}

// The link memo_first is the record number of the first memo, 0 for a person without one. The
// header keeps the zero of the initial fill.
Record record_person(const Person& p, std::uint32_t memo_first) {
    Record r(address_record_size, 0);
    text_put(r, address_field_add1, p.add1);
    text_put(r, address_field_add, p.add);
    text_put(r, address_field_first, p.first);
    text_put(r, address_field_hphone, p.hphone);
    text_put(r, address_field_last, p.last);
    text_put(r, address_field_middle, p.middle);
    text_put(r, address_field_state, p.state);
    text_put(r, address_field_wphone, p.wphone);
    text_put(r, address_field_zip, p.zip);
    le32_put(r.data() + address_comments_offset, std::int32_t(memo_first));
    return r;
}

// The text lies between the header and the link and is cut there, so that a long memo cannot run
// into the link. A next of 0 ends the chain.
Record record_memo(const std::string& text, std::uint32_t next) {
    Record r(address_record_size, 0);
    le32_put(r.data(), record_header_memo);
    std::memcpy(r.data() + address_header_size, text.data(),
                std::min(text.size(), std::size_t(address_memo_link_offset - address_header_size)));
    le32_put(r.data() + address_memo_link_offset, std::int32_t(next));
    return r;
}

// A freed record uses its header as the link to the next freed one, the last holding chain_end, as
// in sample_data.
Record record_freed(std::int32_t link) {
    Record r(address_record_size, 0);
    le32_put(r.data(), link);
    return r;
}

// Gives the entries of one key in the order the tree needs. Memos and freed records have no
// entries.
std::vector<IndexEntry> index_entries(const RawData& data, int key) {
    std::vector<IndexEntry> out;
    const int k = key_length[1][std::size_t(key)];
    char buf[256];
    for (std::size_t i = 0; i < data.records.size(); ++i) {
        const auto ref = std::int32_t(i + 1);
        if (le32_get(data.records[i].data()) != record_header_live) continue;
        // Records listed in unindexed are live but get no entry, which lets a test make an index
        // that lacks them.
        if (std::find(data.unindexed.begin(), data.unindexed.end(), ref) != data.unindexed.end()) continue;
        catalogue_key_build_from(buf, 1, key, data.records[i]);
        std::string s(buf);
        if (s.size() > std::size_t(k)) s.resize(std::size_t(k));
        out.push_back(IndexEntry{s, ref});
    }
    const bool dup = key_duplicates[1][std::size_t(key)] != 0;
    std::stable_sort(out.begin(), out.end(), [dup](const IndexEntry& a, const IndexEntry& b) {
        // Comparing one byte more than the shorter key takes in its NUL, so "Ann" sorts before
        // "Anna": the fourth byte is 0 against 'a'.
        const int c = std::memcmp(a.key.c_str(), b.key.c_str(), std::min(a.key.size(), b.key.size()) + 1);
        if (c != 0) return c < 0;
        // Where duplicates are not allowed equal keys compare as equal, and the stable sort leaves
        // them in record order.
        return dup && a.ref < b.ref;
    });
    return out;
}

namespace {

// One level of the tree: its entries and, above the leaves, the page of the
// subtree before each entry plus the one after the last.
struct Level {
    std::vector<IndexEntry> entries;
    std::vector<std::int32_t> children;   // empty for leaves, else entries + 1
};

}  // namespace

// Builds the tree from the leaves up: each round splits one level into pages and hands the entries
// between them to the level above, until a single page is left. Page numbers are positions in
// ix.pages counted from 1. With no entries there are no tree pages and the root is not set.
RawIndex index_build(const std::vector<IndexEntry>& entries, int key_length, int free_pages) {
    RawIndex ix;
    ix.key_length = key_length;
    Level level{entries, {}};
    if (!entries.empty()) {
        for (;;) {
            const std::size_t m = level.entries.size();
            // p pages of 18..36 items with p - 1 separators between them.
            const std::size_t p = m <= std::size_t(page_items_max) ? 1 : (m + 1 + 36) / 37;
            // The separators move up and are not stored on this level. 100 entries give p = 137 /
            // 37 = 3, so 98 items stay in pages of 33, 33 and 32, and 2 separators form the next
            // level.
            const std::size_t items = m - (p - 1);
            Level up;
            std::size_t at = 0;
            for (std::size_t i = 0; i < p; ++i) {
                // The first items % p pages take one item more, which keeps page sizes within one
                // of each other.
                const std::size_t n = items / p + (i < items % p ? 1 : 0);
                std::vector<ItemImage> page_items;
                for (std::size_t j = 0; j < n; ++j) {
                    // Child at + j + 1 is the subtree after entry at + j; leaves have no children
                    // and store 0.
                    const std::int32_t right = level.children.empty() ? 0 : level.children[at + j + 1];
                    page_items.push_back(ItemImage{level.entries[at + j].ref, right, level.entries[at + j].key});
                }
                const std::int32_t leftmost = level.children.empty() ? 0 : level.children[at];
                ix.pages.push_back(page_encode(key_length, leftmost, page_items));
                up.children.push_back(std::int32_t(ix.pages.size()));
                at += n;
                // Stepping over the separator makes the subtree after it the leftmost child of the
                // next page. With 33 items on the first page, entry 33 moves up and the second
                // page begins with entry and child 34.
                if (i + 1 < p) up.entries.push_back(level.entries[at++]);
            }
            if (p == 1) break;
            level = std::move(up);
        }
        // The last page written is the root. This has to be noted before the free pages are
        // appended behind it.
        ix.root = std::int32_t(ix.pages.size());
    }
    for (int i = 0; i < free_pages; ++i) {
        std::vector<std::uint8_t> page(std::size_t(page_size(key_length)), 0);
        // Each free page links to the one added before it, so the last becomes the head: behind 4
        // tree pages, 2 free ones make page 6 the head, linking to page 5.
        le32_put(page.data(), ix.first_free);
        ix.pages.push_back(page);
        ix.first_free = std::int32_t(ix.pages.size());
        ++ix.free_count;
    }
    return ix;
}

// The status block is as long as a record, so record n starts at n times the record size. The
// count stored in it is one more than the records, as it includes the block itself.
std::vector<std::uint8_t> data_image(const RawData& data) {
    std::vector<std::uint8_t> out(address_record_size, 0);
    status_encode(out.data(), StatusFields{data.first_free, data.free_count, 0,
                                           std::int32_t(data.records.size() + 1), address_record_size});
    for (const Record& r : data.records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Laid out like the data file, but with the page size as the unit, which depends on the key
// length.
std::vector<std::uint8_t> index_image(const RawIndex& index) {
    const auto p = std::size_t(page_size(index.key_length));
    std::vector<std::uint8_t> out(p, 0);
    status_encode(out.data(), StatusFields{index.first_free, index.free_count, index.root,
                                           std::int32_t(index.pages.size() + 1), std::int32_t(p)});
    for (const auto& page : index.pages) out.insert(out.end(), page.begin(), page.end());
    return out;
}

void index_write(const std::string& path, const RawIndex& index) { file_write(path, index_image(index)); }

// The data file and its indexes come from the same RawData, so they agree except where unindexed
// leaves a record out.
void db_write_raw(const std::string& dir, const RawData& data, int index_free_pages) {
    file_write((fs::path(dir) / file_names[1][0]).string(), data_image(data));
    for (int k = 1; k <= catalogue_key_max; ++k) {
        const int len = key_length[1][std::size_t(k)];
        // A length of 0 marks a key number that is not in use, for which no file is written.
        if (len == 0) continue;
        index_write((fs::path(dir) / file_names[1][std::size_t(k)]).string(),
                    index_build(index_entries(data, k), len, index_free_pages));
    }
}

// A file that cannot be opened reads as empty, the same as one of no length.
std::vector<std::uint8_t> file_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void file_write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Rewrites the whole file. An offset near or past the end makes it grow with zeros: 4 bytes at
// offset 10 turn a file of 12 bytes into one of 14.
void file_put_i32(const std::string& path, std::size_t offset, std::int32_t value) {
    auto bytes = file_read(path);
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, 0);
    le32_put(bytes.data() + offset, value);
    file_write(path, bytes);
}

void file_put_byte(const std::string& path, std::size_t offset, std::uint8_t value) {
    auto bytes = file_read(path);
    if (bytes.size() < offset + 1) bytes.resize(offset + 1, 0);
    bytes[offset] = value;
    file_write(path, bytes);
}

// Cuts the file or fills it up with zeros, for instance to leave half a record at its end.
void file_resize(const std::string& path, std::size_t size) {
    auto bytes = file_read(path);
    bytes.resize(size, 0);
    file_write(path, bytes);
}

// A file too short for the status block gives an empty result. The list unindexed is not filled,
// since a data file does not hold it.
RawData data_load(const std::string& dir) {
    const std::vector<std::uint8_t> bytes = file_read(file_path_find(dir, file_names[1][0]));
    RawData d;
    if (bytes.size() < address_record_size) return d;
    const StatusFields st = status_decode(bytes.data());
    d.first_free = st.first_free;
    d.free_count = st.free_count;
    // Stops at the last whole record; a partial one at the end is dropped.
    for (std::size_t at = address_record_size; at + address_record_size <= bytes.size(); at += address_record_size) {
        d.records.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + address_record_size));
    }
    return d;
}

// Copies each live record with its memos directly before it and renumbers the links. Freed records
// and memos that no live record leads to are left out. In sample_data, record 3 with memos 41 and
// 42 becomes record 5, with its memos at 3 and 4.
RawData purge_expected(const RawData& data) {
    const std::size_t n = data.records.size();
    // The range is tested before the header is read, so a wild link ends the chain instead of
    // reading outside the records.
    auto memo_at = [&](std::uint32_t link) {
        return link >= 1 && link <= n && le32_get(data.records[link - 1].data()) == record_header_memo;
    };
    RawData out;
    for (const Record& owner : data.records) {
        if (le32_get(owner.data()) != record_header_live) continue;
        std::vector<std::uint32_t> chain;
        // Stops a chain that runs in a circle at the first memo met again. It starts afresh for
        // each owner, so a memo shared by two is copied for both.
        std::vector<bool> met(n + 1, false);
        for (auto link = std::uint32_t(le32_get(owner.data() + address_comments_offset)); memo_at(link) && !met[link];
             link = std::uint32_t(le32_get(data.records[link - 1].data() + address_memo_link_offset))) {
            met[link] = true;
            chain.push_back(link);
        }
        const auto first_new = std::int32_t(out.records.size() + 1);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            Record copy = data.records[chain[i] - 1];
            // New numbers follow one another, so each copy links to the next and the last to 0.
            // With first_new 3 and two memos, the links are 4 and 0.
            le32_put(copy.data() + address_memo_link_offset, i + 1 < chain.size() ? first_new + std::int32_t(i) + 1 : 0);
            out.add(copy);
        }
        Record copy = owner;
        le32_put(copy.data() + address_comments_offset, chain.empty() ? 0 : first_new);
        out.add(copy);
    }
    return out;
}

// Records 1 to 40 are live, 41 to 43 are memos, and 44 and 45 are freed. The later links are
// written as plain numbers, so adding or moving a record means changing them too.
RawData sample_data() {
    // The names are unsorted and mix capitals, small letters and an apostrophe, so index order
    // differs from record order.
    static const char* const lasts[40] = {
        "Miller", "adams",   "Baker",    "Zimmer",  "O'Hara",   "Nguyen", "Young",   "Clark",
        "Evans",  "Foster",  "GARCIA",   "Hughes",  "Ingram",   "James",  "Keller",  "Lopez",
        "Morris", "Norton",  "Owens",    "Parker",  "Quinn",    "Reed",   "Stone",   "Turner",
        "Upton",  "Vance",   "Walsh",    "Xu",      "Yates",    "Allen",  "Brooks",  "Carter",
        "Dixon",  "Ellis",   "Fisher",   "Grant",   "Hayes",    "Irwin",  "Jordan",  "Kent"};
    static const char* const firsts[40] = {
        "Anna",   "Ben",     "Carl",     "Dora",    "Emil",     "Fay",    "Gus",     "Hilda",
        "Ivan",   "Jill",    "Karl",     "Lena",    "Max",      "Nina",   "Otto",    "Pia",
        "Quentin", "Rita",   "Sam",      "Tina",    "Ulf",      "Vera",   "Walt",    "Xena",
        "Yuri",   "Zoe",     "abe",      "BETTY",   "Cy",       "Dee",    "Eli",     "Flo",
        "Gil",    "Hal",     "Ida",      "Joe",     "Kim",      "Lou",    "Mel",     "Ned"};
    RawData d;
    for (int i = 0; i < 40; ++i) {
        // Record 3 owns the chain 41, 42 and record 7 the single memo 43; the others have none.
        const std::uint32_t memo = i + 1 == 3 ? 41 : (i + 1 == 7 ? 43 : 0);
        d.add(record_person(Person{lasts[i], firsts[i], std::to_string(i + 10) + " Main St", "", "555-000-" + std::to_string(1000 + i),
                                   "", "NY", "", "1000" + std::to_string(i % 10)},
                            memo));
    }
    d.add(record_memo("First memo line of record three.", 42));
    d.add(record_memo("Second memo line.", 0));
    d.add(record_memo("Memo of record seven.", 0));
    d.add(record_freed(45));
    d.add(record_freed(chain_end));
    // The free list starts at 44, goes on to 45 and ends there, which matches the count of 2.
    d.first_free = 44;
    d.free_count = 2;
    return d;
}

}  // namespace db_fixture
