// A reader of the database formats that owes nothing to the engine: the whole
// file is loaded read-only into memory and decoded from its bytes, so that a
// fault of the engine cannot hide itself from `addrdb check` and `export`.
// The encoders are the exact inverses, for the fixtures that write files raw.
//
// Data and index files: record n occupies bytes n*R .. n*R+R-1; record 0 is
// the status record:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  first free record (-1: free chain empty)
//        4     4  free count
//        8     4  root page (index files; 0 in data files and empty trees)
//       12     4  record count including record 0, as of the last close
//       16     4  record size R (page size P for an index file)
//
// A freed record or page holds the next free one in its first four bytes
// (-1 at the end of the chain).
//
// Index page (P = 36 * (K + 9) + 5 bytes for key length K):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     1  count of items in use, 0..36
//        1     4  leftmost child page (0 in a leaf)
//        5   K+9  item 1, then items 2..36
//
//   item:   0  4  data reference (record number)
//           4  4  right child page (0 in a leaf)
//           8 K+1 key characters, NUL-terminated
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace addrdb {

inline constexpr int status_size = 20;
inline constexpr int status_first_free = 0;
inline constexpr int status_free_count = 4;
inline constexpr int status_root_page = 8;
inline constexpr int status_record_count = 12;
inline constexpr int status_record_size = 16;
inline constexpr std::int32_t chain_end = -1;

inline constexpr int page_order = 18;           // least items of a page other than the root
inline constexpr int page_items_max = 36;
inline constexpr int page_count_offset = 0;
inline constexpr int page_leftmost_offset = 1;
inline constexpr int page_items_offset = 5;
inline constexpr int item_ref_offset = 0;
inline constexpr int item_right_offset = 4;
inline constexpr int item_key_offset = 8;

constexpr int item_size(int key_length) { return key_length + 9; }
constexpr int page_size(int key_length) { return page_items_max * item_size(key_length) + page_items_offset; }

std::int32_t le32_get(const std::uint8_t* p);
void le32_put(std::uint8_t* p, std::int32_t v);

struct StatusFields {
    std::int32_t first_free = chain_end;
    std::int32_t free_count = 0;
    std::int32_t root_page = 0;
    std::int32_t record_count = 0;
    std::int32_t record_size = 0;
};

StatusFields status_decode(const std::uint8_t* p);   // 20 bytes
void status_encode(std::uint8_t* p, const StatusFields& s);

// A file loaded whole. error is 0 on success, else the errno of the failure.
struct FileImage {
    std::string name;                 // as shown in messages: the bare file name
    std::vector<std::uint8_t> bytes;
    int error = 0;
    bool missing = false;             // the file does not exist
};

// Finds `name` in `dir` (exact spelling first, then ignoring ASCII case, as
// the system's own path lookup does) and reads it with O_RDONLY.
FileImage file_image_load(const std::string& dir, const char* name);

// The host path of `name` in `dir`, found as above; dir/name when absent.
std::string file_path_find(const std::string& dir, const char* name);

// A file of fixed-size records over a loaded image.
struct RecordFile {
    std::span<const std::uint8_t> bytes;
    int record_size = 0;

    std::int64_t records() const { return std::int64_t(bytes.size()) / record_size; }
    std::span<const std::uint8_t> record(std::int64_t n) const {
        return bytes.subspan(std::size_t(n) * std::size_t(record_size), std::size_t(record_size));
    }
    std::int32_t header(std::int64_t n) const { return le32_get(record(n).data()); }
};

// One item of an index page, decoded; key points into the page bytes.
struct ItemView {
    std::int32_t ref;
    std::int32_t right;
    const std::uint8_t* key;
    int key_len;          // characters before the NUL
    bool terminated;      // a NUL within the key field's K+1 bytes
};

struct PageView {
    std::span<const std::uint8_t> bytes;
    int key_length = 0;

    int count() const { return bytes[page_count_offset]; }
    std::int32_t leftmost() const { return le32_get(bytes.data() + page_leftmost_offset); }
    ItemView item(int i) const;   // 1-based, i <= 36
};

// Writes a page image (P bytes) from its parts; used by fixtures.
struct ItemImage {
    std::int32_t ref = 0;
    std::int32_t right = 0;
    std::string key;
};
std::vector<std::uint8_t> page_encode(int key_length, std::int32_t leftmost,
                                      const std::vector<ItemImage>& items);

// Entry order of an index: keys as unsigned bytes, a prefix first; in a
// duplicates index equal keys are ordered by data reference.
int key_compare(const std::uint8_t* a, int a_len, const std::uint8_t* b, int b_len);
int entry_compare(const ItemView& a, const ItemView& b, bool duplicates);

}  // namespace addrdb
