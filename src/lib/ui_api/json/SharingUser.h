#pragma once

#include "utils/Identifiers.h"

#include <json/value.h>

#include <list>
#include <string>

namespace zarv::data {

// A user who shares backups in a pool, with the names kept for that user.
struct SharingUser {
    UserID id;
    std::string email;
    std::string name;
};

} // namespace zarv::data

namespace zarv::json {

// {"id", "email", "name"}; a list is an array of them.
Json::Value toJson(const data::SharingUser& user);
Json::Value toJson(const std::list<data::SharingUser>& users);
// Throws JsonConversionException ("missing id", "missing email",
// "missing name", "invalid <key>", "invalid type, should be an array").
void fromJson(const Json::Value& in, data::SharingUser& user);
void fromJson(const Json::Value& in, std::list<data::SharingUser>& users);

} // namespace zarv::json
