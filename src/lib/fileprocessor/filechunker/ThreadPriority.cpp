#include "fileprocessor/filechunker/ThreadPriority.h"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace zarv {

namespace {

// Steps of niceness below the committer: the scheduler favours it when the
// processors are short, and the others still get their share on a machine
// whose other programs run at the default.
constexpr int kStepsBelow = 5;

} // namespace

void lowerThisThreadsPriority() {
    // On Linux the niceness is per thread, set through the thread's own id.
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0)
        return;
    ::setpriority(PRIO_PROCESS, thread, current + kStepsBelow);
}

} // namespace zarv
