/*
 * Pins how the list of sharing users is read from and written to JSON. refusalOf() reads a value
 * and returns the exception's message or "accepted", and object() builds elements with a chosen
 * set of keys so that a case can leave one out. The round trip then checks that a written list
 * reads back in order, including a user without an id.
 */
#include "ui_api/json/JsonConversionException.h"
#include "ui_api/json/SharingUser.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

namespace {

using zarv::data::SharingUser;
using zarv::json::JsonConversionException;

// Each key gets the same UUID text, because that is valid as an id and also serves as plain text
// for email and name.
Json::Value object(std::initializer_list<const char*> keys) {
    Json::Value out(Json::objectValue);
    for (const char* key : keys) {
        out[key] = "00000003-0003-0003-0003-000000000003";
    }
    return out;
}

std::string refusalOf(const Json::Value& in) {
    std::list<SharingUser> users;
    try {
        zarv::json::fromJson(in, users);
    } catch (const JsonConversionException& e) {
        return e.message();
    }
    return "accepted";
}

TEST(SharingUserJson, MissingAndMistypedMembersAreNamed) {
    // When all members are absent it is the id that is named, so the id is checked before the
    // others.
    const struct {
        Json::Value element;
        std::string refusal;
    } cases[] = {
        {object({"id", "name"}), "missing email"},
        {object({"email", "name"}), "missing id"},
        {object({}), "missing id"},
        {object({"id", "email"}), "missing name"},
    };
    for (const auto& c : cases) {
        Json::Value list(Json::arrayValue);
        list.append(c.element);
        EXPECT_EQ(refusalOf(list), c.refusal) << c.element.toStyledString();
    }
    Json::Value mistyped = object({"id", "email", "name"});
    // The key is present but holds an array, which must be reported as invalid and not as missing.
    mistyped["email"] = Json::Value(Json::arrayValue);
    Json::Value list(Json::arrayValue);
    list.append(mistyped);
    EXPECT_EQ(refusalOf(list), "invalid email");
    // A complete user on its own is still refused: the outer value has to be an array even for a
    // single user.
    EXPECT_EQ(refusalOf(object({"id", "email", "name"})), "invalid type, should be an array");
}

TEST(SharingUserJson, AListRoundTrips) {
    SharingUser first;
    first.id = zarv::UserID("00000003-0003-0003-0003-000000000003");
    first.email = "a@example.com";
    first.name = "A";
    // Id and name are left unset on purpose, to see whether a partly filled user survives the
    // trip.
    SharingUser second;
    second.email = "b@example.com";
    const std::list<SharingUser> users{first, second};

    const Json::Value json = zarv::json::toJson(users);
    EXPECT_EQ(json[0]["id"].asString(), "00000003-0003-0003-0003-000000000003");
    std::list<SharingUser> read;
    zarv::json::fromJson(json, read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.front().id, first.id);
    EXPECT_EQ(read.front().email, "a@example.com");
    EXPECT_EQ(read.front().name, "A");
    // A null id comes back null, so the reader must keep accepting whatever text the writer
    // produces for it.
    EXPECT_TRUE(read.back().id.isNull());
    EXPECT_EQ(read.back().email, "b@example.com");
}

} // namespace
