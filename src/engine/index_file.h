// B-tree index files of order 18: keys of up to 41 characters, each with a
// 32-bit data reference, kept in order in pages that are the records of a
// file on the record layer of data_file.h (record 0 is the status record, its
// root page field the root; freed pages are chained like freed records).
// This module opens and closes index files and holds the read-only key
// operations; index_key.h adds and deletes keys; page_stack.h holds the page
// format.
//
// Entry order: keys as unsigned bytes, a prefix before a longer key; in a
// duplicates index equal keys are ordered by data reference (signed).
//
// Invariants: every page but the root holds 18..36 items, the root 1..36 (or
// the tree is empty, root 0); all leaves are at one depth; the items of a page
// are in strictly increasing entry order.
#pragma once

#include <array>
#include <cstdint>

#include "engine/data_file.h"
#include "engine/page_stack.h"

inline constexpr std::uint8_t key_length_max = 41;
inline constexpr int search_path_size = 16;

// One level of the current position: the page, and the item it stands at (or
// 0, before item 1). The deepest level's item is the current entry; an upper
// level's item p says the position lies in item p's right child (or in the
// leftmost child for 0).
struct PathEntry {
    std::int32_t page;
    std::int32_t position;
};

struct IndexFile {
    DataFile file;               // record size = page size
    std::uint8_t duplicates;     // 1 when equal keys may coexist
    std::uint8_t key_length;     // K
    std::int32_t root;           // current root page, 0 for an empty tree
    std::int32_t path_depth;     // valid levels in path; 0 = no current position
    std::array<PathEntry, search_path_size> path;  // path[0] is the root's level
};

// Key buffers hold at least K + 1 bytes (42 always do); every operation that
// takes a key first cuts it to K characters in the caller's buffer.
void index_file_create(IndexFile* index, const char* name, std::uint8_t key_length,
                       std::uint8_t duplicates);
void index_file_open(IndexFile* index, const char* name, std::uint8_t key_length,
                     std::uint8_t duplicates);
void index_file_close(IndexFile* index);
void index_file_flush(IndexFile* index);
// The flush in two steps of data_file_flush_begin (engine_commits_wait waits).
void index_file_flush_begin(IndexFile* index);
// The close of data_file_close_flushed: the index's slots and pooled images,
// clean since the flush, are let go without a write.
void index_file_close_flushed(IndexFile* index);
void index_file_erase(IndexFile* index);
void index_key_find(IndexFile* index, std::int32_t& data_ref, char* key);
void index_key_search(IndexFile* index, std::int32_t& data_ref, char* key);
void index_key_next(IndexFile* index, std::int32_t& data_ref, char* key);
void index_key_prev(IndexFile* index, std::int32_t& data_ref, char* key);
void index_position_reset(IndexFile* index);

// Shared with index_key.

// Cuts the key to the index's key length in place.
void index_key_cut(const IndexFile* index, char* key);
// A key of an operation made ready for comparing eight bytes at a time: its
// words (little-endian) up to word `last`, the one holding its NUL, where
// the bytes after the NUL are zeros; `last_mask` keeps the bytes of a held
// key's word `last` up to the same place.
struct SearchKey {
    std::array<std::uint64_t, 6> words;
    int last;
    std::uint64_t last_mask;
};
// From a key already cut to the index's key length.
void index_search_key_set(SearchKey& out, const char* key);
// From the `size` bytes of a key that has no NUL among them, size below
// key_field_size: the key cut to size. The words' first key_field_size bytes
// are then the key's field as an item holds it, zeros after the NUL.
void index_search_key_make(SearchKey& out, const char* key, std::size_t size);
// -1, 0 or +1: the entry (key, data_ref) against an item.
int index_entry_compare(const IndexFile* index, const SearchKey& key, std::int32_t data_ref,
                        const PageItem& item);
// Binary search in a page. found: the entry equals item `position` (1-based).
// Otherwise position is the number of items below the entry (0..count).
struct PageSearch {
    bool found;
    int position;
};
PageSearch index_page_search(const IndexFile* index, const IndexPage& page, const SearchKey& key,
                             std::int32_t data_ref);
// The page below the entries after item `position` (the leftmost child for 0).
std::int32_t index_page_child(const IndexPage& page, int position);
