#pragma once

#include <boost/shared_ptr.hpp>

namespace Poco::Util {
class Timer;
}

namespace zarv {

// The one process-wide timer on which every timer task of the agent runs, one
// after another on its single thread. Created on first use; a copy keeps it
// alive. Empty once shutdownTimer has run: callers must test the handle.
boost::shared_ptr<Poco::Util::Timer> getTimer();

// Disables the shared timer for the rest of the process and drops it. When no
// other copy is held the timer stops here: tasks not yet due are dropped and a
// running task is allowed to finish.
void shutdownTimer();

} // namespace zarv
