#include "engine/page_stack.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>
#include <new>

#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/engine_thread.h"
#include "engine/index_file.h"
#include "engine/page_pool.h"

namespace {

// States of a slot and the operations that move it:
//   free     -> clean    page_stack_get (a recent image, the pool or the file),
//                        page_stack_new
//   clean    -> changed  page_stack_changed
//   changed  -> clean    (never: a written-back slot is reloaded or freed at once)
//   clean or changed -> other page   page_stack_get/page_stack_new on the least
//                        recently used slot, whose page, if changed, goes to
//                        the pool changed (the pool writes it when it lets it
//                        go), and whose image becomes the page's recent image
//   any      -> free     page_stack_free (page to the free chain),
//                        page_stack_flush (changed page written back)
// "Clean" is against the pool's copy when the pool holds the page, else
// against the file. Images move between the slots and the recent images;
// only bytes move between a slot and the pool. One page stack per thread that
// runs index operations
// (engine_thread.h): the main thread's, and a key builder's (key_builder.h)
// beside it, each in its thread's object and on the memory that object was
// begun with.

// Moves slot_number to the most recently used end of the usage order. The
// four numbers are taken as the bytes of one word, so that where the slot
// stood in the order costs no guess: the bytes before its place stay, the
// ones after it move down one place, and it goes last.
static_assert(page_slot_count == 4, "the usage order is one 32-bit word");
void touch(EngineThread& thread, int slot_number) {
    std::array<std::uint8_t, page_slot_count>& usage = thread.usage_order;
    std::uint32_t order = 0;
    for (int i = 0; i < page_slot_count; ++i) order |= std::uint32_t{usage[i]} << (8 * i);
    const std::uint32_t number = static_cast<std::uint32_t>(slot_number);
    const std::uint32_t x = order ^ (number * 0x01010101u);   // a zero byte where the slot stands
    const std::uint32_t zero_bytes = (x - 0x01010101u) & ~x & 0x80808080u;   // lowest set bit exact
    // The order holds each slot once; the top bit keeps the place below 4
    // (the last one) even if it did not.
    const int place = std::countr_zero(zero_bytes | 0x80000000u) / 8;
    const std::uint32_t before = (std::uint32_t{1} << (8 * place)) - 1;
    order = (order & before) | ((order >> 8) & ~before & 0x00FFFFFFu) | (number << 24);
    for (int i = 0; i < page_slot_count; ++i) usage[i] = static_cast<std::uint8_t>(order >> (8 * i));
}

// The slot holding page `page` of `index`, or -1. The four slots are all
// compared, so that which one holds it costs no guess either.
int slot_holding(const PageSlot* slots, const IndexFile* index, std::int32_t page) {
    unsigned found = 0;
    for (int i = 0; i < page_slot_count; ++i)
        found |= static_cast<unsigned>((slots[i].owner == index) & (slots[i].page_number == page)) << i;
    return found == 0 ? -1 : std::countr_zero(found);
}

int slot_number_of(const EngineThread& thread, const PageSlot* slot) {
    return static_cast<int>(slot - thread.slots) + 1;
}

// A changed page leaving its slot: into the pool, or straight to the file
// when the pool has no room for the index's pages.
void write_back(PageSlot& slot) {
    if (page_pool_fits(slot.owner)) page_pool_put(slot.owner, slot.page_number, *slot.page, true);
    else page_stack_write(slot.owner, slot.page_number, *slot.page);
}

// The recent images: the images of the last pages that left the slots, in
// the slots' form, placed by page number (a page has one place, and a page
// that comes after it at that place takes it). A page fetched again soon,
// as the pages near the root are for every key and the page a run of equal
// keys grows in for every key of the run, is given back its image instead
// of being unpacked again. They are clean: a changed page is handed on to
// the pool before its image goes there. A page a slot holds has no recent
// image.
RecentImage& recent_place(const EngineThread& thread, std::int32_t page) {
    return thread.recent[static_cast<std::uint32_t>(page) % recent_image_count];
}

// The least recently used slot, freed: a changed page it held is handed on
// first, then its image becomes the page's recent image, and the slot takes
// the recent image of page `wanted_page` of `wanted` if there is one
// (found), else a spare image. nullptr when handing on failed.
PageSlot* slot_reuse(EngineThread& thread, const IndexFile* wanted, std::int32_t wanted_page, bool& found) {
    PageSlot& slot = thread.slots[thread.usage_order[0] - 1];
    found = false;
    if (slot.owner != nullptr && slot.changed != 0) write_back(slot);
    if (thread.fatal != 0) return nullptr;
    if (thread.recent != nullptr) {
        if (slot.owner != nullptr) {
            RecentImage& leaving = recent_place(thread, slot.page_number);
            std::swap(leaving.image, slot.page);
            leaving.owner = slot.owner;
            leaving.page = slot.page_number;
        }
        RecentImage& held = recent_place(thread, wanted_page);
        if (wanted != nullptr && held.owner == wanted && held.page == wanted_page) {
            std::swap(held.image, slot.page);
            held.owner = nullptr;
            found = true;
        }
    }
    slot.owner = nullptr;
    slot.changed = 0;
    return &slot;
}

void recent_forget(EngineThread& thread, const IndexFile* index, std::int32_t page) {
    if (thread.recent == nullptr) return;
    RecentImage& r = recent_place(thread, page);
    if (r.owner == index && r.page == page) r.owner = nullptr;
}

// Copies size bytes, width <= size <= 2 * width, as two moves of width
// bytes, one from each end (they overlap in the middle).
template <std::size_t width>
void ends_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
    std::uint8_t head[width];
    std::uint8_t tail[width];
    std::memcpy(head, from, width);
    std::memcpy(tail, from + size - width, width);
    std::memcpy(to, head, width);
    std::memcpy(to + size - width, tail, width);
}

