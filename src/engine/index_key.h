// Adding and deleting index keys: B-tree insertion with page splits, and
// deletion with replacement by the predecessor, borrowing from a neighbour
// page and merging pages, all through the page stack.
#pragma once

#include <cstdint>

#include "engine/index_file.h"

// engine_ok false when an equal entry exists (unique index: the same key;
// duplicates index: the same key and data reference); nothing changes then.
void index_key_add(IndexFile* index, const std::int32_t& data_ref, char* key);
// index_key_add of a key already cut to the index's key length and made
// ready by index_search_key_make, as a key builder's main thread hands it
// over.
void index_key_add_ready(IndexFile* index, std::int32_t data_ref, const SearchKey& key);
// engine_ok false when no equal entry exists. In a unique index the data
// reference plays no part in finding the entry. On success data_ref receives
// the removed entry's reference.
void index_key_delete(IndexFile* index, std::int32_t& data_ref, char* key);
