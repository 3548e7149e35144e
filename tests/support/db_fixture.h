// Databases for tests, made by code: generated through the engine as
// `addrdb gen` makes them, or written raw record by record and page by page so
// that a test gets exactly the layout (and the damage) it wants. Files live
// in a temporary directory removed with its fixture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "addrdb/gen.h"
#include "addrdb/raw_format.h"

namespace db_fixture {

// A fresh directory under the system's temporary directory, removed (with
// everything in it) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const char* name) const;   // path()/name

private:
    std::string path_;
};

// Runs gen into dir; false (with the reason in error) when gen refused.
bool db_generate(const std::string& dir, const addrdb::GenOptions& options, std::string& error);

// The text fields of one record of ADDRES1.DAT.
struct Person {
    std::string last;
    std::string first;
    std::string add1;
    std::string add;
    std::string hphone;
    std::string middle;
    std::string state;
    std::string wphone;
    std::string zip;
};

// A person with only the two key fields filled in.
Person person_named(const std::string& last, const std::string& first);

using Record = std::vector<std::uint8_t>;   // one record of the data file

Record record_person(const Person& p, std::uint32_t memo_first = 0);
Record record_memo(const std::string& text, std::uint32_t next);
Record record_freed(std::int32_t link);

// A data file written raw: records 1.. in order, the status as given (record
// count and size filled in unless overridden).
struct RawData {
    std::vector<Record> records;        // records[0] is record 1
    std::int32_t first_free = addrdb::chain_end;
    std::int32_t free_count = 0;
    std::vector<std::int32_t> unindexed;   // live records left out of the indexes

    std::int32_t add(Record r) {
        records.push_back(std::move(r));
        return std::int32_t(records.size());
    }
};

// One entry of an index, as the catalogue's key builder makes it.
struct IndexEntry {
    std::string key;
    std::int32_t ref;
};

// The entries index `key` (1 or 2) should hold for the live records, in
// entry order, keys cut to the key length.
std::vector<IndexEntry> index_entries(const RawData& data, int key);

// An index file's pages; page numbers are positions + 1.
struct RawIndex {
    int key_length = 20;
    std::int32_t root = 0;
    std::vector<std::vector<std::uint8_t>> pages;
    std::int32_t first_free = addrdb::chain_end;
    std::int32_t free_count = 0;
};

// A B-tree of order 18 over sorted entries, packed evenly level by level,
// followed by `free_pages` pages on the free chain.
RawIndex index_build(const std::vector<IndexEntry>& entries, int key_length, int free_pages = 0);

std::vector<std::uint8_t> data_image(const RawData& data);
std::vector<std::uint8_t> index_image(const RawIndex& index);

// Writes ADDRES1.DAT and both index files (built from the data, one free page
// in each index when index_free_pages says so).
void db_write_raw(const std::string& dir, const RawData& data, int index_free_pages = 0);
void index_write(const std::string& path, const RawIndex& index);

// ADDRES1.DAT of `dir` read back record by record, with its free chain.
RawData data_load(const std::string& dir);

// What a purge makes of the data, worked out record by record: each live
// record in order, after copies of the memo records its chain reaches (the
// chain followed to a link of 0, out of the file, to a record that is not a
// memo record, or back to a record met before), numbered consecutively with
// their links renumbered; no free records.
RawData purge_expected(const RawData& data);

// Byte-level damage.
std::vector<std::uint8_t> file_read(const std::string& path);
void file_write(const std::string& path, const std::vector<std::uint8_t>& bytes);
void file_put_i32(const std::string& path, std::size_t offset, std::int32_t value);
void file_put_byte(const std::string& path, std::size_t offset, std::uint8_t value);
void file_resize(const std::string& path, std::size_t size);   // cut or zero-extend

// The sample database of the tests: 40 people with distinct surnames and
// first names, memo chains on records 3 (41 -> 42) and 7 (43), freed records
// 44 -> 45, one free page at the end of each index.
RawData sample_data();

}  // namespace db_fixture
