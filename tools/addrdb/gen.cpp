#include "addrdb/gen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "addrdb/raw_format.h"
#include "addrdb/sample_data.h"
#include "app/catalogue.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/index_key.h"

namespace addrdb {

std::uint64_t GenRandom::next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint32_t GenRandom::below(std::uint32_t bound) {
    // Multiply-shift: the top bits of a 64-bit draw scaled into the bound.
    return std::uint32_t((next() >> 32) * std::uint64_t(bound) >> 32);
}

bool GenRandom::percent(int pct) { return int(below(100)) < pct; }

namespace {

constexpr int file_no = 1;   // the catalogue's one data file

using Record = std::array<std::uint8_t, address_record_size>;

const char* pick(GenRandom& rnd, std::span<const char* const> list) {
    return list[rnd.below(std::uint32_t(list.size()))];
}

void field_put(Record& rec, int field, const std::string& text) {
    const FieldLayout& f = address_layout[std::size_t(field - 1)];
    const std::size_t n = std::min(text.size(), std::size_t(f.size - 1));
    std::memcpy(rec.data() + f.offset, text.data(), n);
}

std::string text_upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    }
    return s;
}

std::string text_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return s;
}

// A made-up name of three or four syllables, capitalised. Some 10^10 names
// are likely enough to be drawn that even 10 million records seldom share one.
std::string name_made_up(GenRandom& words) {
    const int syllables = 3 + int(words.below(2));
    std::string name;
    for (int i = 0; i < syllables; ++i) {
        name += pick(words, sample_onsets());
        name += pick(words, sample_vowels());
        name += pick(words, sample_codas());
    }
    name[0] = char(name[0] - 'a' + 'A');
    return name;
}

// A name as people type it: mostly as written, sometimes in capitals or in
// lower case, now and then with a trailing blank, or left empty. With
// `words`, a made-up name drawn from that stream of its own takes the sample
// name's place: the sample draws are still made, so that every other field
// comes out as with the sample names, and the name that would have been left
// empty stays as made, since one empty key per index would be many records'.
std::string name_typed(GenRandom& rnd, std::span<const char* const> list, int empty_pct, GenRandom* words) {
    std::string name = pick(rnd, list);
    const int roll = int(rnd.below(100));
    if (words != nullptr) name = name_made_up(*words);
    if (roll < empty_pct) return words != nullptr ? name : "";
    if (roll < empty_pct + 8) return text_upper(name);
    if (roll < empty_pct + 12) return text_lower(name);
    if (roll < empty_pct + 14) return name + " ";
    return name;
}

std::string number_text(std::uint32_t n, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*u", digits, n);
    return buf;
}

std::string phone_make(GenRandom& rnd) {
    return number_text(201 + rnd.below(789), 3) + "-" + number_text(200 + rnd.below(800), 3) + "-" +
           number_text(rnd.below(10000), 4);
}

Record person_make(GenRandom& rnd, GenRandom* words) {
    Record rec{};
    if (rnd.percent(95)) {
        field_put(rec, address_field_add1, std::to_string(1 + rnd.below(9999)) + " " + pick(rnd, sample_streets()) +
                                               " " + pick(rnd, sample_street_kinds()));
    }
    if (rnd.percent(30)) {
        field_put(rec, address_field_add, std::string(pick(rnd, sample_second_lines())) + " " +
                                              std::to_string(1 + rnd.below(999)));
    }
    field_put(rec, address_field_first, name_typed(rnd, sample_first_names(), 5, words));
    if (rnd.percent(80)) field_put(rec, address_field_hphone, phone_make(rnd));
    field_put(rec, address_field_last, name_typed(rnd, sample_surnames(), 3, words));
    if (rnd.percent(50)) {
        std::string middle(1, char('A' + rnd.below(26)));
        if (rnd.percent(30)) middle += '.';
        field_put(rec, address_field_middle, middle);
    }
    if (rnd.percent(95)) field_put(rec, address_field_state, pick(rnd, sample_states()));
    if (rnd.percent(40)) field_put(rec, address_field_wphone, phone_make(rnd));
    if (rnd.percent(90)) {
        std::string zip = number_text(rnd.below(100000), 5);
        if (rnd.percent(30)) {
            zip += '-';
            zip += number_text(rnd.below(10000), 4);
        }
        field_put(rec, address_field_zip, zip);
    }
    return rec;
}

// A memo record: the memo marker, text from byte 4 up to its NUL, the link
// to the next memo record in the last four bytes.
Record memo_make(GenRandom& rnd) {
    Record rec{};
    catalogue_header_set(rec, record_header_memo);
    std::string text = pick(rnd, sample_memo_phrases());
    if (rnd.percent(50)) text += std::string(" ") + pick(rnd, sample_memo_phrases());
    const std::size_t room = std::size_t(address_memo_link_offset - address_header_size - 1);
    std::memcpy(rec.data() + address_header_size, text.data(), std::min(text.size(), room));
    return rec;
}

std::uint32_t memo_first_get(const Record& rec) {
    return std::uint32_t(le32_get(rec.data() + address_comments_offset));
}

void memo_first_put(Record& rec, std::uint32_t first) {
    le32_put(rec.data() + address_comments_offset, std::int32_t(first));
}

