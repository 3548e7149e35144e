// Writes the seed corpus of the fuzz targets: small databases made by
// addrdb gen (with freed records and memo chains) and by hand (a status
// record alone, a free chain and a memo chain in a loop), and attribute
// files of the settings and of each kind of bad line.
//   corpus_make DIR    writes DIR/<target>/<name>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "addrdb/gen.h"
#include "addrdb/raw_format.h"
#include "app/catalogue.h"
#include "app/journal.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, the same as an empty file.
Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Makes the target's directory when it is missing and replaces a file of the same name.
void put(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void put_text(const fs::path& path, const std::string& text) { put(path, Bytes(text.begin(), text.end())); }

// The raw checker's input: the index files' lengths, then the three files.
Bytes database_input(const Bytes& dat, const Bytes& k1, const Bytes& k2) {
    // Each length is stored in 16 bits, low byte first: 2098 becomes 0x32, 0x08. An index file
    // must therefore stay below 65536 bytes for the cut to fall in the right place. raw_check_fuzz
    // takes each length modulo the bytes left plus one, which leaves a true length unchanged.
    Bytes in = {std::uint8_t(k1.size()), std::uint8_t(k1.size() >> 8), std::uint8_t(k2.size()),
                std::uint8_t(k2.size() >> 8)};
    // The data file comes first and needs no stored length, since it is whatever the two index
    // files leave over.
    for (const Bytes* part : {&dat, &k1, &k2}) in.insert(in.end(), part->begin(), part->end());
    return in;
}

// A record of zeros apart from its header: 0 makes it live, -2 a memo record, and a positive
// number the link to the next free record.
Bytes record(std::int32_t header) {
    Bytes r(address_record_size, 0);
    addrdb::le32_put(r.data(), header);
    return r;
}

// A data file written by hand: the status record, then the records.
Bytes data_file(std::int32_t first_free, std::int32_t free_count, const std::vector<Bytes>& records) {
    // The status record takes slot 0, so the first element of records becomes record 1. The stored
    // count includes the status record: two records give 3.
    Bytes file(address_record_size, 0);
    addrdb::StatusFields st;
    st.first_free = first_free;
    st.free_count = free_count;
    st.record_count = std::int32_t(records.size() + 1);
    st.record_size = address_record_size;
    addrdb::status_encode(file.data(), st);
    for (const Bytes& r : records) file.insert(file.end(), r.begin(), r.end());
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corpus_make DIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    // The process id keeps the working directories of two runs apart.
    const fs::path work = fs::temp_directory_path() / ("corpus-make-" + std::to_string(::getpid()));
    // deleted and memo are percentages of the records, handed on as deleted_pct and memo_pct.
    struct Gen {
        const char* name;
        std::int64_t records;
        int deleted;
        int memo;
    };
    for (const Gen& g : {Gen{"gen3", 3, 0, 0}, Gen{"gen8_mixed", 8, 25, 50}, Gen{"gen24_mixed", 24, 20, 40}}) {
        addrdb::GenOptions options;
        options.records = g.records;
        options.seed = 3;
        options.deleted_pct = g.deleted;
        options.memo_pct = g.memo;
        std::string error;
        const fs::path dir = work / g.name;
        if (!addrdb::gen_database(dir.string(), options, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // The data file serves two targets: alone for data_file_fuzz, and joined with its index
        // files for raw_check_fuzz.
        const Bytes dat = file_bytes(dir / "ADDRES1.DAT");
        put(out / "data_file_fuzz" / g.name, dat);
        put(out / "raw_check_fuzz" / g.name,
            database_input(dat, file_bytes(dir / "ADDRES1.K1"), file_bytes(dir / "ADDRES1.K2")));
    }
    fs::remove_all(work);

    // By hand: the status record alone; a free chain 1 -> 2 -> 1; a memo
    // chain 2 -> 3 -> 2 owned by record 1.
    Bytes owner = record(0);
    // The owner is the first record in its file, so the memo records after it are numbers 2 and 3,
    // and its COMMENTS field starts the chain at 2.
    addrdb::le32_put(owner.data() + address_comments_offset, 2);
    Bytes memo_a = record(record_header_memo), memo_b = record(record_header_memo);
    addrdb::le32_put(memo_a.data() + address_memo_link_offset, 3);
    addrdb::le32_put(memo_b.data() + address_memo_link_offset, 2);
    // In free_loop the header of record 1 is 2 and that of record 2 is 1, with the chain entered
    // at 1. The other two files have no free records and pass -1 as the first one.
    const std::vector<std::pair<const char*, Bytes>> hand = {
        {"status_only", data_file(-1, 0, {})},
        {"free_loop", data_file(1, 2, {record(2), record(1)})},
        {"memo_loop", data_file(-1, 0, {owner, memo_a, memo_b})},
    };
    for (const auto& [name, bytes] : hand) {
        put(out / "data_file_fuzz" / name, bytes);
        // Empty index parts store two zero lengths, so everything after the first four bytes is
        // the data file.
        put(out / "raw_check_fuzz" / name, database_input(bytes, {}, {}));
    }

    // The values sit at the edges: 0 and 256 are just outside a nonzero byte, lines of 79 and 80
    // characters straddle the 79 that attr_file_fuzz allows, and 200 digits go far beyond its 10
    // for a value.
    const std::vector<std::pair<const char*, std::string>> attr = {
        {"settings", "AV=112\nIV=7\nEV=15\nSNOW=N\n"},
        {"spaces_case", " av = 112 \r\nsnow = yes\r\n"},
        {"bad_lines", "FOO=1\nAVX=5\nAV=0\nIV=256\nSNOW=\nSNOW=Q\nNOEQUALS\n\n=\n"},
        {"numbers", "AV=300\nIV=-1\nEV=+15xyz\nAV=99999999999\n"},
        {"long_lines", std::string(79, 'A') + "\n" + std::string(80, 'B') + "\nAV=" + std::string(200, '7') + "\n"},
    };
    for (const auto& [name, text] : attr) put_text(out / "attr_file_fuzz" / name, text);

    // The marks reach from zeros in index_set to the largest unsigned 64-bit number here.
    const JournalEntries data_set = {{"TVFIX.A-_", "ADDRES1.DAT", {4000, 0x0123456789ABCDEF}},
                                     {"TVFIX.A-A", "ADDRES1.K1", {2098, 1}},
                                     {"TVFIX.A-B", "ADDRES1.K2", {2098, 0xFFFFFFFFFFFFFFFF}}};
    const JournalEntries index_set = {{"TVFIX.A-A", "ADDRES1.K1", {0, 0}}};
    put_text(out / "journal_fuzz" / "data_set", journal_encode(data_set));
    put_text(out / "journal_fuzz" / "index_set", journal_encode(index_set));
    // Keeps the first 70 characters, a journal that breaks off before its end.
    put_text(out / "journal_fuzz" / "cut", journal_encode(data_set).substr(0, 70));
    return 0;
}
