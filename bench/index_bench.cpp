// Index speed: adding a million random 20-character keys to a duplicates
// index through the four-slot page stack, then exact lookups and a full walk
// over the result; and two key builders at once, each adding a million
// random keys on its helper thread, as a run makes both indexes of a
// database. The indexes live in a scratch directory under the system's
// temporary directory.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "engine/key_builder.h"

namespace {

constexpr int key_count = 1000000;
constexpr std::uint8_t key_length = 20;

// The path is made once, on the first call, and kept in a static, so the benchmarks and the
// clean-up in main see the same randomly numbered directory.
std::string scratch_index() {
    static const std::string name = [] {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("addrfix-index-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        return (dir / "BENCH.K1").string();
    }();
    return name;
}

// The fixed seed makes the key list the same in each run, so timings compare like with like. Each
// 24-byte slot holds 20 capital letters and a zero at position 20. The list is built on the first
// call, which is why the benchmarks that add keys call this before their timed loop.
const std::vector<std::array<char, 24>>& keys() {
    static const std::vector<std::array<char, 24>> all = [] {
        std::mt19937 rng(20240601);
        std::vector<std::array<char, 24>> k(key_count);
        for (auto& key : k) {
            for (int i = 0; i < key_length; ++i) key[i] = static_cast<char>('A' + rng() % 26);
            key[key_length] = '\0';
        }
        return k;
    }();
    return all;
}

// Shared by the benchmarks that work on one index; each opens or creates it and closes it again,
// and what passes from one to the next is the file on disk.
IndexFile index{};

// Leaves the index open, so the caller must close it. Record numbers start at 1: the key at
// position 0 is added for record 1, the last one for record 1000000.
void build() {
    index_file_create(&index, scratch_index().c_str(), key_length, 1);
    char key[42];
    for (int i = 0; i < key_count; ++i) {
        std::memcpy(key, keys()[i].data(), key_length + 1);
        index_key_add(&index, i + 1, key);
    }
}

// The timing takes in creating and closing the file as well as the adds. BM_FindKey and
// BM_WalkAllKeys open the file left behind here, so an adding benchmark has to run before them.
void BM_AddMillionKeys(benchmark::State& state) {
    engine_init();
    keys();
    for (auto _ : state) {
        build();
        index_file_close(&index);
    }
    state.SetItemsProcessed(state.iterations() * key_count);
}
BENCHMARK(BM_AddMillionKeys)->Unit(benchmark::kMillisecond)->Iterations(1);

// Counts the CPU time of all threads in the process, which may run ahead of wall time while both
// helpers work. 1 s and 500000000 ns come back as 1.5.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall time per key of the slower builder, and the CPU time of the whole
// process per key (both threads, and the main thread handing keys over).
void BM_TwoBuildersAddMillionKeysEach(benchmark::State& state) {
    engine_init();
    keys();
    const std::string second = scratch_index() + "2";
    double cpu = 0;
    for (auto _ : state) {
        IndexFile one{};
        IndexFile two{};
        index_file_create(&one, scratch_index().c_str(), key_length, 1);
        index_file_create(&two, second.c_str(), key_length, 1);
        // Read after both files are created and again once both builders have finished, so
        // creating and closing the files counts in the wall time but not here.
        const double cpu_before = process_cpu_seconds();
        KeyBuilder* first = key_builder_start(&one);
        KeyBuilder* other = key_builder_start(&two);
        if (first == nullptr || other == nullptr) {
            state.SkipWithError("no helper could be started");
            return;
        }
        for (int i = 0; i < key_count; ++i) {
            key_builder_give(first, i + 1, keys()[i].data());
            // The second builder gets the same keys in reverse order: with i = 0 it takes the key
            // at position 999999, again for record 1.
            key_builder_give(other, i + 1, keys()[key_count - 1 - i].data());
        }
        key_builder_close(first);
        key_builder_close(other);
        const KeyBuilderEnd a = key_builder_finish(first);
        const KeyBuilderEnd b = key_builder_finish(other);
        cpu += process_cpu_seconds() - cpu_before;
        if (a.added != key_count || b.added != key_count) state.SkipWithError("a key was refused");
        index_file_close(&one);
        index_file_close(&two);
    }
    // The divisor counts each pair of adds once: 2.5 s of CPU in one iteration shows as 2500 ns,
    // the cost of one add to each index.
    state.counters["cpu_ns_per_key"] =
        benchmark::Counter(cpu * 1e9 / (static_cast<double>(state.iterations()) * key_count));
    state.SetItemsProcessed(state.iterations() * key_count);
}
// Real time is used because the adding happens on helper threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_TwoBuildersAddMillionKeysEach)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_FindKey(benchmark::State& state) {
    engine_init();
    index_file_open(&index, scratch_index().c_str(), key_length, 1);
    std::mt19937 rng(7);
    char key[42];
    std::int32_t ref = 0;
    std::int64_t found = 0;
    for (auto _ : state) {
        std::memcpy(key, keys()[rng() % key_count].data(), key_length + 1);
        index_key_find(&index, ref, key);
        // engine_ok tells how the call just before it ended, so it must be read before another
        // engine call.
        found += engine_ok ? 1 : 0;
    }
    if (found != state.iterations()) state.SkipWithError("a key that was added was not found");
    state.SetItemsProcessed(state.iterations());
    index_file_close(&index);
}
BENCHMARK(BM_FindKey);

void BM_WalkAllKeys(benchmark::State& state) {
    engine_init();
    index_file_open(&index, scratch_index().c_str(), key_length, 1);
    char key[42];
    std::int32_t ref = 0;
    std::int64_t steps = 0;
    for (auto _ : state) {
        // Each iteration walks from the beginning with steps back at zero, so the check after the
        // loop judges the last walk alone.
        index_position_reset(&index);
        steps = 0;
        // The walk ends when index_key_next leaves engine_ok false; that last call is not counted
        // as a step.
        for (index_key_next(&index, ref, key); engine_ok; index_key_next(&index, ref, key)) ++steps;
    }
    if (steps != key_count) state.SkipWithError("the walk did not visit every key");
    state.SetItemsProcessed(state.iterations() * key_count);
    index_file_close(&index);
}
BENCHMARK(BM_WalkAllKeys)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removes the whole directory, and with it the second builder's file, which lies beside the
    // first.
    std::filesystem::remove_all(std::filesystem::path(scratch_index()).parent_path());
    return 0;
}
