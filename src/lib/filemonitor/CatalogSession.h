#pragma once

#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <optional>

namespace zarv::vrfm {

// A session on the identity's catalog; empty, after a log line naming the
// identity, when the catalog cannot be opened. One identity whose catalog is
// missing or broken is skipped; the others are monitored as usual.
std::optional<Poco::Data::Session> openCatalog(const VRIdentifier& identity);

} // namespace zarv::vrfm
