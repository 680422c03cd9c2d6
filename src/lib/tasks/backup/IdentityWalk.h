#pragma once

#include "utils/Identifiers.h"

#include <Poco/Util/TimerTask.h>

#include <functional>

namespace zarv::backup::tasks {

// Hands every registered identity to visit, stopping once the timer task is
// cancelled; visits none when the registry is missing or cannot be read.
void forEachIdentityUntilCancelled(const Poco::Util::TimerTask& task,
                                   const std::function<void(const VRIdentifier&)>& visit);

} // namespace zarv::backup::tasks
