/*
 * Starts the engine in a scratch directory around a test, steers allocations that fail on other
 * threads, and checks index files from their bytes. An index passes from index_read, which takes
 * the status fields, to index_verify, which walks the tree page by page through page_read and then
 * follows the free chain. Both walks mark pages in one shared set, so a page met twice or never
 * met shows up. The exit handler and the fixture share test_running, which says whether an exit at
 * that moment counts as a failure.
 */
#include "support/engine_support.h"

#include "platform/dos_file.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/page_stack.h"

namespace engine_test {

namespace {
std::atomic<bool> failing_off_thread{false};
std::atomic<std::thread::id> spared_thread{};
}  // namespace

void allocations_fail_off_this_thread(bool on) {
    // The spared thread is stored before the flag goes up: a thread that sees the flag on then
    // also sees the new id, and the calling thread never fails by a stale one.
    spared_thread = std::this_thread::get_id();
    failing_off_thread = on;
}

bool allocation_fails_here() { return failing_off_thread && std::this_thread::get_id() != spared_thread; }

bool allocation_failures_possible() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

namespace {

// A fatal engine error outside a death test would end the test program with
// exit code 0, which would pass for success: while a test runs, such an
// exit is turned into a failure.
bool test_running = false;

// Runs as an exit handler, where exit must not be called again, so _Exit replaces the status with
// 1 at once. Outside a test it returns and leaves the exit code as it was.
void unexpected_exit() {
    if (!test_running) return;
    std::fputs("the engine ended the program in the middle of a test\n", stderr);
    std::_Exit(1);
}

}  // namespace

void EngineScratch::SetUp() {
    // A function-local static registers the handler once per process, however many tests run
    // through SetUp.
    static const bool guard_registered = std::atexit(unexpected_exit) == 0;
    (void)guard_registered;
    test_running = true;
    previous_dir_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.path());
    engine_init();
    engine_clear_error();
    engine_ok = true;
    allow_size_change = 0;
}

void EngineScratch::TearDown() {
    // Every index a test opened is closed by now, so no page slot may still
    // refer to a control block that is about to go.
    for (int s = 1; s <= page_slot_count; ++s) {
        // Slots count from 1. A held slot is reported with EXPECT, not ASSERT, so that the loop
        // goes on, discards it for the next test's sake, and still reaches the directory change
        // below.
        IndexFile* owner = page_stack_slot(s).owner;
        EXPECT_EQ(owner, nullptr) << "slot " << s << " still held after the test";
        if (owner != nullptr) page_stack_discard(owner);
    }
    test_running = false;
    // The working directory leaves the scratch directory here because dir_, destroyed with the
    // fixture after TearDown, removes it.
    std::filesystem::current_path(previous_dir_);
}

void input_at_end() {
    test_running = false;   // in the child of a death test the exit is expected
    if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
}

