#pragma once

#include "utils/Identifiers.h"

#include <Poco/Util/TimerTask.h>

#include <functional>
#include <string>

namespace zarv::backup::tasks {

// Hands every registered identity to visit, in the registry's order, stopping
// once the timer task (when given) is cancelled. An exception from one
// identity's turn is logged once, under walker's name with the identity and
// the error text, and the walk goes on with the next. False, with nothing
// visited, when the registry is missing or can't be read.
bool forEachIdentityUntilCancelled(const Poco::Util::TimerTask* task, const std::string& walker,
                                   const std::function<void(const VRIdentifier&)>& visit);

} // namespace zarv::backup::tasks
