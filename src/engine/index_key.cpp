/*
 * Walks down from the root by recursion to the entry's place, changes a leaf, and repairs the
 * pages above as the calls return. The levels report through the thread's state, not through
 * return values: pass_up says that t.pending still has to go into the page above, underflow that
 * the page just left holds fewer than 18 items. operation_begin has to run first, since it sets
 * the key and clears both flags. The public functions then adjust the root, drop the index's
 * current position and end in handle_fatal.
 */
#include "engine/index_key.h"

#include <cstring>

#include "engine/engine_error.h"
#include "engine/engine_thread.h"
#include "engine/page_stack.h"

namespace {

// Order N = 18.
constexpr int page_full = 36;     // 2N items
constexpr int split_keep = 18;    // items left on each side of a split; the underflow limit
constexpr int underflowed = 17;   // items of a page that fell below the limit

// The working state of one add or delete is the calling thread's
// (engine_thread.h): `t`, looked up once by the public operation and handed
// down the recursion.

// Below this many levels only a damaged file, whose child links run in a
// circle, can lead; the operation is refused instead of recursing on.
bool too_deep(EngineThread& t, int level) {
    // Levels 0 to 15 pass. Clearing both flags lets the callers unwind without placing an entry or
    // repairing a page.
    if (level < search_path_size) return false;
    t.ok = false;
    t.pass_up = false;
    t.underflow = false;
    return true;
}

// Positions count from 1, as in index_page_search, while items is indexed from 0. Position 0 has
// no item; it stands for the leftmost child, which index_page_child handles.
PageItem& item_at(IndexPage& page, int position) { return page.items[position - 1]; }

// Puts t.pending into a full page at index below (0..36). The 37 entries become 18 on the old
// page, one to pass up and 18 on a fresh page. The old page keeps the lower half, so the link to
// it from above still holds; pass_up stays true for the level above.
void split(EngineThread& t, PageSlot* slot, int below) {
    std::int32_t fresh_number = 0;
    PageSlot* fresh = page_stack_new(t.op_index, fresh_number);
    if (fresh == nullptr) return;
    IndexPage& a = *slot->page;
    IndexPage& b = *fresh->page;
    PageItem up;
    // With below = 5, items 18..35 move to the fresh page, item 17 goes up, items 5..16 shift by
    // one and the pending entry lands at 5. Item 17 is copied before the shift overwrites it.
    if (below < split_keep) {
        for (int i = 0; i < split_keep; ++i) b.items[i] = a.items[split_keep + i];
        up = a.items[split_keep - 1];
        for (int i = split_keep - 1; i > below; --i) a.items[i] = a.items[i - 1];
        a.items[below] = t.pending;
    } else if (below == split_keep) {
        for (int i = 0; i < split_keep; ++i) b.items[i] = a.items[split_keep + i];
        up = t.pending;
    } else {
        // With below = 20, item 18 goes up and the fresh page gets item 19, the pending entry and
        // items 20..35, which makes 18.
        up = a.items[split_keep];
        int j = 0;
        for (int i = split_keep + 1; i < below; ++i) b.items[j++] = a.items[i];
        b.items[j++] = t.pending;
        for (int i = below; i < page_full; ++i) b.items[j++] = a.items[i];
    }
    // The subtree right of the middle entry lies before the fresh page's first item, so it becomes
    // that page's leftmost child before the link is reused.
    b.leftmost_child = up.right_child;
    up.right_child = fresh_number;
    t.pending = up;
    a.count = split_keep;
    b.count = split_keep;
    page_stack_changed(fresh);
    page_stack_changed(slot);
}

// Pages change only on the way back up, so an equal entry or a refused depth met on the way down
// leaves the tree as it was.
void insert(EngineThread& t, std::int32_t page, int level) {
    if (t.fatal != 0) return;
    if (page == 0) {
        t.pending.data_ref = t.op_ref;
        t.pending.right_child = 0;
        // The field is the key and zeros after it, as the search key's words
        // hold it: pages are packed with their key fields whole, so what
        // follows the NUL is what reaches the file.
        static_assert(sizeof t.op_search.words >= sizeof t.pending.key);
        std::memcpy(t.pending.key.data(), t.op_search.words.data(), t.pending.key.size());
        t.pass_up = true;
        return;
    }
    if (too_deep(t, level)) return;
    PageSlot* slot = page_stack_get(t.op_index, page);
    if (slot == nullptr) return;
    const PageSearch s = index_page_search(t.op_index, *slot->page, t.op_search, t.op_ref);
    if (s.found) {
        t.ok = false;
        t.pass_up = false;
        return;
    }
    const int below = s.position;
    insert(t, index_page_child(*slot->page, below), level + 1);
    if (!t.pass_up || t.fatal != 0) return;
    // The recursion may have moved this page out of the stack.
    slot = page_stack_get(t.op_index, page);
    if (slot == nullptr) return;
    IndexPage& p = *slot->page;
    if (p.count < page_full) {
        for (int i = p.count; i > below; --i) p.items[i] = p.items[i - 1];
        p.items[below] = t.pending;
        ++p.count;
        t.pass_up = false;
        page_stack_changed(slot);
        return;
    }
    split(t, slot, below);
}

// Page a (17 items), child of page c after item s (the leftmost child for
// s = 0), takes items from a neighbour or is merged with it.
void underflow_fix(EngineThread& t, std::int32_t c, std::int32_t a, int s) {
    PageSlot* slot_c = page_stack_get(t.op_index, c);
    PageSlot* slot_a = page_stack_get(t.op_index, a);
    if (slot_c == nullptr || slot_a == nullptr) return;
    IndexPage& pc = *slot_c->page;
    IndexPage& pa = *slot_a->page;
    if (pc.count == 0) {   // only in a damaged file
        t.underflow = false;
        return;
    }
    // The right neighbour is used if there is one; only the last child turns to its left. After
    // the increment, s is the position of the separator between the two pages.
    if (s < pc.count) {
        ++s;
        const std::int32_t b = item_at(pc, s).right_child;
        PageSlot* slot_b = page_stack_get(t.op_index, b);
        if (slot_b == nullptr) return;
        IndexPage& pb = *slot_b->page;
        // k is how many items page a gains. A neighbour of 36 gives k = 9 and leaves 26 and 27;
        // one of 19 gives k = 1 and leaves 18 each; one of 18 gives 0, a merge.
        const int k = (pb.count - underflowed) / 2;
        pa.items[underflowed] = item_at(pc, s);
        pa.items[underflowed].right_child = pb.leftmost_child;
        if (k > 0) {
            for (int i = 1; i <= k - 1; ++i) item_at(pa, split_keep + i) = item_at(pb, i);
            // The neighbour's item k becomes the new separator. Its own right child turns into the
            // neighbour's leftmost child, and must be read before the shift overwrites the item.
            item_at(pc, s) = item_at(pb, k);
            item_at(pc, s).right_child = b;
            pb.leftmost_child = item_at(pb, k).right_child;
            for (int i = 0; i < pb.count - k; ++i) pb.items[i] = pb.items[i + k];
            pb.count = static_cast<std::uint8_t>(pb.count - k);
            pa.count = static_cast<std::uint8_t>(underflowed + k);
            t.underflow = false;
            page_stack_changed(slot_b);
            page_stack_changed(slot_a);
            page_stack_changed(slot_c);
        } else {
            // 17 items, the separator and 18 items fill the page exactly. Page c loses the
            // separator with its link to b, and may itself underflow.
            for (int i = 0; i < split_keep; ++i) pa.items[split_keep + i] = pb.items[i];
            for (int i = s; i < pc.count; ++i) pc.items[i - 1] = pc.items[i];
            --pc.count;
            pa.count = page_full;
            page_stack_changed(slot_a);
            page_stack_changed(slot_c);
            page_stack_free(slot_b);
            t.underflow = pc.count < split_keep;
        }
        return;
    }
    const std::int32_t b = s == 1 ? pc.leftmost_child : item_at(pc, s - 1).right_child;
    PageSlot* slot_b = page_stack_get(t.op_index, b);
    if (slot_b == nullptr) return;
    IndexPage& pb = *slot_b->page;
    // mb counts the neighbour's items plus the separator. From 36 items, mb = 37 and k = 9; mb
    // then drops to 28, items 29..36 go to page a, item 28 goes up and 27 remain.
    int mb = pb.count + 1;
    const int k = (mb - split_keep) / 2;
    if (k > 0) {
        for (int i = underflowed - 1; i >= 0; --i) pa.items[i + k] = pa.items[i];
        item_at(pa, k) = item_at(pc, s);
        item_at(pa, k).right_child = pa.leftmost_child;
        mb -= k;
        for (int i = 1; i <= k - 1; ++i) item_at(pa, i) = item_at(pb, mb + i);
        // Comes after the old leftmost child has been handed to the separator's copy, or that
        // subtree would be lost.
        pa.leftmost_child = item_at(pb, mb).right_child;
        item_at(pc, s) = item_at(pb, mb);
        item_at(pc, s).right_child = a;
        pb.count = static_cast<std::uint8_t>(mb - 1);
        pa.count = static_cast<std::uint8_t>(underflowed + k);
        t.underflow = false;
        page_stack_changed(slot_a);
        page_stack_changed(slot_b);
        page_stack_changed(slot_c);
    } else {
        // The separator becomes item 19 and page a's items 20..36. It was the last item of page c,
        // so lowering the count removes it.
        item_at(pb, mb) = item_at(pc, s);
        item_at(pb, mb).right_child = pa.leftmost_child;
        for (int i = 1; i <= underflowed; ++i) item_at(pb, mb + i) = item_at(pa, i);
        pb.count = page_full;
        --pc.count;
        page_stack_changed(slot_b);
        page_stack_changed(slot_c);
        page_stack_free(slot_a);
        t.underflow = pc.count < split_keep;
    }
}

// Replaces the entry being deleted by the greatest entry of subtree q.
void replace(EngineThread& t, std::int32_t q, int level) {
    if (t.fatal != 0 || too_deep(t, level)) return;
    PageSlot* slot_q = page_stack_get(t.op_index, q);
    if (slot_q == nullptr) return;
    const int count = slot_q->page->count;
    if (count == 0) {   // only in a damaged file
        t.underflow = false;
        return;
    }
    const std::int32_t child = item_at(*slot_q->page, count).right_child;
    if (child != 0) {
        replace(t, child, level + 1);
        if (t.underflow && t.fatal == 0) underflow_fix(t, q, child, count);
        return;
    }
    PageSlot* slot_v = page_stack_get(t.op_index, t.victim_page);
    if (slot_v == nullptr) return;
    PageItem& last = item_at(*slot_q->page, count);
    PageItem& victim = item_at(*slot_v->page, t.victim_position);
    // Only key and data reference are replaced; the victim's child link stays. This happens before
    // any repair on the way up, so the recorded victim position still holds.
    last.right_child = victim.right_child;
    victim = last;
    --slot_q->page->count;
    t.underflow = slot_q->page->count < split_keep;
    page_stack_changed(slot_q);
    page_stack_changed(slot_v);
}

void remove(EngineThread& t, std::int32_t page, int level) {
    if (t.fatal != 0) return;
    if (page == 0) {
        t.ok = false;
        t.underflow = false;
        return;
    }
    if (too_deep(t, level)) return;
    PageSlot* slot = page_stack_get(t.op_index, page);
    if (slot == nullptr) return;
    const PageSearch s = index_page_search(t.op_index, *slot->page, t.op_search, t.op_ref);
    // For an entry found at position 5 this is 4, the child just left of it, where its predecessor
    // lies.
    const int below = s.found ? s.position - 1 : s.position;
    const std::int32_t child = index_page_child(*slot->page, below);
    if (!s.found) {
        remove(t, child, level + 1);
        if (t.underflow && t.fatal == 0) underflow_fix(t, page, child, below);
        return;
    }
    const int m = s.position;
    *t.op_ref_out = item_at(*slot->page, m).data_ref;
    if (child == 0) {
        IndexPage& p = *slot->page;
        for (int i = m; i < p.count; ++i) p.items[i - 1] = p.items[i];
        --p.count;
        t.underflow = p.count < split_keep;
        page_stack_changed(slot);
        return;
    }
    t.victim_page = page;
    t.victim_position = m;
    replace(t, child, level + 1);
    if (t.underflow && t.fatal == 0) underflow_fix(t, page, child, below);
}

// An operation on the index for (key, data_ref), its key made ready.
void operation_begin(EngineThread& t, IndexFile* index, std::int32_t data_ref, const SearchKey& key) {
    t.ok = true;
    t.op_index = index;
    t.op_search = key;
    t.op_ref = data_ref;
    t.pass_up = false;
    t.underflow = false;
}

void operation_begin(EngineThread& t, IndexFile* index, std::int32_t data_ref, char* key) {
    index_key_cut(index, key);
    SearchKey ready;
    index_search_key_set(ready, key);
    operation_begin(t, index, data_ref, ready);
}

// The insertion of an operation begun, and a new root above the old one
// when the root split.
void add(EngineThread& t, IndexFile* index) {
    // For an empty tree, insert gets page 0 and passes the entry straight back, so the code below
    // makes the first root too, with leftmost child 0.
    insert(t, index->root, 0);
    if (t.pass_up && t.fatal == 0) {
        std::int32_t root = 0;
        PageSlot* slot = page_stack_new(index, root);
        if (slot != nullptr) {
            slot->page->count = 1;
            slot->page->leftmost_child = index->root;
            slot->page->items[0] = t.pending;
            page_stack_changed(slot);
            index->root = root;
        }
    }
    t.pass_up = false;
    index->path_depth = 0;
}

}  // namespace