// Copies the key field of an item, 0 to 42 bytes, in a few fixed-size moves.
// Its size is the same for every item of a page but known only at run time,
// and a plain memcpy of it becomes a call or `rep movs`, each far slower than
// the copy itself for some twenty bytes.
void key_bytes_copy(void* to, const void* from, std::size_t size) {
    auto* d = static_cast<std::uint8_t*>(to);
    const auto* s = static_cast<const std::uint8_t*>(from);
    if (size > 32) {
        std::memcpy(d, s, 16);
        ends_copy<16>(d + 16, s + 16, size - 16);
    } else if (size >= 16) {
        ends_copy<16>(d, s, size);
    } else if (size >= 8) {
        ends_copy<8>(d, s, size);
    } else if (size >= 4) {
        ends_copy<4>(d, s, size);
    } else {
        for (std::size_t i = 0; i < size; ++i) d[i] = s[i];
    }
}

// On a little-endian host the first K + 9 bytes of a held item are its disk
// form: the two numbers as the file stores them, then the key field. An
// item is then converted by one copy instead of three.
constexpr bool held_is_disk = std::endian::native == std::endian::little;
static_assert(offsetof(PageItem, data_ref) == 0 && offsetof(PageItem, right_child) == 4 &&
                  offsetof(PageItem, key) == 8,
              "a held item starts with its disk form's fields, in the same order");

// Copies an item's K + 9 bytes, 10 to 50, as key_bytes_copy copies a key.
void item_bytes_copy(void* to, const void* from, std::size_t size) {
    auto* d = static_cast<std::uint8_t*>(to);
    const auto* s = static_cast<const std::uint8_t*>(from);
    if (size >= 32) ends_copy<32>(d, s, size);
    else if (size >= 16) ends_copy<16>(d, s, size);
    else ends_copy<8>(d, s, size);
}

// Keys are read and written a word at a time by the short form where the
// host is little-endian: as many words as cover K + 1 bytes, but no more
// than the 40 bytes of whole words in a key field; the bytes past them, for
// K = 40 and 41 only, one at a time. What is done to each word takes no
// branch that depends on the key, whose length differs from item to item.
constexpr bool words_little = std::endian::native == std::endian::little;
constexpr std::size_t key_words_max = key_field_size / 8;

std::size_t key_words(std::uint8_t key_length) { return std::min<std::size_t>((key_length + 8u) / 8u, key_words_max); }

// The bytes of word i of a key of `size` bytes that are the key's: keep[size][i].
struct KeepMasks {
    std::uint64_t of[key_field_size + 1][key_words_max];
};
constexpr KeepMasks keep_masks_make() {
    KeepMasks m{};
    for (std::size_t size = 0; size <= key_field_size; ++size) {
        for (std::size_t i = 0; i < key_words_max; ++i) {
            const std::size_t left = size > 8 * i ? std::min<std::size_t>(size - 8 * i, 8) : 0;
            m.of[size][i] = left == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * left)) - 1;
        }
    }
    return m;
}
constexpr KeepMasks keep = keep_masks_make();

