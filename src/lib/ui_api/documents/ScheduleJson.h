#pragma once

#include "datastore/ScheduleEntryStore.h"

#include <json/value.h>

#include <vector>

namespace zarv::json {

// One plan's whole schedule: {"backupPlanGUID", "type", "values"}, the values
// as decimal numbers joined by ",". The GUID and type come from the first
// entry; type 0 writes empty values. No entries write nothing.
void toJson(const std::vector<data::ScheduleEntry>& entries, Json::Value& out);
// Appends one entry per ","-separated piece of "values". A piece that is not a
// decimal number (an empty one too) throws boost::bad_lexical_cast, except
// that type 0 with empty values reads as no entries (what the writer gives for
// a plan without schedule, so it can be sent back to clear one).
void fromJson(const Json::Value& in, std::vector<data::ScheduleEntry>& entries);

} // namespace zarv::json
