// `addrdb gen DIR --records N [--seed S] [--deleted PCT] [--memo PCT]
// [--names sample|unique]`: makes an ADDRESS database the way the application
// itself does, through the engine: records and their keys added one by one,
// memo chains written by the memo editor's steps, then a share of the records
// deleted with their memo chains and keys. The same options always give the
// same bytes.
#pragma once

#include <cstdint>
#include <string>

namespace addrdb {

// Where the surnames and first names come from. The sample lists are small,
// so their keys pile up on a few hundred spots of each index; a real large
// address book has nearly every name different, which made-up words give.
enum class GenNames {
    sample,   // drawn from the sample lists, sometimes empty
    unique,   // made-up words of three or four syllables, never empty
};

struct GenOptions {
    std::int64_t records = 0;
    std::uint64_t seed = 1;
    int deleted_pct = 0;   // of the records, deleted at the end
    int memo_pct = 0;      // of the records, given a memo chain of 1 to 3
    GenNames names = GenNames::sample;
};

// The limits the options are held to: as many records as a data file of
// the format's largest size, 2 GiB, holds (the header record counted); with
// memo chains the file is full sooner, and gen stops with an error before
// a record would pass that size.
inline constexpr std::int64_t gen_records_max = (std::int64_t{1} << 31) / 160 - 1;

// Creates DIR if needed and writes ADDRES1.DAT, ADDRES1.K1 and ADDRES1.K2.
// False with a message in `error` when DIR cannot be made or written.
bool gen_database(const std::string& dir, const GenOptions& options, std::string& error);

// The deterministic generator behind gen: splitmix64, written out here so
// that no library version changes the sequence.
class GenRandom {
public:
    explicit GenRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    std::uint32_t below(std::uint32_t bound);   // uniform in 0..bound-1; bound > 0
    bool percent(int pct);                      // true in pct cases of 100

private:
    std::uint64_t state_;
};

}  // namespace addrdb
