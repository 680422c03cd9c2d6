// Cost of protecting and opening secrets: the secret store opens a database
// key every time a session pool is made, reading the hive afresh each time.
#include "utils/SecretStore.h"

#include "XdgEnvironment.h"
#include "platform/DataProtection.h"
#include "utils/CryptoUtils.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

zarv::platform::Bytes bytesOf(const std::string& text)
{
    return zarv::platform::Bytes(text.begin(), text.end());
}

// One redirected key and hive tree for the whole run.
zarv::test::XdgEnvironment& environment()
{
    static zarv::test::XdgEnvironment env;
    return env;
}

void BM_ProtectData(benchmark::State& state)
{
    environment();
    const auto data = bytesOf(std::string(static_cast<std::size_t>(state.range(0)), 'k'));
    const auto entropy = bytesOf("3f4dd9aacc981f6fd8fccba7e3516a4d9127c178");
    zarv::platform::Bytes blob;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarv::platform::protectData(data, entropy, blob));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProtectData)->Arg(40)->Arg(4096);

void BM_UnprotectData(benchmark::State& state)
{
    environment();
    const auto data = bytesOf(std::string(static_cast<std::size_t>(state.range(0)), 'k'));
    const auto entropy = bytesOf("3f4dd9aacc981f6fd8fccba7e3516a4d9127c178");
    zarv::platform::Bytes blob;
    zarv::platform::protectData(data, entropy, blob);
    zarv::platform::Bytes plain;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarv::platform::unprotectData(blob, entropy, plain));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnprotectData)->Arg(40)->Arg(4096);

// The connection managers' path: protect a fresh database key into the hive.
void BM_SetDatabaseKey(benchmark::State& state)
{
    environment();
    zarv::SecretStore store("backup");
    const std::string key = zarv::randomHexString(20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.setDatabaseKey("bench-database", key));
    }
}
BENCHMARK(BM_SetDatabaseKey);

// Read the hive and open the key, as every new session pool does.
void BM_GetDatabaseKey(benchmark::State& state)
{
    environment();
    zarv::SecretStore store("backup");
    store.setDatabaseKey("bench-database", zarv::randomHexString(20));
    std::string key;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.getDatabaseKey("bench-database", key));
    }
}
BENCHMARK(BM_GetDatabaseKey);

} // namespace
