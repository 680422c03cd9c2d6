#pragma once

#include "utils/Identifiers.h"

#include <mutex>
#include <vector>

namespace zarv {

// Cancels every job of the map that works for the identity. The jobs are
// picked under the lock and cancelled after it: a cancel may call back into
// the subsystem that owns the map.
template <class Jobs, class Mutex>
void cancelJobsOfIdentity(const Jobs& jobs, Mutex& mutex, const VRIdentifier& identity) {
    std::vector<typename Jobs::mapped_type> matching;
    {
        std::lock_guard<Mutex> lock(mutex);
        for (const auto& [key, job] : jobs)
            if (job->identity() == identity)
                matching.push_back(job);
    }
    for (const auto& job : matching)
        job->cancel();
}

} // namespace zarv