struct Database {
    std::unique_ptr<DataFile> data = std::make_unique<DataFile>();
    std::array<std::unique_ptr<IndexFile>, catalogue_key_max + 1> index;
    std::int64_t keys_refused = 0;
};

void keys_add(Database& db, const Record& rec, std::int32_t number) {
    char key[256];
    for (int k = 1; k <= catalogue_key_max; ++k) {
        if (!db.index[std::size_t(k)]) continue;
        catalogue_key_build_from(key, file_no, k, rec);
        index_key_add(db.index[std::size_t(k)].get(), number, key);
        if (!engine_ok) ++db.keys_refused;
    }
}

void keys_delete(Database& db, const Record& rec, std::int32_t number) {
    char key[256];
    for (int k = 1; k <= catalogue_key_max; ++k) {
        if (!db.index[std::size_t(k)]) continue;
        catalogue_key_build_from(key, file_no, k, rec);
        std::int32_t ref = number;
        index_key_delete(db.index[std::size_t(k)].get(), ref, key);
    }
}

// The application's way of giving a record its memo text: the memo records
// are added one after the other, each one's link written once the next one
// has its number, and finally the owner points at the first.
void memo_chain_add(Database& db, GenRandom& rnd, Record& owner, std::int32_t owner_no) {
    const int length = 1 + int(rnd.below(3));
    Record prev{};
    std::int32_t prev_no = 0;
    std::int32_t first = 0;
    for (int i = 0; i < length; ++i) {
        Record memo = memo_make(rnd);
        std::int32_t no = 0;
        data_record_add(db.data.get(), no, memo.data());
        if (prev_no != 0) {
            catalogue_memo_next_set(prev, std::uint32_t(no));
            data_record_write(db.data.get(), prev_no, prev.data());
        } else {
            first = no;
        }
        prev = memo;
        prev_no = no;
    }
    memo_first_put(owner, std::uint32_t(first));
    data_record_write(db.data.get(), owner_no, owner.data());
}

void record_delete(Database& db, std::int32_t number) {
    Record rec{};
    data_record_read(db.data.get(), number, rec.data());
    std::uint32_t memo = memo_first_get(rec);
    Record m{};
    while (memo != 0) {
        data_record_read(db.data.get(), std::int32_t(memo), m.data());
        const std::uint32_t next = catalogue_memo_next(m);
        data_record_delete(db.data.get(), std::int32_t(memo));
        memo = next;
    }
    data_record_delete(db.data.get(), number);
    keys_delete(db, rec, number);
}

std::string path_in(const std::string& dir, const char* name) {
    return (std::filesystem::path(dir) / name).string();
}

}  // namespace

bool gen_database(const std::string& dir, const GenOptions& options, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot make directory " + dir + ": " + ec.message();
        return false;
    }
    engine_init();
    catalogue_load();
    GenRandom rnd(options.seed);
    GenRandom words(GenRandom(~options.seed).next());
    GenRandom* made_up = options.names == GenNames::unique ? &words : nullptr;
    Database db;

    const std::string data_path = path_in(dir, file_names[file_no][0]);
    data_file_create(db.data.get(), data_path.c_str(), record_sizes[file_no]);
    if (!engine_ok) {
        error = "cannot create " + data_path;
        return false;
    }
    for (int k = 1; k <= catalogue_key_max; ++k) {
        if (key_length[file_no][std::size_t(k)] == 0) continue;
        db.index[std::size_t(k)] = std::make_unique<IndexFile>();
        const std::string index_path = path_in(dir, file_names[file_no][std::size_t(k)]);
        index_file_create(db.index[std::size_t(k)].get(), index_path.c_str(), key_length[file_no][std::size_t(k)],
                          key_duplicates[file_no][std::size_t(k)]);
    }

    std::vector<std::int32_t> owners;
    owners.reserve(std::size_t(options.records));
    for (std::int64_t i = 0; i < options.records; ++i) {
        Record rec = person_make(rnd, made_up);
        std::int32_t no = 0;
        // Room for the record and the longest memo chain it may get, within
        // the file's largest size (record_count counts the header record).
        const std::int64_t room = 1 + (options.memo_pct > 0 ? 3 : 0);
        if (db.data->record_count + room > gen_records_max + 1) {
            error = "the data file would pass 2 GiB: " + std::to_string(i) + " records made";
            return false;
        }
        data_record_add(db.data.get(), no, rec.data());
        keys_add(db, rec, no);
        if (rnd.percent(options.memo_pct)) memo_chain_add(db, rnd, rec, no);
        owners.push_back(no);
    }

    // The records to delete: the head of a partial shuffle of the owners.
    const std::int64_t doomed = options.records * options.deleted_pct / 100;
    for (std::int64_t i = 0; i < doomed; ++i) {
        const auto j = std::size_t(i) + rnd.below(std::uint32_t(owners.size() - std::size_t(i)));
        std::swap(owners[std::size_t(i)], owners[j]);
        record_delete(db, owners[std::size_t(i)]);
    }

    data_file_close(db.data.get());
    for (auto& index : db.index) {
        if (index) index_file_close(index.get());
    }
    if (db.keys_refused != 0) {
        error = "the index refused " + std::to_string(db.keys_refused) + " keys";
        return false;
    }
    return true;
}

}  // namespace addrdb