namespace {

// Each search starts where the previous match ended, so pieces may not overlap: "ab" then "bc"
// fails on "abc", since the second search starts at offset 2. An empty list matches any text.
class ContainsInOrder : public ::testing::MatcherInterface<const std::string&> {
public:
    explicit ContainsInOrder(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    bool MatchAndExplain(const std::string& s, ::testing::MatchResultListener*) const override {
        std::size_t at = 0;
        for (const std::string& piece : pieces_) {
            at = s.find(piece, at);
            if (at == std::string::npos) return false;
            at += piece.size();
        }
        return true;
    }
    void DescribeTo(std::ostream* os) const override {
        *os << "contains in order:";
        for (const std::string& piece : pieces_) *os << " \"" << piece << "\"";
    }

private:
    std::vector<std::string> pieces_;
};

}  // namespace

::testing::Matcher<const std::string&> fatal_screen(unsigned error, const char* message) {
    // One piece, not three: the lines of the screen must follow each other with nothing in
    // between.
    return text_in_order({"Database I/O Fatal Error generated at  " + std::to_string(error) + "\n" + message +
                          "\nPress Any Key to Continue"});
}

::testing::Matcher<const std::string&> text_in_order(std::vector<std::string> pieces) {
    return ::testing::MakeMatcher(new ContainsInOrder(std::move(pieces)));
}

std::string file_text(const std::string& path) {
    const std::vector<std::uint8_t> bytes = file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// A file that can't be opened gives no bytes, and one that stat can't find keeps the time 0, so
// two looks at a missing file compare equal.
HostFile host_file(const std::string& path) {
    HostFile file;
    std::ifstream in(path, std::ios::binary);
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        file.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return file;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    // Through the DOS file layer, which sees the writes it still holds for a
    // file the engine has open; a missing file reads as no bytes.
    std::vector<std::uint8_t> bytes;
    // A failed open sets dos_error; putting the old value back keeps a look at a missing file from
    // disturbing the error state a test may examine.
    const std::uint16_t dos_error_before = dos_error;
    const std::int16_t h = dos_file_open(path.c_str(), dos_open_read);
    if (h < 0) {
        dos_error = dos_error_before;
        return bytes;
    }
    std::uint8_t chunk[4096];
    std::int32_t n = 0;
    while ((n = dos_file_read(h, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    dos_file_close(h);
    return bytes;
}

// Lowest byte first: 01 02 00 00 gives 513, and FF FF FF FF gives -1, the end of a free chain.
// Reading past the end throws through at().
std::int32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes.at(offset + static_cast<std::size_t>(i));
    return static_cast<std::int32_t>(v);
}

// A page is a count byte and a 4-byte leftmost child, then 36 items of ref (4), right child (4)
// and key with one extra byte. For a key length of 20 that is 36 * 29 + 5 = 1049.
std::size_t page_bytes(int key_length) { return 36u * (static_cast<std::size_t>(key_length) + 9u) + 5u; }

RawIndexFile index_read(const std::string& path, int key_length) {
    RawIndexFile index{};
    index.key_length = key_length;
    index.bytes = file_bytes(path);
    // The five status fields take 20 bytes. A shorter file keeps them and the page count at zero,
    // which index_verify reports as having no status record.
    if (index.bytes.size() < 20) return index;
    index.first_free = le32(index.bytes, 0);
    index.free_count = le32(index.bytes, 4);
    index.root = le32(index.bytes, 8);
    index.stored_count = le32(index.bytes, 12);
    index.stored_size = le32(index.bytes, 16);
    index.pages = static_cast<std::int32_t>(index.bytes.size() / page_bytes(key_length));
    return index;
}

RawPage page_read(const RawIndexFile& index, std::int32_t page) {
    const std::size_t item = static_cast<std::size_t>(index.key_length) + 9u;
    // Record 0 is the status record and as long as a page, so page 1 starts one page size into the
    // file.
    const std::size_t base = static_cast<std::size_t>(page) * page_bytes(index.key_length);
    RawPage p{};
    p.count = index.bytes.at(base);
    p.leftmost = le32(index.bytes, base + 1);
    // A count over 36 is returned as stored while the items stop at 36, so the caller can report
    // it without reading into the next page.
    for (int i = 0; i < p.count && i < 36; ++i) {
        const std::size_t at = base + 5 + item * static_cast<std::size_t>(i);
        const char* key = reinterpret_cast<const char*>(&index.bytes.at(at + 8));
        p.items.push_back(RawItem{le32(index.bytes, at), le32(index.bytes, at + 4),
                                  std::string(key, strnlen(key, static_cast<std::size_t>(index.key_length) + 1))});
    }
    return p;
}

namespace {

// State of one check. The entries collected so far serve as the order check's memory, and the
// first problem found stops the walk with its text.
struct Walk {
    const RawIndexFile& index;
    bool duplicates;
    std::vector<Entry>& entries;
    std::set<std::int32_t> seen;
    int leaf_depth = -1;
    std::string problem;

    bool page_valid(std::int32_t page) {
        // Page 0 is refused because it is the status record; as a child link, 0 means no child.
        if (page <= 0 || page >= index.pages) {
            problem = "page " + std::to_string(page) + " outside the file";
            return false;
        }
        if (!seen.insert(page).second) {
            problem = "page " + std::to_string(page) + " reached twice";
            return false;
        }
        return true;
    }

    bool in_order(const Entry& e) {
        if (entries.empty()) return true;
        const Entry& last = entries.back();
        const int c = std::strcmp(last.key.c_str(), e.key.c_str());
        // Equal keys pass only in an index that allows duplicates, and then with rising refs:
        // SMITH/4 may follow SMITH/3, but neither SMITH/3 again nor SMITH/2.
        if (c < 0 || (c == 0 && duplicates && last.ref < e.ref)) return true;
        problem = "entry '" + e.key + "'/" + std::to_string(e.ref) + " not above '" + last.key + "'/" +
                  std::to_string(last.ref);
        return false;
    }

    bool visit(std::int32_t page, int depth, bool is_root) {
        if (depth > 16) {
            problem = "tree deeper than 16 levels";
            return false;
        }
        if (!page_valid(page)) return false;
        const RawPage p = page_read(index, page);
        // Tested before the items are used, since page_read returns no more than 36 of them. The
        // root may hold as few as 1, other pages at least 18, half of a full page.
        if (p.count > 36 || p.count < (is_root ? 1 : 18)) {
            problem = "page " + std::to_string(page) + " holds " + std::to_string(p.count) + " items";
            return false;
        }
        const bool leaf = p.leftmost == 0;
        for (const RawItem& item : p.items) {
            // A leaf has no children at all and an inner page has one on every side of its items;
            // a mixture would leave a subtree missing.
            if ((item.right == 0) != leaf) {
                problem = "page " + std::to_string(page) + " mixes leaf and inner children";
                return false;
            }
        }
        if (leaf) {
            // The first leaf reached sets the depth that later leaves must match.
            if (leaf_depth < 0) leaf_depth = depth;
            if (leaf_depth != depth) {
                problem = "leaves at depths " + std::to_string(leaf_depth) + " and " + std::to_string(depth);
                return false;
            }
        }
        // Leftmost subtree first, then each item followed by its right subtree: this visits
        // entries in key order, so comparing neighbours is enough to check the whole tree.
        if (!leaf && !visit(p.leftmost, depth + 1, false)) return false;
        for (const RawItem& item : p.items) {
            const Entry e{item.key, item.ref};
            if (!in_order(e)) return false;
            entries.push_back(e);
            if (!leaf && !visit(item.right, depth + 1, false)) return false;
        }
        return true;
    }
};

}  // namespace

std::string index_verify(const RawIndexFile& index, bool duplicates, std::vector<Entry>& entries) {
    entries.clear();
    // Requires a whole status page, which also keeps the field reads within the file.
    if (index.bytes.size() < page_bytes(index.key_length)) return "no status record";
    if (index.stored_size != static_cast<std::int32_t>(page_bytes(index.key_length)))
        return "stored page size " + std::to_string(index.stored_size);
    Walk walk{index, duplicates, entries, {}, -1, {}};
    // A root of 0 is an empty tree; the free chain is still checked.
    if (index.root != 0 && !walk.visit(index.root, 0, true)) return walk.problem;
    std::int32_t chained = 0;
    // A free page holds the next link in its first four bytes. As page_valid uses the set the tree
    // walk filled, a loop or a link into the tree ends the chain with a problem.
    for (std::int32_t page = index.first_free; page != -1;) {
        if (!walk.page_valid(page)) return "free chain: " + walk.problem;
        ++chained;
        page = le32(index.bytes, static_cast<std::size_t>(page) * page_bytes(index.key_length));
    }
    if (chained != index.free_count)
        return "free chain of " + std::to_string(chained) + " pages, free count " + std::to_string(index.free_count);
    // The added 1 stands for the status record: with 3 tree pages and 1 free page, the file must
    // have 5.
    if (static_cast<std::int32_t>(walk.seen.size()) + 1 != index.pages)
        return std::to_string(index.pages - 1 - static_cast<std::int32_t>(walk.seen.size())) +
               " pages neither in the tree nor free";
    return std::string();
}

}  // namespace engine_test