void index_key_add(IndexFile* index, const std::int32_t& data_ref, char* key) {
    EngineThread& t = engine_thread_here();
    if (t.fatal == 0) {
        operation_begin(t, index, data_ref, key);
        add(t, index);
    }
    handle_fatal();
}

void index_key_add_ready(IndexFile* index, std::int32_t data_ref, const SearchKey& key) {
    EngineThread& t = engine_thread_here();
    if (t.fatal == 0) {
        operation_begin(t, index, data_ref, key);
        add(t, index);
    }
    handle_fatal();
}

void index_key_delete(IndexFile* index, std::int32_t& data_ref, char* key) {
    EngineThread& t = engine_thread_here();
    if (t.fatal == 0) {
        operation_begin(t, index, data_ref, key);
        // operation_begin copied the reference, so writing the removed one here does not disturb
        // the search.
        t.op_ref_out = &data_ref;
        remove(t, index->root, 0);
        // A root of 1 to 17 items stays. An emptied one gives way to its leftmost child, which is
        // 0 when the root was a leaf.
        if (t.underflow && t.fatal == 0) {
            PageSlot* slot = page_stack_get(index, index->root);
            if (slot != nullptr && slot->page->count == 0) {
                index->root = slot->page->leftmost_child;
                page_stack_free(slot);
            }
        }
        t.underflow = false;
        index->path_depth = 0;
    }
    handle_fatal();
}
