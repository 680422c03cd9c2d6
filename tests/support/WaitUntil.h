#pragma once

// Waiting for a condition another thread or process brings about (header only).

#include <chrono>
#include <functional>
#include <thread>

namespace zarv::test {

// Polls the condition every few milliseconds until it holds (true) or the
// limit passes (false).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace zarv::test
