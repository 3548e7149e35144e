#include "engine/index_file.h"

#include <cstring>
#include <limits>

#include "engine/engine_error.h"
#include "platform/dos_file.h"

namespace {

// The smallest data reference: in a duplicates index, searching with it
// lands before every entry of the key, whatever references are stored.
constexpr std::int32_t data_ref_lowest = std::numeric_limits<std::int32_t>::min();

void index_begin(IndexFile* index, const char* name, std::uint8_t key_length, bool create) {
    // Must come before the block is cleared: pages still held for this index would otherwise be
    // taken for pages of the new file.
    page_stack_discard(index);
    *index = IndexFile{};
    if (key_length > key_length_max) key_length = key_length_max;
    // The page size follows from the key length and serves as the file's record size, which is how
    // an open with another page size is noticed.
    data_file_begin(&index->file, name, static_cast<std::uint16_t>(index_page_size(key_length)), create);
    index->key_length = key_length;
}

// Changed pages are flushed before the discard, which would lose them, and the status record is
// written while the handle is still open.
void index_close(IndexFile* index) {
    page_stack_flush(index);
    page_stack_discard(index);   // its slots are free now: forgets its pooled pages
    data_status_write(&index->file);
    data_file_finish(&index->file);
}

// Copies the NUL as well, so the caller's buffer needs room for the longest key of the index plus
// one byte.
void key_deliver(const PageItem& item, std::int32_t& data_ref, char* key) {
    data_ref = item.data_ref;
    std::memcpy(key, item.key.data(), std::strlen(item.key.data()) + 1);
}

// A path deeper than an order-18 tree can grow comes only from a damaged
// file whose child links run in a circle.
bool path_full(IndexFile* index) {
    // Giving up also drops the position, so no later step starts from a path that went round in a
    // circle.
    if (index->path_depth < search_path_size) return false;
    index->path_depth = 0;
    engine_ok = false;
    return true;
}

// Steps 1 to 3 of a lookup: descends towards the entry, stopping on an equal
// item (found, data_ref set); otherwise leaves the position at the greatest
// entry below it, or none.
bool index_descend(IndexFile* index, std::int32_t& data_ref, const char* key, std::int32_t search_ref) {
    SearchKey wanted{};
    index_search_key_set(wanted, key);
    engine_ok = false;
    index->path_depth = 0;
    std::int32_t page = index->root;
    bool found = false;
    while (page != 0 && !found) {
        if (path_full(index)) return false;
        PathEntry& level = index->path[index->path_depth++];
        level.page = page;
        const PageSlot* slot = page_stack_get(index, page);
        if (slot == nullptr) return false;
        const PageSearch s = index_page_search(index, *slot->page, wanted, search_ref);
        if (s.found) {
            // Positions count from 1, items from 0.
            data_ref = slot->page->items[s.position - 1].data_ref;
            engine_ok = true;
            found = true;
        }
        level.position = s.position;
        page = index_page_child(*slot->page, s.position);
    }
    // Position 0 means that no entry of that page lies below the key, so such levels are dropped
    // until one has an entry. With the root at 2 and the leaf at 0 the path ends at the root's
    // entry 2, and step_next then goes down to the leaf's first entry. If the root is at 0 as
    // well, the key precedes the whole tree and the path becomes empty.
    if (!found && index->path_depth > 0) {
        while (index->path_depth > 1 && index->path[index->path_depth - 1].position == 0) --index->path_depth;
        if (index->path[index->path_depth - 1].position == 0) index->path_depth = 0;
    }
    return found;
}

// The successor is the leftmost entry under the current entry's right child, else the next entry
// in the page, else the next one in the nearest ancestor that has one. Without a position it
// starts at the root and delivers the first entry.
void step_next(IndexFile* index, std::int32_t& data_ref, char* key) {
    std::int32_t child = index->root;
    const PageSlot* slot = nullptr;
    if (index->path_depth != 0) {
        const PathEntry& deepest = index->path[index->path_depth - 1];
        slot = page_stack_get(index, deepest.page);
        if (slot == nullptr) return;
        child = index_page_child(*slot->page, deepest.position);
    }
    while (child != 0) {
        if (path_full(index)) return;
        // Position 0 stands before the page's first entry; the increment further down makes it 1.
        index->path[index->path_depth++] = PathEntry{child, 0};
        slot = page_stack_get(index, child);
        if (slot == nullptr) return;
        child = slot->page->leftmost_child;
    }
    // Only an empty tree gets here without a path. Past this test slot is set and holds the
    // deepest page of the path.
    if (index->path_depth == 0) {
        engine_ok = false;
        return;
    }
    // A page whose last entry was current is finished. An ancestor's position names the entry just
    // before the child taken, so its successor is one further: from entry 3 of 3 in a leaf, with
    // the parent at 1 of 2, the parent's entry 2 follows.
    while (index->path_depth > 1 && index->path[index->path_depth - 1].position == slot->page->count) {
        --index->path_depth;
        slot = page_stack_get(index, index->path[index->path_depth - 1].page);
        if (slot == nullptr) return;
    }
    PathEntry& deepest = index->path[index->path_depth - 1];
    if (deepest.position < slot->page->count) {
        ++deepest.position;
        key_deliver(slot->page->items[deepest.position - 1], data_ref, key);
    } else {
        // Past the last entry the position is dropped, so another step forward begins again at the
        // first one.
        index->path_depth = 0;
    }
    engine_ok = index->path_depth != 0;
}

// Mirror of step_next: the predecessor is the last entry in the subtree left of the current entry,
// else the entry before it. Without a position it delivers the last entry of the tree.
void step_prev(IndexFile* index, std::int32_t& data_ref, char* key) {
    std::int32_t child = index->root;
    if (index->path_depth != 0) {
        PathEntry& deepest = index->path[index->path_depth - 1];
        const PageSlot* slot = page_stack_get(index, deepest.page);
        if (slot == nullptr) return;
        // Child p - 1 holds what lies between entries p - 1 and p, so the decrement selects both
        // the subtree to enter and, in a leaf, the entry to deliver. From a leaf at 1 with its
        // parent at 2, the leaf drops to 0 and is left, and the parent's entry 2 is delivered
        // without a further decrement.
        --deepest.position;
        child = index_page_child(*slot->page, deepest.position);
    }
    while (child != 0) {
        if (path_full(index)) return;
        const PageSlot* slot = page_stack_get(index, child);
        if (slot == nullptr) return;
        index->path[index->path_depth++] = PathEntry{child, slot->page->count};
        child = index_page_child(*slot->page, slot->page->count);
    }
    if (index->path_depth == 0) {
        engine_ok = false;
        return;
    }
    while (index->path_depth > 1 && index->path[index->path_depth - 1].position == 0) --index->path_depth;
    const PathEntry& deepest = index->path[index->path_depth - 1];
    if (deepest.position >= 1) {
        const PageSlot* slot = page_stack_get(index, deepest.page);
        if (slot == nullptr) return;
        key_deliver(slot->page->items[deepest.position - 1], data_ref, key);
    } else {
        index->path_depth = 0;
    }
    engine_ok = index->path_depth != 0;
}

}  // namespace

