#pragma once

// Shared by the catalog timer tests (header only: every .cpp of this folder
// is a test program of its own).

#include <chrono>
#include <thread>

namespace zarv::test {

// Polls the condition every 5 ms until it holds (true) or the limit passes.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace zarv::test
