// Google Benchmark micro-benchmarks of the launcher's hot loops: the text buffer, the manifest line
// parser, the string hash and the hash table, the HTTP body step of the message processor, base64, and
// the matching of a manifest's entries against its release control lines.
// Run bench/run for the whole-process comparisons; these isolate one loop each.
#include "bench_support.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "update/file_manifest.h"
#include "update/release_control.h"
#include "util/base64.h"
#include "util/hash_table.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Buffer

void BM_BufferAppendPath(benchmark::State &state) {
    // The shape of what the file updater builds per file: directory, "/", name.
    const char *directory = "/home/player/Library/Veldrith/executables";
    const char *name = "bin/file_000123.dat";
    for (auto _ : state) {
        Buffer b;
        b.append(directory);
        b.append("/");
        b.append(name);
        benchmark::DoNotOptimize(b.text);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)(strlen(directory) + 1 + strlen(name)));
}
BENCHMARK(BM_BufferAppendPath);

void BM_BufferAppendLong(benchmark::State &state) {
    // Appending until the buffer is full: the loop the remote manifest's line assembly leans on.
    std::string piece(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        Buffer b;
        while (b.length < Buffer::capacity - 1) b.append(piece.c_str());
        benchmark::DoNotOptimize(b.text);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (Buffer::capacity - 1));
}
BENCHMARK(BM_BufferAppendLong)->Arg(16)->Arg(256);

void BM_BufferAppendChar(benchmark::State &state) {
    const std::string line = bench::manifest_line(123);
    for (auto _ : state) {
        Buffer b;
        for (char c : line) b.append_char(c);
        benchmark::DoNotOptimize(b.text);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)line.size());
}
BENCHMARK(BM_BufferAppendChar);

// ---------------------------------------------------------------------------------------------
// Manifest lines

void BM_ParseManifestEntry(benchmark::State &state) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1024; i++) lines.push_back(bench::manifest_line(i));
    size_t i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        mzu_file_manifest_entry *entry = nullptr;
        const std::string &line = lines[i++ & 1023];
        if (!parse_manifest_entry("downloaded data", line.c_str(), &entry) || !entry) {
            state.SkipWithError("a valid line was refused");
            break;
        }
        benchmark::DoNotOptimize(entry);
        delete entry;
        bytes += (int64_t)line.size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ParseManifestEntry);

