#pragma once

namespace zarv::data {

// Kind of an alert ("AlertText"."type"); the same number is the event type
// of the event-log row that accompanies every new alert.
enum AlertType : int {
    kEmailVerificationAlert = 1, // an e-mail address waits for verification
    kStorageSetupAlert = 2,      // a preferred storage destination was deleted; too few storage nodes
    kStorageNodeAlert = 3        // a storage node's database is missing or could not be restored
};

} // namespace zarv::data
