/*
 * Raises or clears one alert per identity, remembering in memory what was done so that most
 * repeated calls can return before opening the catalog.
 */
#include "filemonitor/UnwatchedFoldersAlert.h"

#include "datastore/BackupAlertStore.h"
#include "filemonitor/CatalogSession.h"
#include "utils/Logging.h"

#include <Poco/Timestamp.h>

#include <algorithm>

namespace zarv::vrfm {

const char* const kUnwatchedAlertKey = "file-monitor-unwatched";
const char* const kUnwatchedAlertText =
    "Some folders of your backup plans are not watched for changes (the system's limit of inotify watches is "
    "reached); they are checked every 10 minutes instead.";

namespace {

bool hasAlert(data::BackupAlertStore& store) {
    std::vector<data::AlertEntry> alerts;
    // An unreadable list counts as no alert, so no deletion is tried.
    if (!store.getAlerts(alerts))
        return false;
    return std::any_of(alerts.begin(), alerts.end(),
                       [](const data::AlertEntry& alert) { return alert.key == kUnwatchedAlertKey; });
}

} // namespace

void UnwatchedFoldersAlert::update(const VRIdentifier& identity, bool unwatched) {
    const std::string name = identity.toString();
    // Whole days since the epoch: second 172799 gives day 1 and 172800 gives day 2, so the day
    // turns at midnight UTC.
    const long long today = Poco::Timestamp().epochTime() / 86400;
    const auto raised = raisedOn_.find(name);
    const bool firstLook = checked_.emplace(name, true).second;
    // Nothing to do when the alert was already dated today, or when all is watched, none was
    // raised here and the identity was looked at before.
    if (unwatched ? raised != raisedOn_.end() && raised->second == today : raised == raisedOn_.end() && !firstLook)
        return;
    std::optional<Poco::Data::Session> catalog = openCatalog(identity);
    if (!catalog)
        return;
    data::BackupAlertStore store(&*catalog);
    if (unwatched) {
        // The day is kept only on success, so a failed raise is tried again at the next update.
        if (store.addAlert("", "", kUnwatchedAlertKey, data::kStorageSetupAlert, "%s", kUnwatchedAlertText))
            raisedOn_[name] = today;
        else
            logTrace("file monitor: the alert of unwatched folders cannot be raised: " + store.getLastError());
        return;
    }
    raisedOn_.erase(name);
    if (hasAlert(store) && !store.deleteAlertsWithKey(kUnwatchedAlertKey))
        logTrace("file monitor: the alert of unwatched folders cannot be deleted: " + store.getLastError());
}

} // namespace zarv::vrfm
