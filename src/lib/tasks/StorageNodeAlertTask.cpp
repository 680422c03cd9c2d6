/*
 * Compares the number of storage nodes with the number of copies the identity's plans ask for, and
 * posts an alert when there are too few. Both numbers are kept in the identity's key-value store
 * between runs, so an unchanged shortage is reported once and not at every check. The order
 * matters: the previous numbers are read first, then the new ones are obtained, and only after a
 * successful request are they stored and compared.
 */
#include "tasks/StorageNodeAlertTask.h"

#include "datastore/AlertHook.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/KeyValueStore.h"
#include "network/MaintenanceCommands.h"
#include "utils/DecimalText.h"
#include "utils/Logging.h"

#include <boost/make_shared.hpp>

#include <algorithm>

namespace zarv::backup::tasks {

namespace {

const char* const kPrevDesiredKey = "StorageNodeAlertPrevDesiredCount";
const char* const kPrevActualKey = "StorageNodeAlertPrevActualCount";
constexpr std::int32_t kDefaultDesiredCount = 3;

// An absent or empty entry, or one that is not a decimal number, counts as 0.
std::int32_t readPreviousCount(data::KeyValueStore& store, const char* key) {
    // Falling back to 0 makes the next comparison see a change, because the desired count is above
    // 0, so a shortage is then reported rather than missed.
    std::string text;
    if (!store.getValue(key, text, "") || text.empty())
        return 0;
    if (const auto count = parseInt32(text))
        return *count;
    logTrace(std::string("StorageNodeAlertTask::conditionallyCreateAlert: stored count is not a number, taken as 0. "
                         "key:[") + key + "], value:[" + text + "]");
    return 0;
}

// The plan that wants the most copies decides: counts of 2, 4 and 3 give 4. With no plans, no
// positive count or a failed read the default of 3 is used, so the result is at least 1.
std::int32_t desiredCopyCount(Poco::Data::Session& session) {
    std::vector<data::BackupPlan> plans;
    if (!data::BackupPlanStore(&session).getBackupPlans(plans))
        return kDefaultDesiredCount;
    std::int32_t largest = 0;
    for (const data::BackupPlan& plan : plans)
        largest = std::max(largest, plan.replicationCntDesired);
    return largest > 0 ? largest : kDefaultDesiredCount;
}

} // namespace

StorageNodeAlertTask::StorageNodeAlertTask(const std::string& name, const VRIdentifier& identity)
    : IdentityMaintenanceTask(name, StorageNodeAlert, identity) {}

void StorageNodeAlertTask::execute() {
    checkNodeCount();
}

// Virtual, so a derived class can put another check in place while execute stays the same.
void StorageNodeAlertTask::checkNodeCount() {
    conditionallyCreateAlert(identity_);
}

void StorageNodeAlertTask::conditionallyCreateAlert(const VRIdentifier& identity) {
    if (isCancelling())
        return;
    Poco::Data::Session session =
        connectedBackupSession(identity, "Storage Node Alert maintenance - connecting to Backup database failed");
    data::KeyValueStore values(&session);
    const std::int32_t prevDesired = readPreviousCount(values, kPrevDesiredKey);
    const std::int32_t prevActual = readPreviousCount(values, kPrevActualKey);
    const std::int32_t desired = desiredCopyCount(session);

    network::backup::commands::GetStorageNodeCount command(identity);
    // Returning here leaves the stored numbers as they were, so the next run compares with the
    // last successful check.
    if (!command.sendRequest()) {
        logTrace("StorageNodeAlertTask::conditionallyCreateAlert: get command request FAILED! error msg:[" +
                 command.lastError + "]");
        return;
    }
    const std::int32_t actual = command.count;
    values.setValue(kPrevDesiredKey, std::to_string(desired), false);
    values.setValue(kPrevActualKey, std::to_string(actual), false);
    // With 3 copies wanted and 2 nodes, stored numbers of 3 and 3 lead to an alert, and the next
    // run finds 3 and 2 stored and stays silent. If the nodes then drop to 1, the alert is posted
    // again. On a first run the stored numbers count as 0, so a shortage is reported at once.
    if ((desired != prevDesired || actual != prevActual) && actual < desired)
        postAlert(identity.vaultringID, "", "", "storageNodeAlert-InsuffStorage", data::kStorageSetupAlert, "%s",
                  "Insufficient number of storage nodes available to make the requested number of copies");
    logBetweenRules("End of Storage Alert task...");
}

boost::shared_ptr<Task> StorageNodeAlertTaskCreator::createTask(const VRIdentifier& identity) {
    return boost::make_shared<StorageNodeAlertTask>(poolTaskName(getName(), identity), identity);
}

} // namespace zarv::backup::tasks