// The length of a held key whose field holds zeros after it up to K: the
// place after its last byte that is not zero. Word i, once the bytes past K
// are taken out, ends the key after its highest byte that is not zero, if
// it has one.
std::size_t key_size_of(const char* key, std::uint8_t key_length, std::size_t words) {
    std::size_t size = 0;
    std::size_t i = 0;
    if constexpr (words_little) {
        for (; i < words; ++i) {
            std::uint64_t word = 0;
            std::memcpy(&word, key + 8 * i, sizeof word);
            word &= keep.of[key_length + 1u][i];
            const std::size_t end = 8 * i + (71 - static_cast<std::size_t>(std::countl_zero(word | 1))) / 8;
            size = std::max(size, end & (std::size_t{0} - static_cast<std::size_t>(word != 0)));
        }
        i *= 8;
    }
    for (; i <= key_length; ++i)
        if (key[i] != '\0') size = i + 1;
    return size;
}

// Writes a key field's first K + 1 bytes: the `size` bytes of the key at
// `from`, then zeros. Reads whole words at `from`, up to 40 bytes, and may
// write zeros past K, up to 40 bytes.
void key_field_fill(char* to, const std::uint8_t* from, std::size_t size, std::uint8_t key_length,
                    std::size_t words) {
    std::size_t i = 0;
    if constexpr (words_little) {
        for (; i < words; ++i) {
            std::uint64_t word = 0;
            std::memcpy(&word, from + 8 * i, sizeof word);
            word &= keep.of[size][i];
            std::memcpy(to + 8 * i, &word, sizeof word);
        }
        i *= 8;
    }
    for (; i <= key_length; ++i) to[i] = i < size ? static_cast<char>(from[i]) : '\0';
}

}  // namespace

void page_stack_init() {
    EngineThread& thread = engine_thread_here();
    if (thread.stack_done) return;
    thread.stack_done = true;
    const EngineMemory memory = thread.memory;
    thread.work_buffer = static_cast<std::uint8_t*>(memory.take(work_buffer_size));
    std::memset(thread.work_buffer, 0, work_buffer_size);
    thread.slots = static_cast<PageSlot*>(memory.take(sizeof(PageSlot) * page_slot_count));
    auto* images = static_cast<IndexPage*>(memory.take(sizeof(IndexPage) * page_slot_count));
    thread.slot_images = images;
    for (int i = 0; i < page_slot_count; ++i) {
        new (&images[i]) IndexPage{};
        new (&thread.slots[i]) PageSlot{&images[i], nullptr, 0, 0};
    }
    thread.usage_order = {1, 2, 3, 4};
    // From the host's memory, as the pool's: without it, no recent images.
    thread.recent = new (std::nothrow) RecentImage[recent_image_count];
    thread.recent_images = new (std::nothrow) IndexPage[recent_image_count];
    if (thread.recent == nullptr || thread.recent_images == nullptr) {
        delete[] thread.recent;
        delete[] thread.recent_images;
        thread.recent = nullptr;
        thread.recent_images = nullptr;
    } else {
        for (std::int32_t i = 0; i < recent_image_count; ++i)
            thread.recent[i] = RecentImage{nullptr, 0, &thread.recent_images[i]};
    }
    page_pool_init();
}

void page_stack_end() {
    EngineThread& thread = engine_thread_here();
    if (!thread.stack_done) return;
    page_pool_end();
    // Images move between the slots and the recent images, but every one
    // lies in the slots' block or the recent images' block, and both are
    // given back whole. A block not made (its allocation failed) is passed
    // over.
    delete[] thread.recent;
    delete[] thread.recent_images;
    thread.recent = nullptr;
    thread.recent_images = nullptr;
    for (void* block : {static_cast<void*>(thread.work_buffer), static_cast<void*>(thread.slots),
                        static_cast<void*>(thread.slot_images)})
        if (block != nullptr) thread.memory.give_back(block);
    thread.stack_done = false;
    thread.slots = nullptr;
    thread.work_buffer = nullptr;
    thread.slot_images = nullptr;
}

