#include "app/memo_copy.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "engine/data_file.h"
#include "startup/startup.h"

namespace {

// Working room of the memo chain copy, kept from record to record: the
// records already met in the chain being copied (by old record number), the
// record a link names, and the owner while its chains are copied. A chain is
// one to a few records, so the records met are looked through in a list; only
// a long chain (a damaged file) also keeps them in a set. Nothing here grows
// with the file, only with its longest chain.
constexpr std::size_t chain_list_limit = 32;
std::vector<std::uint32_t> chain_met;
std::unordered_set<std::uint32_t> chain_met_set;
std::vector<std::uint8_t> chain_ahead;
std::vector<std::uint8_t> chain_saved;

bool chain_has_met(std::uint32_t link) {
    if (chain_met.size() <= chain_list_limit)
        return std::find(chain_met.begin(), chain_met.end(), link) != chain_met.end();
    return chain_met_set.count(link) != 0;
}

void chain_meet(std::uint32_t link) {
    chain_met.push_back(link);
    if (chain_met.size() == chain_list_limit + 1) chain_met_set.insert(chain_met.begin(), chain_met.end());
    else if (chain_met.size() > chain_list_limit + 1) chain_met_set.insert(link);
}

void chain_forget() {
    chain_met.clear();
    chain_met_set.clear();
}

}  // namespace

void fix_memo_copy(DataFile* old_data, DataFile* temp_data, const FileDescriptor& file,
                   std::int32_t old_total) {
    const std::size_t size = file.record_size;
    chain_ahead.resize(size);
    chain_saved.resize(size);
    // A link is followed only to a memo record of the old file not yet met in
    // this chain; the record it names is left in chain_ahead.
    auto link_usable = [&](std::uint32_t link) {
        if (link == 0 || link > static_cast<std::uint32_t>(old_total) || chain_has_met(link)) return false;
        data_record_read(old_data, static_cast<std::int32_t>(link), chain_ahead.data());
        return catalogue_header(chain_ahead) == memo_marker;
    };
    for (int f = 1; f <= file.field_count; ++f) {
        const FieldDescriptor& field = file.fields[f];
        if (field.type != 'M') continue;
        std::memcpy(chain_saved.data(), record_buffer.data(), size);
        std::uint32_t old_link = catalogue_memo_first(field);
        std::int32_t new_first = 0;
        std::int32_t new_number = 0;
        if (link_usable(old_link)) data_record_add(temp_data, new_number, record_buffer.data());
        else old_link = 0;
        while (old_link != 0) {
            if (new_first == 0) new_first = new_number;
            chain_meet(old_link);
            std::memcpy(record_buffer.data(), chain_ahead.data(), size);
            std::uint32_t next_old = catalogue_memo_next(record_buffer);
            std::int32_t next_new = 0;
            if (link_usable(next_old)) data_record_add(temp_data, next_new, record_buffer.data());
            else next_old = 0;
            catalogue_memo_next_set(record_buffer, static_cast<std::uint32_t>(next_new));
            data_record_write(temp_data, new_number, record_buffer.data());
            new_number = next_new;
            old_link = next_old;
        }
        chain_forget();
        std::memcpy(record_buffer.data(), chain_saved.data(), size);
        catalogue_memo_first_set(field, static_cast<std::uint32_t>(new_first));
    }
}
