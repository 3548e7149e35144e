#include "addrdb/memo_walk.h"

#include <cstring>

#include "app/catalogue.h"

namespace addrdb {
namespace {

constexpr std::uint64_t hash_modulus = (std::uint64_t(1) << 61) - 1;
constexpr std::uint64_t hash_base = 0x1F3D5B79A2C4E687ULL % hash_modulus;
constexpr int memo_link_size = 4;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    std::uint64_t r = std::uint64_t(p & hash_modulus) + std::uint64_t(p >> 61);
    if (r >= hash_modulus) r -= hash_modulus;
    return r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t r = a + b;
    return r >= hash_modulus ? r - hash_modulus : r;
}

bool memo_record(const RecordFile& rf, std::int64_t n) {
    return n >= 1 && n < rf.records() && rf.header(n) == record_header_memo;
}

// Walk states while the walks are found.
constexpr std::uint8_t walk_unseen = 0;
constexpr std::uint8_t walk_open = 1;   // on the stack of the walk being followed
constexpr std::uint8_t walk_done = 2;

}  // namespace

TextHash text_hash_of(const std::uint8_t* text, std::size_t len) {
    TextHash t;
    for (std::size_t i = 0; i < len; ++i) {
        // Byte + 1, so that no byte counts as nothing.
        t.hash = add_mod(mul_mod(t.hash, hash_base), std::uint64_t(text[i]) + 1);
        t.power = mul_mod(t.power, hash_base);
    }
    t.length = len;
    return t;
}

TextHash text_hash_join(const TextHash& a, const TextHash& b) {
    return TextHash{add_mod(mul_mod(a.hash, b.power), b.hash), mul_mod(a.power, b.power), a.length + b.length};
}

TextHash memo_record_text(const RecordFile& rf, std::int64_t n) {
    const auto rec = rf.record(n);
    const std::uint8_t* text = rec.data() + address_header_size;
    const std::size_t room = rec.size() - address_header_size - memo_link_size;
    const void* nul = std::memchr(text, 0, room);
    return text_hash_of(text, nul ? std::size_t(static_cast<const std::uint8_t*>(nul) - text) : room);
}

std::uint32_t memo_walk_next(const RecordFile& rf, std::int64_t n) {
    const auto rec = rf.record(n);
    const auto link = std::uint32_t(le32_get(rec.data() + rec.size() - memo_link_size));
    return memo_record(rf, link) ? link : 0;
}

// A walk from a record not on a loop is that record followed by the walk
// from its link. A walk from a record on a loop goes once round the loop.
// Records are followed with an explicit stack until the walk ends, meets a
// record whose walk is known, or comes back onto the stack (a loop); then
// the stack is unwound, so every record is entered once.
MemoWalks memo_walks_find(const RecordFile& rf) {
    const std::int64_t n = rf.records();
    MemoWalks w;
    w.records.assign(std::size_t(n > 0 ? n : 0), 0);
    w.text.assign(w.records.size(), TextHash{});
    std::vector<std::uint8_t> state(w.records.size(), walk_unseen);
    std::vector<std::uint32_t> stack;
    std::vector<TextHash> tail;   // for a loop: its texts from each record to its end
    for (std::int64_t s = 1; s < n; ++s) {
        if (state[std::size_t(s)] != walk_unseen || !memo_record(rf, s)) continue;
        stack.clear();
        std::uint32_t cur = std::uint32_t(s);
        while (cur != 0 && state[cur] == walk_unseen) {
            state[cur] = walk_open;
            w.records[cur] = std::uint32_t(stack.size());   // its place on the stack, meanwhile
            stack.push_back(cur);
            cur = memo_walk_next(rf, cur);
        }
        if (cur != 0 && state[cur] == walk_open) {
            const std::size_t from = w.records[cur];
            const std::size_t k = stack.size() - from;
            tail.assign(k + 1, TextHash{});
            for (std::size_t i = k; i-- > 0;) {
                tail[i] = text_hash_join(memo_record_text(rf, stack[from + i]), tail[i + 1]);
            }
            TextHash head;   // the loop's texts before record i
            for (std::size_t i = 0; i < k; ++i) {
                const std::uint32_t r = stack[from + i];
                w.records[r] = std::uint32_t(k);
                w.text[r] = text_hash_join(tail[i], head);
                head = text_hash_join(head, memo_record_text(rf, r));
                state[r] = walk_done;
            }
            stack.resize(from);
        }
        while (!stack.empty()) {
            const std::uint32_t r = stack.back();
            stack.pop_back();
            const std::uint32_t next = memo_walk_next(rf, r);
            const TextHash own = memo_record_text(rf, r);
            w.records[r] = next == 0 ? 1 : 1 + w.records[next];
            w.text[r] = next == 0 ? own : text_hash_join(own, w.text[next]);
            state[r] = walk_done;
        }
    }
    return w;
}

void memo_walk_mark(const RecordFile& rf, std::uint32_t link, std::vector<std::uint8_t>& reached) {
    std::uint32_t cur = memo_record(rf, link) ? link : 0;
    while (cur != 0 && reached[cur] == 0) {
        reached[cur] = 1;
        cur = memo_walk_next(rf, cur);
    }
}

}  // namespace addrdb