// May write at key[key_length], so the buffer must hold one byte more than the key length. With
// length 5, "ABCDEFG" becomes "ABCDE".
void index_key_cut(const IndexFile* index, char* key) {
    if (std::memchr(key, '\0', index->key_length) == nullptr) key[index->key_length] = '\0';
}

void index_search_key_set(SearchKey& out, const char* key) {
    const void* end = std::memchr(key, '\0', key_field_size);
    const std::size_t size = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - key)
                                            : key_field_size - 1;
    index_search_key_make(out, key, size);
}

void index_search_key_make(SearchKey& out, const char* key, std::size_t size) {
    out.words.fill(0);
    std::memcpy(out.words.data(), key, size);
    out.last = static_cast<int>(size / 8);
    // Bytes 0 to the NUL's of the last word: 8 * (size % 8) + 8 low bits.
    const unsigned bits = 8 * static_cast<unsigned>(size % 8) + 8;
    out.last_mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

namespace {

std::uint64_t word_at(const char* bytes) {
    std::uint64_t word = 0;
    // Copied rather than read through a pointer, since a key may lie at any alignment.
    std::memcpy(&word, bytes, sizeof word);
    return word;   // little-endian: byte 0 is the lowest
}

// Word i of a held key field: its last one, at byte 40, has only two bytes.
std::uint64_t held_word(const char* field, int i) {
    constexpr int whole_words = key_field_size / 8;
    if (i < whole_words) return word_at(field + 8 * i);
    std::uint64_t word = 0;
    std::memcpy(&word, field + 8 * whole_words, key_field_size - 8 * whole_words);
    return word;
}

// Two little-endian words in the order of their bytes, byte 0 first.
int word_order(std::uint64_t x, std::uint64_t y) {
    return __builtin_bswap64(x) > __builtin_bswap64(y) ? 1 : -1;
}

// Unsigned byte order of a search key and a held key, which ends with a NUL
// within its 42-byte field, a prefix before a longer key, eight bytes at a
// time. A word of the search key before its last holds no NUL, so where the
// held word differs, the first byte that differs decides, and comes at or
// before the held key's NUL: whatever the field holds after its NUL is
// never reached. The last word is compared up to the search key's NUL only.
int key_order(const SearchKey& a, const char* b) {
    for (int i = 0; i < a.last; ++i) {
        const std::uint64_t y = word_at(b + 8 * i);
        if (y != a.words[i]) return word_order(a.words[i], y);
    }
    const std::uint64_t x = a.words[a.last];
    const std::uint64_t y = held_word(b, a.last) & a.last_mask;
    return x == y ? 0 : word_order(x, y);
}

// Compares instead of subtracting, as a difference with data_ref_lowest could overflow.
int ref_order(std::int32_t a, std::int32_t b) { return (a > b) - (a < b); }

}  // namespace

// In an index with duplicates the data reference is part of the order, so entries with equal keys
// stand by ascending reference. Otherwise data_ref is ignored.
int index_entry_compare(const IndexFile* index, const SearchKey& key, std::int32_t data_ref, const PageItem& item) {
    const int c = key_order(key, item.key.data());
    if (c != 0 || index->duplicates == 0) return c;
    return ref_order(data_ref, item.data_ref);
}

// Binary search over entries 1 to count. A match moves both bounds, leaving them 2 apart, which
// tells it from a miss, where they end 1 apart and right is the number of smaller entries. With 3
// entries, a match at 2 gives right 1 and left 3; a key between 2 and 3 ends with left 3 and right
// 2, returning 2. An empty page returns 0.
PageSearch index_page_search(const IndexFile* index, const IndexPage& page, const SearchKey& key,
                             std::int32_t data_ref) {
    std::int32_t left = 1;
    std::int32_t right = page.count;
    std::int32_t middle = 0;
    while (left <= right) {
        middle = (left + right) / 2;
        const int c = index_entry_compare(index, key, data_ref, page.items[middle - 1]);
        if (c <= 0) right = middle - 1;
        if (c >= 0) left = middle + 1;
    }
    if (left - right > 1) return PageSearch{true, middle};
    return PageSearch{false, right};
}

// A page with n entries has n + 1 children: position p selects the subtree between entries p and p
// + 1. The result 0 means there is no child, which ends a descent.
std::int32_t index_page_child(const IndexPage& page, int position) {
    return position == 0 ? page.leftmost_child : page.items[position - 1].right_child;
}

void index_file_create(IndexFile* index, const char* name, std::uint8_t key_length, std::uint8_t duplicates) {
    if (engine_fatal == 0) {
        index_begin(index, name, key_length, true);
        if (index->file.handle < 0) {
            engine_ok = false;
            engine_error = dos_error;
            // A failed create is made fatal here, under the name passed in, and handle_fatal below
            // acts on it.
            check_io(name, 0);
        } else {
            data_status_init(&index->file);
            engine_ok = engine_fatal == 0;
        }
        index->duplicates = duplicates != 0 ? 1 : 0;
    }
    handle_fatal();
}

void index_file_open(IndexFile* index, const char* name, std::uint8_t key_length, std::uint8_t duplicates) {
    if (engine_fatal == 0) {
        index_begin(index, name, key_length, false);
        engine_ok = index->file.handle >= 0;
        if (!engine_ok) {
            // Unlike a failed create, this is not passed to check_io here: the caller can go on
            // and finds the refusal in engine_ok and engine_error.
            engine_error = dos_error;
        } else {
            data_status_load(&index->file, error_index_size_mismatch);
            index->root = index->file.status.root_page;
        }
        index->duplicates = duplicates != 0 ? 1 : 0;
    }
    handle_fatal();
}

void index_file_close(IndexFile* index) {
    index_close(index);
    handle_fatal();
}

// The commit comes last so that it covers both the pages and the status record.
void index_file_flush(IndexFile* index) {
    page_stack_flush(index);
    data_status_write(&index->file);
    data_file_commit(&index->file);
    handle_fatal();
}

void index_file_flush_begin(IndexFile* index) {
    page_stack_flush(index);
    data_status_write(&index->file);
    data_file_commit_begin(&index->file);
    handle_fatal();
}

// Neither pages nor status are written, so pages changed since the last flush are dropped with the
// discard.
void index_file_close_flushed(IndexFile* index) {
    page_stack_discard(index);
    data_file_finish(&index->file);
    handle_fatal();
}

// The file is closed before its name is deleted, and it stays on disk if a fatal error is set by
// then.
void index_file_erase(IndexFile* index) {
    index_close(index);
    if (engine_fatal == 0) dos_file_delete(index->file.name.data());
    handle_fatal();
}

void index_key_find(IndexFile* index, std::int32_t& data_ref, char* key) {
    if (engine_fatal == 0) {
        index_key_cut(index, key);
        if (index->duplicates == 0) {
            index_descend(index, data_ref, key, 0);
        } else if (!index_descend(index, data_ref, key, data_ref_lowest) && engine_fatal == 0) {
            // step_next overwrites key, so the wanted one is saved for the comparison. The search
            // stopped just before the key's first entry: with (B,5) and (B,9) stored, the step
            // delivers 5. If B is not stored, the step may land on a greater key, and engine_ok
            // becomes false although key and data_ref now hold that entry.
            char wanted[key_field_size];
            std::memcpy(wanted, key, std::strlen(key) + 1);
            step_next(index, data_ref, key);
            engine_ok = engine_ok && std::strcmp(key, wanted) == 0;
        }
    }
    handle_fatal();
}

// Finds the key or the next greater entry: with A and C stored, searching B delivers C, and
// searching D leaves engine_ok false. On an exact match key is left as it is, being equal already.
void index_key_search(IndexFile* index, std::int32_t& data_ref, char* key) {
    if (engine_fatal == 0) {
        index_key_cut(index, key);
        if (!index_descend(index, data_ref, key, data_ref_lowest) && engine_fatal == 0)
            step_next(index, data_ref, key);
    }
    handle_fatal();
}

void index_key_next(IndexFile* index, std::int32_t& data_ref, char* key) {
    if (engine_fatal == 0) step_next(index, data_ref, key);
    handle_fatal();
}

void index_key_prev(IndexFile* index, std::int32_t& data_ref, char* key) {
    if (engine_fatal == 0) step_prev(index, data_ref, key);
    handle_fatal();
}

// After this index_key_next delivers the first entry and index_key_prev the last.
void index_position_reset(IndexFile* index) {
    index->path_depth = 0;
    handle_fatal();
}
