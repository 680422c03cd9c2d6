#pragma once

// Writers of the objects of the status and activity documents. Dates of jobs
// are written as "2013-05-31T11:33:20Z", dates of events and alerts with
// milliseconds ("2013-05-31T11:33:20.500Z"), both in UTC.

#include "datastore/BackupAlertStore.h"
#include "datastore/BackupJobStore.h"
#include "datastore/EventLogStore.h"
#include "ui_api/json/JobStatus.h"

#include <json/value.h>

#include <list>
#include <vector>

namespace zarv::ui_api {

void toJson(const backup::BackupJobStatus& job, Json::Value& out);
void toJson(const backup::RestoreJobStatus& job, Json::Value& out);
void toJson(const data::EventLogEntry& event, Json::Value& out);
void toJson(const data::AlertEntry& alert, Json::Value& out);
// One day's jobs as {"kbBackedUp", "filesBackedUp"} objects.
void toJson(const data::BackupActivityDay& day, Json::Value& out);
// {"activity": [days]}.
void toJson(const std::list<data::BackupActivityDay>& days, Json::Value& out);

// Any list of these records as an array, "[]" when empty.
template <class Record>
void toJson(const std::vector<Record>& records, Json::Value& out) {
    out = Json::Value(Json::arrayValue);
    for (const Record& record : records) {
        Json::Value element;
        toJson(record, element);
        out.append(element);
    }
}

} // namespace zarv::ui_api
