/*
 * Turns the bytes of data and index files into values and back, without help from the engine.
 * Loading finds the path first, then copies the whole file into a FileImage, where a failed read
 * shows as an errno value. Status fields and page items are then decoded from that memory; an
 * item's key still points into the page, so the bytes must outlive it. The comparisons work on
 * these decoded items, and the encoders build the same layouts from values.
 */
#include "addrdb/raw_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

namespace addrdb {

std::int32_t le32_get(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more cannot
    // overflow a signed int. Bytes FF FF FF FF give -1, the chain end.
    return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                        std::uint32_t(p[3]) << 24);
}

void le32_put(std::uint8_t* p, std::int32_t v) {
    const auto u = std::uint32_t(v);
    p[0] = std::uint8_t(u);
    p[1] = std::uint8_t(u >> 8);
    p[2] = std::uint8_t(u >> 16);
    p[3] = std::uint8_t(u >> 24);
}

StatusFields status_decode(const std::uint8_t* p) {
    return StatusFields{le32_get(p + status_first_free), le32_get(p + status_free_count),
                        le32_get(p + status_root_page), le32_get(p + status_record_count),
                        le32_get(p + status_record_size)};
}

// Touches only the 20 status bytes; the rest of record 0 stays as the caller left it.
void status_encode(std::uint8_t* p, const StatusFields& s) {
    le32_put(p + status_first_free, s.first_free);
    le32_put(p + status_free_count, s.free_count);
    le32_put(p + status_root_page, s.root_page);
    le32_put(p + status_record_count, s.record_count);
    le32_put(p + status_record_size, s.record_size);
}

namespace {

bool ascii_equal_nocase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
        if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
        if (ca != cb) return false;
    }
    // Both must end together, or a prefix would match: "ADDRES1.K" against "ADDRES1.K1" stops at i
    // = 9 with '1' left over.
    return i == a.size() && b[i] == 0;
}

}  // namespace

std::string file_path_find(const std::string& dir, const char* name) {
    namespace fs = std::filesystem;
    const fs::path base = dir.empty() ? fs::path(".") : fs::path(dir);
    const fs::path exact = base / name;
    std::error_code ec;
    if (fs::exists(exact, ec)) return exact.string();
    // With the error code passed in, a directory that cannot be opened ends the loop instead of
    // throwing, and the exact path is returned.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        if (ascii_equal_nocase(it->path().filename().string(), name)) return it->path().string();
    }
    return exact.string();
}

// Read with the standard library's input stream, which opens the file
// read-only: checking a database never writes to it.
FileImage file_image_load(const std::string& dir, const char* name) {
    namespace fs = std::filesystem;
    FileImage img;
    img.name = name;
    const fs::path path = file_path_find(dir, name);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        img.missing = !fs::exists(st);
        img.error = ec ? ec.value() : ENOENT;
        return img;
    }
    // Tested before opening, because opening a FIFO for reading would wait for a writer.
    if (!fs::is_regular_file(st)) {
        img.error = EISDIR;
        return img;
    }
    // Cleared so that an older failure is not reported as this one; the stream need not set errno,
    // hence the fallback codes.
    errno = 0;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        img.error = errno != 0 ? errno : EACCES;
        return img;
    }
    const auto size = fs::file_size(path, ec);
    // The whole file is taken into memory; one larger than the memory to be
    // had (a damaged file system can make one of any size) cannot be read,
    // which is told as such rather than ending the program.
    try {
        // Only saves reallocations: the loop below reads to the real end whatever size was
        // reported.
        if (!ec) img.bytes.reserve(std::size_t(size));
        std::vector<std::uint8_t> chunk(1 << 20);
        while (in) {
            in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
            // The last read usually comes up short and fails the stream, yet its bytes count: 2.5
            // MiB arrives as 1, 1 and 0.5 MiB.
            img.bytes.insert(img.bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
        }
    } catch (const std::bad_alloc&) {
        // Swapping with an empty vector gives the memory back, which clear() would not.
        std::vector<std::uint8_t>().swap(img.bytes);
        img.error = ENOMEM;
        return img;
    }
    // Only bad() marks a read error, since reaching the end sets the fail bit too.
    if (in.bad()) img.error = errno != 0 ? errno : EIO;
    return img;
}

ItemView PageView::item(int i) const {
    // Items count from 1: for K = 30 an item takes 39 bytes, so item 2 starts at 5 + 39 = 44.
    const std::size_t at = std::size_t(page_items_offset) + std::size_t(i - 1) * std::size_t(item_size(key_length));
    const std::uint8_t* p = bytes.data() + at;
    ItemView it{le32_get(p + item_ref_offset), le32_get(p + item_right_offset), p + item_key_offset, 0, false};
    const std::uint8_t* key_end =
        static_cast<const std::uint8_t*>(std::memchr(it.key, 0, std::size_t(key_length) + 1));
    it.terminated = key_end != nullptr;
    // Without a NUL the length is K + 1, one more than a valid key can have, and stays within the
    // key field.
    it.key_len = it.terminated ? int(key_end - it.key) : key_length + 1;
    return it;
}

std::vector<std::uint8_t> page_encode(int key_length, std::int32_t leftmost, const std::vector<ItemImage>& items) {
    std::vector<std::uint8_t> page(std::size_t(page_size(key_length)), 0);
    page[page_count_offset] = std::uint8_t(items.size());
    le32_put(page.data() + page_leftmost_offset, leftmost);
    for (std::size_t i = 0; i < items.size() && i < std::size_t(page_items_max); ++i) {
        std::uint8_t* p = page.data() + page_items_offset + i * std::size_t(item_size(key_length));
        le32_put(p + item_ref_offset, items[i].ref);
        le32_put(p + item_right_offset, items[i].right);
        // A longer key is cut to K characters, leaving the field's last byte for the NUL.
        const std::size_t n = std::min(items[i].key.size(), std::size_t(key_length));
        std::memcpy(p + item_key_offset, items[i].key.data(), n);
        p[item_key_offset + n] = 0;
    }
    return page;
}

int key_compare(const std::uint8_t* a, int a_len, const std::uint8_t* b, int b_len) {
    const int n = std::min(a_len, b_len);
    // An empty key skips memcmp, so its pointer is not used.
    const int c = n > 0 ? std::memcmp(a, b, std::size_t(n)) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return a_len == b_len ? 0 : (a_len < b_len ? -1 : 1);
}

int entry_compare(const ItemView& a, const ItemView& b, bool duplicates) {
    const int c = key_compare(a.key, a.key_len, b.key, b.key_len);
    if (c != 0 || !duplicates) return c;
    // Equal keys with references 7 and 12 give -1 here, but 0 in an index without duplicates.
    // Comparing instead of subtracting avoids overflow.
    return a.ref == b.ref ? 0 : (a.ref < b.ref ? -1 : 1);
}

}  // namespace addrdb
