#pragma once

#include "ui_api/json/AlertType.h"
#include "datastore/BaseStore.h"
#include "ui_api/json/StorageAlertEntry.h"
#include "utils/Identifiers.h"

#include <Poco/Data/TypeHandler.h>
#include <Poco/Types.h>

#include <string>
#include <vector>

namespace zarv::data {

// One alert as shown: a backup alert (one text with one of its date rows) or
// an alert converted from a storage-side alert.
class AlertEntry {
public:
    AlertEntry() = default;
    explicit AlertEntry(const StorageAlertEntry& storageAlert);

    std::string getText() const { return text; }
    void setText(std::string value) { text = std::move(value); }
    std::string getLink() const { return link; }
    void setLink(std::string value) { link = std::move(value); }
    std::string getLinkDescription() const { return linkDescription; }
    void setLinkDescription(std::string value) { linkDescription = std::move(value); }
    VaultRingID getVaultRingID() const { return vaultringID; }

    Poco::Int64 id = 0;
    bool fromStorage = false;
    AlertType type = kEmailVerificationAlert;
    double date = 0; // seconds since 1970-01-01 UTC, with fraction
    std::string key;
    std::string text;
    std::string link;
    std::string linkDescription;
    VaultRingID vaultringID; // not stored; filled by readers that know the pool
};

// Store of the alert tables of a backup database: the texts ("AlertText"),
// one date row per UTC day on which an alert was raised ("AlertDate"), and
// the dismissals of storage-side alerts ("AlertsDismissed").
class BackupAlertStore : public BaseStore {
public:
    explicit BackupAlertStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // printf-style. An alert of the same type and message is raised again
    // (one date row per UTC day); every call adds an event-log row and emits
    // alertsChanged after the commit. Texts from outside go in as arguments,
    // never as the format.
    bool addAlert(const std::string& link, const std::string& linkDescription, const std::string& key,
                  AlertType type, const char* format, ...) __attribute__((format(printf, 6, 7)));
    // Appends one entry per (alert, date row).
    bool getAlerts(std::vector<AlertEntry>& alerts);
    bool deleteAlert(Poco::Int64 id);
    bool deleteAlertsWithKey(const std::string& key);
    bool dismissAlert(const std::string& vaultringID, Poco::Int64 storageAlertID);
    // True only for a storage-side alert dismissed after its date.
    bool isAlertDismissed(const AlertEntry& alert);
    // Drops the date rows older than seven days (by UTC day), then the texts
    // left without a date row, and dismissals older than fourteen days.
    // Throws on failure.
    void purgeOldAlerts();

private:
    bool addAlertMessage(const std::string& link, const std::string& linkDescription, const std::string& key,
                         AlertType type, const std::string& message);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::AlertEntry> {
public:
    static std::size_t size() { return 7; }
    static void bind(std::size_t pos, const zarv::data::AlertEntry& alert, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::AlertEntry& alert, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::AlertEntry& alert, const zarv::data::AlertEntry& defaults,
                        AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
