/*
 * Converts pool users to and from JSON, one object per user. The list functions apply the
 * single-user ones to each element in order.
 */
#include "ui_api/json/SharingUser.h"

#include "ui_api/json/JsonReading.h"

namespace zarv::json {

Json::Value toJson(const data::SharingUser& user) {
    Json::Value out(Json::objectValue);
    out["id"] = user.id.toString();
    out["email"] = user.email;
    out["name"] = user.name;
    return out;
}

Json::Value toJson(const std::list<data::SharingUser>& users) {
    Json::Value out(Json::arrayValue);
    for (const data::SharingUser& user : users) {
        out.append(toJson(user));
    }
    return out;
}

void fromJson(const Json::Value& in, data::SharingUser& user) {
    static const MemberRequirement kMembers[] = {{"id", Json::stringValue},
                                                 {"email", Json::stringValue},
                                                 {"name", Json::stringValue},
                                                 {nullptr, Json::nullValue}};
    // Runs before any assignment, so a missing member leaves the user untouched. A numeric email
    // passes this check and is refused by readText below, after the id was already set.
    requireMember(in, kMembers);
    user.id = readId<UserID>(in, "id");
    user.email = readText(in, "email");
    user.name = readText(in, "name");
}

void fromJson(const Json::Value& in, std::list<data::SharingUser>& users) {
    // Users are appended to what the list holds; those read before a failing element stay in it.
    readList(in, users, [](const Json::Value& element, data::SharingUser& user) { fromJson(element, user); });
}

} // namespace zarv::json
