// The hive read and write path: every registry accessor loads the hive file
// afresh, and every write is a locked read-modify-write with fsync and rename.
#include "platform/Registry.h"

#include "XdgEnvironment.h"

#include <benchmark/benchmark.h>

using namespace zarv::platform;

namespace {

const std::string kProductKey = "SOFTWARE\\Harlix\\Harlix Tessary\\";

// A user hive holding the product key with the given number of values.
RegistryKey fillHive(std::int64_t valueCount) {
    RegistryKey key;
    RegistryKey::create(Hive::User, kProductKey, key);
    for (std::int64_t i = 0; i < valueCount; ++i)
        key.setValue("value" + std::to_string(i), RegistryValue::string("setting text number " + std::to_string(i)));
    key.setValue("portNumber", RegistryValue::dword(50000));
    return key;
}

// Open the product key and read one DWORD, as a word accessor does.
void BM_ReadDword(benchmark::State& state) {
    zarv::test::XdgEnvironment env;
    fillHive(state.range(0));
    for (auto _ : state) {
        RegistryKey key;
        RegistryValue value;
        RegistryKey::open(Hive::User, kProductKey, key);
        if (key.getValue("portNumber", value) != RegistryStatus::Ok)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadDword)->Arg(10)->Arg(100)->Arg(1000);

// Create-or-open the product key and write one DWORD, as a word setter does.
void BM_WriteDword(benchmark::State& state) {
    zarv::test::XdgEnvironment env;
    fillHive(state.range(0));
    std::uint32_t counter = 0;
    for (auto _ : state) {
        RegistryKey key;
        RegistryKey::create(Hive::User, kProductKey, key);
        if (key.setValue("portNumber", RegistryValue::dword(++counter)) != RegistryStatus::Ok)
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteDword)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A protected secret's size of binary value, read back.
void BM_ReadBinary(benchmark::State& state) {
    zarv::test::XdgEnvironment env;
    RegistryKey key = fillHive(state.range(0));
    RegistryKey db;
    key.createSubkey("DB", db);
    db.setValue("backup_registry", RegistryValue::binary(Bytes(69, 0xab)));
    for (auto _ : state) {
        RegistryKey opened;
        RegistryValue value;
        RegistryKey::open(Hive::User, kProductKey + "DB", opened);
        if (opened.getValue("backup_registry", value) != RegistryStatus::Ok)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadBinary)->Arg(10)->Arg(100);

} // namespace
