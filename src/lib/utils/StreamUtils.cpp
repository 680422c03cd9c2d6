#include "utils/StreamUtils.h"

#include <Poco/Bugcheck.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <array>
#include <istream>
#include <limits>
#include <ostream>
#include <vector>

namespace zarv {

namespace {

// The one copy loop behind both helpers: each read asks for at most
// min(bufferSize, what is left of the limit).
std::uint64_t copyBlocks(std::istream& in, std::ostream& out, std::uint64_t limit, const StreamProgress& progress,
                         std::size_t bufferSize, int sleepEvery, int sleepMs)
{
    poco_assert(bufferSize > 0);
    // A chunk's upload copies its body through here: its usual step stays on
    // the stack rather than costing the allocator a large block a chunk.
    std::array<char, 8192> onStack;
    std::vector<char> onHeap(bufferSize > onStack.size() ? bufferSize : 0);
    char* const buffer = onHeap.empty() ? onStack.data() : onHeap.data();
    std::uint64_t total = 0;

    auto readBlock = [&]() -> std::size_t {
        const std::uint64_t wanted = std::min<std::uint64_t>(bufferSize, limit - total);
        if (wanted == 0)
            return 0;
        in.read(buffer, static_cast<std::streamsize>(wanted));
        return static_cast<std::size_t>(in.gcount());
    };

    std::size_t n = readBlock();
    std::uint64_t blocks = 0;
    while (n > 0) {
        total += n;
        out.write(buffer, static_cast<std::streamsize>(n));
        if (progress)
            progress(static_cast<std::int32_t>(n));
        // A short read at the end of the input leaves the input failed.
        n = (in && out) ? readBlock() : 0;
        ++blocks;
        if (sleepEvery > 0 && blocks % static_cast<std::uint64_t>(sleepEvery) == 0)
            Poco::Thread::sleep(sleepMs);
    }
    return total;
}

} // namespace

std::uint64_t copyStream(std::istream& in, std::ostream& out, const StreamProgress& progress,
                         std::size_t bufferSize, int sleepEvery, int sleepMs)
{
    return copyBlocks(in, out, std::numeric_limits<std::uint64_t>::max(), progress, bufferSize, sleepEvery,
                      sleepMs);
}

std::uint64_t copyStreamBytes(std::istream& in, std::ostream& out, std::uint64_t limit,
                              const StreamProgress& progress, std::size_t bufferSize, int sleepEvery, int sleepMs)
{
    return copyBlocks(in, out, limit, progress, bufferSize, sleepEvery, sleepMs);
}

} // namespace zarv
