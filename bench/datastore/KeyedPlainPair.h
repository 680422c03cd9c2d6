#pragma once

// A keyed (encrypted) and a plain database of one kind side by side, through
// the pooled sessions the agent uses, and the report of a benchmark that
// times the same work on both: the time of one operation on each
// ("keyed_us", "plain_us") and their ratio ("keyed/plain"; the project's
// target is 1.5 at most).

#include "XdgEnvironment.h"

#include "datastore/VRSessionPool.h"

#include <Poco/Data/Session.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace zarv::data {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

inline void report(benchmark::State& state, double keyed, double plain, double operationsPerIteration) {
    const double operations = operationsPerIteration * static_cast<double>(state.iterations());
    state.counters["keyed_us"] = keyed / operations * 1e6;
    state.counters["plain_us"] = plain / operations * 1e6;
    state.counters["keyed/plain"] = keyed / plain;
}

template <class Schema>
struct KeyedPlainPair {
    inline static const std::string kKey = "0123456789abcdef0123456789abcdef01234567";

    test::XdgEnvironment env;
    VRSessionPool<Schema> keyed{env.root() + "/keyed.db", kKey};
    VRSessionPool<Schema> plain{env.root() + "/plain.db", ""};

    // Runs `work` on a session of each (plain first) and adds up the times.
    void time(const std::function<void(Poco::Data::Session&)>& work, double& keyedSeconds, double& plainSeconds) {
        Poco::Data::Session plainSession = plain.get();
        Poco::Data::Session keyedSession = keyed.get();
        auto start = Clock::now();
        work(plainSession);
        plainSeconds += secondsSince(start);
        start = Clock::now();
        work(keyedSession);
        keyedSeconds += secondsSince(start);
    }

    void forEach(const std::function<void(Poco::Data::Session&)>& work) {
        Poco::Data::Session plainSession = plain.get();
        Poco::Data::Session keyedSession = keyed.get();
        work(plainSession);
        work(keyedSession);
    }
};

} // namespace zarv::data
