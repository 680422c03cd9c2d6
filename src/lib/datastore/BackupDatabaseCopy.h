#pragma once

#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <string>

namespace zarv::data {

// A session of its own (private cache, none of the pool's preparation) on the
// identity's backup database. Throws Poco::Exception "no such database",
// "unable to get db cipher" or "unable to open database".
Poco::Data::Session openBackupDatabase(const VRIdentifier& identity);

// Counts a copy ("Version" + 1, into version) and writes a plain, unencrypted
// copy of the whole database to destination. The dirty flag is cleared before
// copying (the copy keeps it as it was) and put back when the copy fails.
bool copyBackupDatabase(const VRIdentifier& identity, const std::string& destination, unsigned& version);

// SQLite's online backup of source's main database into destination's, in
// steps of 100 pages.
bool copyDatabase(Poco::Data::Session& source, Poco::Data::Session& destination);

// Decides after each backup step whether the copy goes on: busy or locked
// steps are retried at most 10 times in a row; a copy whose remaining page
// count stops shrinking is given up after more than 10 such steps in all.
class OnlineCopyProgress {
public:
    // stepResult is the SQLite result of the step; remaining is the page
    // count still to copy after it.
    bool continueAfter(int stepResult, int remaining);

private:
    int busySteps_ = 0;
    int stalledSteps_ = 0;
    bool counted_ = false;
    int previousRemaining_ = 0;
};

} // namespace zarv::data
