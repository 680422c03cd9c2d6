#include "fileprocessor/filechunker/DroppedHashes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace zarv::test {
namespace {

// Against the plain list of the last hashes added: hashes repeated within
// the window, hashes sharing table slots (few distinct values, a full table
// of runs), and each one forgotten once its last copy leaves the window.
TEST(DroppedHashesTest, HoldsExactlyTheLastHashesAdded) {
    for (const std::uint64_t distinct : {std::uint64_t{40}, std::uint64_t{1000}, std::uint64_t{1} << 40}) {
        DroppedHashes dropped(64);
        std::deque<std::uint64_t> window;
        std::mt19937_64 random(distinct);
        for (int step = 0; step < 20000; ++step) {
            const std::uint64_t hash = random() % distinct;
            dropped.add(hash);
            window.push_back(hash);
            if (window.size() > 64)
                window.pop_front();
            const std::uint64_t asked = random() % std::min<std::uint64_t>(distinct, 2000);
            ASSERT_EQ(std::find(window.begin(), window.end(), asked) != window.end(), dropped.contains(asked))
                << "distinct " << distinct << ", step " << step << ", hash " << asked;
            ASSERT_TRUE(dropped.contains(hash));
        }
    }
}

} // namespace
} // namespace zarv::test