PageSlot* page_stack_get(IndexFile* index, std::int32_t page) {
    EngineThread& thread = engine_thread_here();
    if (thread.fatal != 0) return nullptr;
    PageSlot* const slots = thread.slots;
    if (const int i = slot_holding(slots, index, page); i >= 0) {
        touch(thread, i + 1);
        return &slots[i];
    }
    // A page without a recent image is most likely unpacked from its copy
    // in the pool: the copy is asked for first, so that handing on the
    // freed slot's changed page runs while its lines are on their way.
    const bool pooled = page_pool_fits(index);
    if (pooled && thread.recent != nullptr) {
        const RecentImage& held = recent_place(thread, page);
        if (held.owner != index || held.page != page) page_pool_prefetch(index, page);
    }
    bool found = false;
    PageSlot* slot = slot_reuse(thread, index, page, found);
    if (slot == nullptr) return nullptr;
    if (!found) {
        if (!(pooled && page_pool_read(index, page, *slot->page))) {
            data_record_fetch(&index->file, page, thread.work_buffer);
            if (thread.fatal != 0) return nullptr;
            if (pooled) page_pool_put_disk(index, page, thread.work_buffer, false);
            if (thread.fatal != 0) return nullptr;
            const std::size_t size = index_page_size(index->key_length);
            page_unpack(std::span<const std::uint8_t>(thread.work_buffer, size), index->key_length, *slot->page);
        }
    }
    slot->owner = index;
    slot->page_number = page;
    touch(thread, slot_number_of(thread, slot));
    return slot;
}

PageSlot* page_stack_new(IndexFile* index, std::int32_t& page) {
    EngineThread& thread = engine_thread_here();
    if (thread.fatal != 0) return nullptr;
    bool found = false;
    PageSlot* slot = slot_reuse(thread, nullptr, 0, found);
    if (slot == nullptr) return nullptr;
    data_record_allocate(&index->file, page);
    if (thread.fatal != 0) return nullptr;
    // An image or a copy of a page that once had this number.
    recent_forget(thread, index, page);
    page_pool_forget(index, page);
    slot->owner = index;
    slot->page_number = page;
    touch(thread, slot_number_of(thread, slot));
    return slot;
}

void page_stack_changed(PageSlot* slot) { slot->changed = 1; }

void page_stack_free(PageSlot* slot) {
    if (engine_fatal != 0) return;
    IndexFile* owner = slot->owner;
    page_pool_forget(owner, slot->page_number);
    data_record_release(&owner->file, slot->page_number);
    if (engine_fatal != 0) return;
    owner->file.status.root_page = owner->root;
    data_status_write(&owner->file);
    slot->owner = nullptr;
    slot->changed = 0;
}

void page_stack_flush(IndexFile* index) {
    EngineThread& thread = engine_thread_here();
    if (thread.fatal != 0) return;
    for (int i = 0; i < page_slot_count; ++i) {
        PageSlot& slot = thread.slots[i];
        if (slot.owner != index) continue;
        if (slot.changed != 0) write_back(slot);
        if (thread.fatal != 0) return;
        slot.owner = nullptr;
        slot.changed = 0;
    }
    page_pool_write_back(index);
    if (engine_fatal != 0) return;
    index->file.status.root_page = index->root;
}

void page_stack_discard(IndexFile* index) {
    EngineThread& thread = engine_thread_here();
    PageSlot* const slots = thread.slots;
    if (slots == nullptr) return;
    for (int i = 0; i < page_slot_count; ++i) {
        if (slots[i].owner != index) continue;
        slots[i].owner = nullptr;
        slots[i].changed = 0;
    }
    for (std::int32_t i = 0; thread.recent != nullptr && i < recent_image_count; ++i)
        if (thread.recent[i].owner == index) thread.recent[i].owner = nullptr;
    page_pool_forget_all(index);
}

void page_stack_write(IndexFile* owner, std::int32_t page, const IndexPage& image) {
    std::uint8_t* const work_buffer = engine_thread_here().work_buffer;
    const std::size_t size = index_page_size(owner->key_length);
    page_pack(image, owner->key_length, std::span<std::uint8_t>(work_buffer, size));
    data_record_store(&owner->file, page, work_buffer);
}

void page_pack(const IndexPage& page, std::uint8_t key_length, std::span<std::uint8_t> disk) {
    const std::size_t used = page_pack_in_use(page, key_length, disk.data());
    std::memset(disk.data() + used, 0, index_page_size(key_length) - used);
}

std::size_t page_disk_in_use(const IndexPage& page, std::uint8_t key_length) {
    const int count = page.count < page_items ? page.count : page_items;
    return 5u + static_cast<std::size_t>(count) * (key_length + 9u);
}

