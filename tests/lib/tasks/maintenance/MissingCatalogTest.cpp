/*
 * Runs six kinds of maintenance task directly, without a queue, first for an identity whose
 * catalog file is gone and then for a healthy one of the same pool. The first run has to log the
 * task's own failure text exactly once; the second has to end without an exception or that text. A
 * table pairs each text with a factory, so one loop covers them all.
 */
#include "../BrokenCatalog.h"
#include "MaintenanceTaskFixture.h"

#include "tasks/DeletedNodeDetectionTask.h"
#include "tasks/FileVersionCopyCountMaintenanceTask.h"
#include "tasks/ReplicateMaintenanceTask.h"
#include "tasks/StorageDestinationMaintenanceTask.h"
#include "tasks/StorageNodeAlertTask.h"
#include "tasks/VersionPolicyMaintenanceTask.h"

#include <functional>

namespace zarv::test {
namespace {

using namespace backup::tasks;

// Two identities of one pool; the catalog file of the second is gone.
class MissingCatalog : public MaintenanceTaskFixture {};

struct TaskCase {
    const char* name;
    std::function<boost::shared_ptr<Task>(const VRIdentifier&)> make;
    const char* ownText; // the task's line for an identity without a catalog
};

// Hides the concrete task class behind one function type, so different tasks fit in one table.
// Each call builds a new task, which keeps the two runs of a case apart.
template <class T>
std::function<boost::shared_ptr<Task>(const VRIdentifier&)> maker() {
    return [](const VRIdentifier& identity) { return boost::make_shared<T>("missing-catalog", identity); };
}

TEST_F(MissingCatalog, EachTaskEndsWithItsOwnTextOnceAndTheOtherIdentityIsServed) {
    IdentityCatalog second(identity.vaultringID);
    // Comes after second, whose catalog it breaks.
    const BrokenCatalog broken(second.identity, CatalogBreak::FileRemoved);
    const TaskCase cases[] = {
        {"storage node alert", maker<StorageNodeAlertTask>(),
         "Storage Node Alert maintenance - connecting to Backup database failed"},
        {"storage destinations", maker<StorageDestinationMaintenanceTask>(),
         "Storage Destination maintenance failed, database closed."},
        {"deleted nodes", maker<DeletedNodeDetectionTask>(), "Deleted node detection failed, database closed."},
        {"replication", maker<ReplicateMaintenanceTask>(), "Replication maintenance failed, database closed."},
        {"version policy", maker<VersionPolicyMaintenanceTask>(),
         "VersionPolicyManager::enforcePolicy(vrID): Error getting db session. Returning now."},
        {"copy counts", maker<FileVersionCopyCountMaintenanceTask>(),
         "FileVersionCopyCountManager::updateCopyCount(vrID): Error getting db session. Returning now."},
    };
    for (const TaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Attaching again has to start an empty trace: the count of 0 at the end of the loop
        // relies on the earlier line being gone.
        trace.attach();
        c.make(broken.identity)->run();
        EXPECT_EQ(1u, trace.count(c.ownText));
        // This text would mean that the absent session was used instead of being checked.
        EXPECT_FALSE(trace.contains("Null pointer"));

        trace.attach();
        const boost::shared_ptr<Task> served = c.make(identity);
        served->run();
        const std::unique_ptr<Poco::Exception> ended = served->lastException();
        // The message is built only when the expectation fails, and then ended is not null.
        EXPECT_FALSE(ended) << ended->displayText();
        EXPECT_EQ(0u, trace.count(c.ownText));
    }
}

} // namespace
} // namespace zarv::test
