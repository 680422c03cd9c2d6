#pragma once

#include "datastore/AlertRows.h"
#include "datastore/BaseStore.h"
#include "ui_api/json/StorageAlertEntry.h"
#include "utils/Identifiers.h"

#include <string>
#include <vector>

namespace zarv::data {

// The storage side's alerts of a pool in its ring database: one "AlertText"
// row per alert and one "AlertDate" row per UTC day it was raised. Changes
// are announced as storageAlertsChanged when a storage-side notification
// centre is registered (never in the agent), once the commit that makes
// them visible succeeded (never after a rollback).
class StorageAlertStore : public BaseStore {
public:
    explicit StorageAlertStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // printf-style; texts from outside go in as arguments, never as the format.
    bool addAlert(const VaultRingID& vaultringID, const std::string& link, const std::string& linkDescription,
                  const std::string& key, AlertType type, const char* format, ...)
        __attribute__((format(printf, 7, 8)));
    // Appends one entry per (alert, date row).
    bool getAlerts(std::vector<StorageAlertEntry>& alerts);
    bool deleteAlertsByKey(const VaultRingID& vaultringID, const std::string& key);
    // Seven-day purge; throws on failure (rolled back).
    void purgeOldAlerts();
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::StorageAlertEntry> {
public:
    static std::size_t size() { return 7; }
    static void prepare(std::size_t pos, const zarv::data::StorageAlertEntry& alert,
                        AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << alert.id << static_cast<int>(alert.type) << alert.date
                                                    << alert.text << alert.link << alert.linkDescription << alert.key;
    }
    static void extract(std::size_t pos, zarv::data::StorageAlertEntry& alert, const zarv::data::StorageAlertEntry&,
                        AbstractExtractor::Ptr extractor) {
        zarv::data::readAlertColumns(pos, alert, extractor);
    }
};

} // namespace Poco::Data