void BM_ParseAndIndexManifest(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const std::string text = bench::make_manifest_text(count);
    for (auto _ : state) {
        mzu_file_manifest manifest;
        if (bench::parse_and_index_manifest_text(text.data(), text.size(), manifest) != count) {
            state.SkipWithError("wrong entry count");
            break;
        }
        benchmark::DoNotOptimize(manifest.entry_list);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ParseAndIndexManifest)->Arg(100000)->Unit(benchmark::kMillisecond);

// A manifest of N entries against N rollout lines (each naming an entry, all at 100 %, so every entry
// is looked up and none dropped) and N withdrawal lines matched against a local manifest of N records
// (none withdrawn): the work of release control before the launcher chooses files, which must stay
// linear in the manifest (it was quadratic: 120,000 of each took 87 s).
void BM_ReleaseControlMatch(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    disable_library_code_notify();
    release_control control;
    mzu_file_manifest local;
    std::vector<std::string> names;
    char hash[65];
    for (int i = 0; i < count; i++) {
        names.push_back("client-" + std::to_string(i));
        control.rollouts.push_back({100, names.back()});
        release_withdrawal w;
        snprintf(w.hash, sizeof w.hash, "%064x", i * 2 + 1);
        w.name = names.back();
        control.withdrawals.push_back(w);
        snprintf(hash, sizeof hash, "%064x", i * 2);
        mzu_file_manifest_entry record;
        record.name = xirr_string_dup(names.back().c_str());
        record.hash = xirr_string_dup(hash);
        record.size = 1;
        local.update_entry(&record);
    }
    for (auto _ : state) {
        state.PauseTiming();
        mzu_file_manifest_entry *list = nullptr;
        for (int i = count; i-- > 0;) {
            mzu_file_manifest_entry *e = new mzu_file_manifest_entry;
            e->name = xirr_string_dup(names[i].c_str());
            e->hash = xirr_string_dup(hash);
            e->size = 1;
            e->next = list;
            list = e;
        }
        state.ResumeTiming();
        if (release_rollout_hold_back(control, "/nonexistent", &list, nullptr, &local) != 0 ||
            release_withdraw_installed(control, 1, &local, "/nonexistent") != 0)
            state.SkipWithError("an entry was dropped");
        state.PauseTiming();
        mzu_destroy_entry_list(&list);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReleaseControlMatch)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Hash function and table

void BM_CalcStringHash(benchmark::State &state) {
    std::string name = "bin/file_000123.dat";
    name.resize(static_cast<size_t>(state.range(0)), 'n');
    for (auto _ : state) benchmark::DoNotOptimize(calc_string_uint32_hash(name.c_str()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CalcStringHash)->Arg(19)->Arg(64)->Arg(1024);

struct named {
    std::string name;
};
uint32_t named_hash(const hash_table_thing *t) {
    return calc_string_uint32_hash(reinterpret_cast<const named *>(t)->name.c_str());
}
uint32_t key_hash(const hash_table_key *k) { return calc_string_uint32_hash(reinterpret_cast<const char *>(k)); }
int named_match(const hash_table_thing *t, const hash_table_key *k) {
    return reinterpret_cast<const named *>(t)->name == reinterpret_cast<const char *>(k);
}

std::vector<named> make_names(int count) {
    std::vector<named> out(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) out[static_cast<size_t>(i)].name = "bin/file_" + std::to_string(i) + ".dat";
    return out;
}

void BM_HashTableAdd(benchmark::State &state) {
    // Filling a fresh table, expansions included: what indexing a fetched manifest costs.
    const int count = static_cast<int>(state.range(0));
    std::vector<named> things = make_names(count);
    for (auto _ : state) {
        VoidPointerHashTable table(named_hash, key_hash, named_match);
        for (named &t : things) table.add(reinterpret_cast<hash_table_thing *>(&t));
        benchmark::DoNotOptimize(table.count);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HashTableAdd)->Arg(2000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_HashTableGet(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<named> things = make_names(count);
    VoidPointerHashTable table(named_hash, key_hash, named_match);
    for (named &t : things) table.add(reinterpret_cast<hash_table_thing *>(&t));
    // Half the lookups hit, half miss: the file choice meets both.
    std::vector<std::string> keys;
    for (int i = 0; i < 4096; i++)
        keys.push_back("bin/file_" + std::to_string(i % 2 ? (i * 7919) % count : count + i) + ".dat");
    size_t i = 0;
    int64_t hits = 0;
    for (auto _ : state) {
        hash_table_thing *t = table.get(reinterpret_cast<const hash_table_key *>(keys[i++ & 4095].c_str()));
        hits += t != nullptr;
        benchmark::DoNotOptimize(t);
    }
    const int64_t n = (int64_t)state.iterations();
    if (n >= 64 && (hits * 4 < n || hits * 4 > 3 * n))
        state.SkipWithError("lookups did not hit about half the time");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashTableGet)->Arg(2000)->Arg(100000);

// ---------------------------------------------------------------------------------------------
// HTTP body step

void run_body(benchmark::State &state, bool chunked) {
    const size_t body = 4u << 20;
    const size_t chunk = static_cast<size_t>(state.range(0));
    const std::string response = bench::make_http_response(body, chunked, chunk);
    for (auto _ : state) {
        if (bench::feed_http_response(response, 8192) != (int64_t)body) {
            state.SkipWithError("the body was not delivered whole");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)body);
}
void BM_HttpBodyLength(benchmark::State &state) { run_body(state, false); }
void BM_HttpBodyChunked(benchmark::State &state) { run_body(state, true); }
BENCHMARK(BM_HttpBodyLength)->Arg(0)->Unit(benchmark::kMicrosecond);
// nginx sends chunks of one output buffer (32 KiB) or of what one read of the file gave.
BENCHMARK(BM_HttpBodyChunked)->Arg(1024)->Arg(8192)->Arg(32768)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Base64

void BM_Base64Encode(benchmark::State &state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 131 + 7);
    for (auto _ : state) {
        Buffer out;
        base64_encode(out, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.text);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(48)->Arg(4032);

void BM_Base64Decode(benchmark::State &state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 131 + 7);
    Buffer text;
    base64_encode(text, data.data(), static_cast<int>(data.size()));
    std::vector<unsigned char> out(data.size() + 8);
    for (auto _ : state) {
        int n = base64_decode(out.data(), static_cast<int>(out.size()), text.text);
        if (n != (int)data.size()) {
            state.SkipWithError("decoded length differs");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * text.length);
}
BENCHMARK(BM_Base64Decode)->Arg(48)->Arg(4032);

}  // namespace

int main(int argc, char **argv) {
    // The benchmarks feed valid input only; nothing should be reported, and a report must not cost time.
    xirr_client_debug_log_level = 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
