#pragma once

#include "sqliteutils/ColumnBinding.h"
#include "ui_api/json/AlertType.h"

#include <Poco/Types.h>

#include <string>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// What the alert stores of the backup and the ring databases share: their
// "AlertText" and "AlertDate" rows. Each store keeps its own tables, versions
// and notification. These run inside the caller's transaction (if any) and
// throw the framework's exceptions.

// The one select of alerts: id, type, date, description, link,
// linkDescription, key; one row per (alert, date row).
extern const std::string kSelectAlertRows;

// Reads the seven columns of that select into an alert record (id, type,
// date, text, link, linkDescription, key); a NULL column keeps the value of
// a newly constructed record.
template <class Alert>
void readAlertColumns(std::size_t pos, Alert& alert, Poco::Data::AbstractExtractor::Ptr extractor) {
    const Alert fresh;
    int type = fresh.type;
    ColumnReader(pos, extractor)
        .read(alert.id, fresh.id)
        .read(type, static_cast<int>(fresh.type))
        .read(alert.date, fresh.date)
        .read(alert.text, fresh.text)
        .read(alert.link, fresh.link)
        .read(alert.linkDescription, fresh.linkDescription)
        .read(alert.key, fresh.key);
    alert.type = static_cast<AlertType>(type);
}

// Raises the alert of this type and message: its text row is looked up or
// inserted (an existing alert keeps its link, link description and key), then
// today's (UTC) date row is refreshed or added. Returns the alert's id.
Poco::Int64 raiseAlertRows(Poco::Data::Session& session, const std::string& link, const std::string& linkDescription,
                           const std::string& key, AlertType type, const std::string& message);

// The texts of the key and their date rows.
void deleteAlertRowsByKey(Poco::Data::Session& session, const std::string& key);

// Drops the date rows older than seven days (by UTC day), then the texts left
// without a date row: an alert raised again after the cut-off keeps its text.
void purgeOldAlertRows(Poco::Data::Session& session);

} // namespace zarv::data