std::size_t page_pack_in_use(const IndexPage& page, std::uint8_t key_length, std::uint8_t* disk) {
    const std::size_t item_size = key_length + 9u;
    const std::size_t key_size = key_length + 1u;
    const int count = page.count < page_items ? page.count : page_items;
    disk[0] = page.count;
    bytes_put_i32(&disk[1], page.leftmost_child);
    std::uint8_t* at = &disk[5];
    for (int i = 0; i < count; ++i, at += item_size) {
        const PageItem& item = page.items[i];
        if constexpr (held_is_disk) {
            item_bytes_copy(at, &item, item_size);
        } else {
            bytes_put_i32(at, item.data_ref);
            bytes_put_i32(at + 4, item.right_child);
            key_bytes_copy(at + 8, item.key.data(), key_size);
        }
    }
    return static_cast<std::size_t>(at - disk);
}

void page_unpack(std::span<const std::uint8_t> disk, std::uint8_t key_length, IndexPage& page) {
    const std::size_t item_size = key_length + 9u;
    const std::size_t key_size = key_length + 1u;
    const int count = disk[0] < page_items ? disk[0] : page_items;
    page.count = static_cast<std::uint8_t>(count);
    page.leftmost_child = bytes_get_i32(&disk[1]);
    const std::uint8_t* at = &disk[5];
    for (int i = 0; i < count; ++i, at += item_size) {
        PageItem& item = page.items[i];
        if constexpr (held_is_disk) {
            item_bytes_copy(&item, at, item_size);
        } else {
            item.data_ref = bytes_get_i32(at);
            item.right_child = bytes_get_i32(at + 4);
            key_bytes_copy(item.key.data(), at + 8, key_size);
        }
        item.key[key_length] = '\0';
    }
}

const PageSlot& page_stack_slot(int number) { return engine_thread_here().slots[number - 1]; }

std::array<std::uint8_t, page_slot_count> page_stack_order() { return engine_thread_here().usage_order; }

std::size_t page_pack_short(const IndexPage& page, std::uint8_t key_length, std::uint8_t* out) {
    const int count = page.count < page_items ? page.count : page_items;
    const std::size_t words = key_words(key_length);
    // A page without a leftmost child is a leaf, and its items have no right
    // children either, but that is checked: any that has one makes it a page
    // with children after all.
    bool leaf = page.leftmost_child == 0;
    if (leaf) {
        std::int32_t children = 0;
        for (int i = 0; i < count; ++i) children |= page.items[i].right_child;
        leaf = children == 0;
    }
    out[0] = static_cast<std::uint8_t>(count);
    out[1] = leaf ? 1 : 0;
    std::memcpy(out + 2, &page.leftmost_child, 4);
    std::uint8_t* at = out + 6;
    for (int i = 0; i < count; ++i, at += 4) std::memcpy(at, &page.items[i].data_ref, 4);
    for (int i = 0; !leaf && i < count; ++i, at += 4) std::memcpy(at, &page.items[i].right_child, 4);
    // The lengths first, then the keys: the place of each key is a sum of
    // the lengths before it, not a wait for the key before it.
    std::uint8_t* const sizes = at;
    for (int i = 0; i < count; ++i) {
        // The hint fits if the key ends there: its byte before is not zero
        // and the one there is.
        const char* const key = page.items[i].key.data();
        const std::size_t hint = page.items[i].key_size;
        const bool fits = hint <= key_length && key[hint] == '\0' && (hint == 0 || key[hint - 1] != '\0');
        sizes[i] = static_cast<std::uint8_t>(fits ? hint : key_size_of(key, key_length, words));
    }
    at += count;
    for (int i = 0; i < count; ++i) {
        key_bytes_copy(at, page.items[i].key.data(), key_length + 1u);
        at += sizes[i];
    }
    return static_cast<std::size_t>(at - out);
}

void page_unpack_short(const std::uint8_t* in, std::uint8_t key_length, IndexPage& page) {
    const std::size_t words = key_words(key_length);
    const int count = in[0] < page_items ? in[0] : page_items;
    const bool leaf = in[1] != 0;
    page.count = static_cast<std::uint8_t>(count);
    std::memcpy(&page.leftmost_child, in + 2, 4);
    const std::uint8_t* at = in + 6;
    for (int i = 0; i < count; ++i, at += 4) std::memcpy(&page.items[i].data_ref, at, 4);
    if (leaf) {
        for (int i = 0; i < count; ++i) page.items[i].right_child = 0;
    } else {
        for (int i = 0; i < count; ++i, at += 4) std::memcpy(&page.items[i].right_child, at, 4);
    }
    const std::uint8_t* const sizes = at;
    at += count;
    for (int i = 0; i < count; ++i) {
        key_field_fill(page.items[i].key.data(), at, sizes[i], key_length, words);
        page.items[i].key_size = sizes[i];
        at += sizes[i];
    }
}
