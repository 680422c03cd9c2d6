#pragma once

#include "utils/Identifiers.h"

#include <map>
#include <string>

namespace zarv::vrfm {

extern const char* const kUnwatchedAlertKey;  // "file-monitor-unwatched"
extern const char* const kUnwatchedAlertText;

// The alert of an identity some of whose plans' folders are not watched for
// changes: one alert (type 2), dated once a day while it stands, deleted
// once all are watched.
class UnwatchedFoldersAlert {
public:
    void update(const VRIdentifier& identity, bool unwatched);

private:
    // Identity name -> the UTC day its alert was last dated.
    std::map<std::string, long long> raisedOn_;
    // Identities looked at once: an alert left by an earlier run is cleared.
    std::map<std::string, bool> checked_;
};

} // namespace zarv::vrfm
