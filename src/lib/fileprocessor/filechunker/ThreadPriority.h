#pragma once

namespace zarv {

// The backup job's threads that can wait a little (workers reading files,
// senders waiting on the storage service, the freeing of committed batches)
// run a few steps below the job's catalog committer, which all of them wait
// for: when the processors are short, the scheduler favours it. Each such
// thread lowers its own priority once, as it starts; threads it starts
// inherit it. Best effort: a priority that cannot be changed stays.
void lowerThisThreadsPriority();

} // namespace zarv
