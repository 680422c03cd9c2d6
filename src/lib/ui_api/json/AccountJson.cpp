/*
 * Converts account, pool credential, password reset and machine records between JSON and C++
 * structures. The readers check that members are present and of the right type before taking
 * values, and throw JsonConversionException with a text that names the member. Larger records are
 * built from smaller ones: a creation request reads its credentials and account through their own
 * readers, and accounts and resets share readRecoveryData.
 */
#include "ui_api/json/AccountJson.h"

#include "ui_api/json/JsonWriting.h"

#include <initializer_list>

namespace zarv::json {

namespace {

// Two passes, so a missing member is reported before a wrong type: with {"name": 5} and the keys
// "name" and "password", the error is about the missing password, not the number.
void requireTexts(const Json::Value& in, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        requirePresent(in, key);
    for (const char* key : keys)
        requireType(in, key, Json::stringValue);
}

// Takes the full message because a nested member is reported with its parent, as in "missing
// recoveryData::index".
void requirePresentAs(const Json::Value& in, const char* key, const std::string& message) {
    if (!hasMember(in, key))
        throw JsonConversionException(message);
}

// Runs a reader of one member, giving its refusal the nested key's message.
template <class Read>
auto readAs(const std::string& message, Read read) {
    try {
        return read();
    } catch (const JsonConversionException&) {
        // Only conversion errors are reworded; other exceptions pass through unchanged.
        throw JsonConversionException(message);
    }
}

// The elements of "recoveryData", appended in index order. In an account an
// index of -1 needs no answer; in a password reset every element needs both.
template <class Append>
void readRecoveryData(const Json::Value& in, bool answerOptionalWithoutIndex, Append append) {
    // The list is optional: without it nothing is appended and no error is raised.
    if (!hasMember(in, "recoveryData"))
        return;
    const Json::Value& data = in["recoveryData"];
    requireArray(data, "recoveryData must be an array");
    // isArray is tested again so that a value requireArray lets through without being an array
    // yields no elements.
    for (Json::ArrayIndex i = 0; data.isArray() && i < data.size(); ++i) {
        const Json::Value& element = data[i];
        requirePresentAs(element, "index", "missing recoveryData::index");
        // In a reset the answer's presence is checked before the index's type, so {"index": "x"}
        // reports the missing answer.
        if (!answerOptionalWithoutIndex)
            requirePresentAs(element, "answer", "missing recoveryData::answer");
        requireCheck(element, "index", Json::intValue, "invalid recoveryData::index");
        RecoveryAnswer answer;
        answer.index = readAs("invalid recoveryData::index", [&] { return readInt32(element, "index"); });
        // In an account, {"index": -1} is appended with its answer left at the default, even if
        // one was given; {"index": 3} without an answer is refused.
        if (!answerOptionalWithoutIndex || answer.index != -1) {
            requirePresentAs(element, "answer", "missing recoveryData::answer");
            requireCheck(element, "answer", Json::stringValue, "invalid recoveryData::answer");
            answer.answer = readAs("invalid recoveryData::answer", [&] { return readText(element, "answer"); });
        }
        append(answer);
    }
}

} // namespace

void fromJson(const Json::Value& in, VaultringCredentials& credentials) {
    requireTexts(in, {"name", "password", "passphrase"});
    // A pool still to be created has no ID, so it is optional and the field then keeps its value.
    if (hasMember(in, "ID"))
        credentials.ID = readId<VaultRingID>(in, "ID");
    credentials.name = readText(in, "name");
    credentials.password = readText(in, "password");
    credentials.passphrase = readText(in, "passphrase");
}

void fromJson(const Json::Value& in, VaultringCreationRequest& request) {
    requirePresent(in, "vaultring");
    requirePresent(in, "useraccount");
    fromJson(in["vaultring"], request.credentials);
    fromJson(in["useraccount"], request.account);
}

void toJson(const RecoveryAnswer& answer, Json::Value& out) {
    out["index"] = answer.index;
    out["answer"] = answer.answer;
}

void toJson(const UserAccount& account, Json::Value& out) {
    out["name"] = account.email;
    out["password"] = account.password;
    out["displayName"] = account.displayName;
    out["emailVerified"] = account.emailVerified;
    // The lambda is needed because toJson is overloaded and its bare name could not be passed to a
    // template.
    writeList(account.recoveryAnswers(), out["recoveryData"],
              [](const RecoveryAnswer& answer, Json::Value& element) { toJson(answer, element); });
}

void fromJson(const Json::Value& in, UserAccount& account) {
    requireTexts(in, {"name", "password", "displayName"});
    account.email = readText(in, "name");
    account.password = readText(in, "password");
    account.displayName = readText(in, "displayName");
    // More lenient than the texts above: an absent or non-boolean value is ignored and the field
    // keeps its value.
    if (hasMember(in, "emailVerified") && passesCheck(in["emailVerified"], Json::booleanValue))
        account.emailVerified = readBool(in, "emailVerified");
    readRecoveryData(in, true, [&account](const RecoveryAnswer& answer) { account.addRecoveryAnswer(answer); });
}

void fromJson(const Json::Value& in, PasswordResetRequest& request) {
    requireTexts(in, {"name", "password"});
    request.name = readText(in, "name");
    request.password = readText(in, "password");
    // With false, an index of -1 gets no exemption: {"index": -1} alone is refused with "missing
    // recoveryData::answer".
    readRecoveryData(in, false, [&request](const RecoveryAnswer& answer) { request.recoveryAnswers.push_back(answer); });
}

void toJson(const MachineIDAndName& machine, Json::Value& out) {
    out["machineVRGUID"] = machine.machineID.toString();
    out["hostname"] = machine.hostname;
}

void fromJson(const Json::Value& in, MachineIDAndName& machine) {
    requirePresent(in, "machineVRGUID");
    requirePresent(in, "hostname");
    // Read into a local first, so a null id is refused before the caller's record is touched.
    const MachineID id = readId<MachineID>(in, "machineVRGUID");
    if (id.isNull())
        throw JsonConversionException("invalid machineVRGUID");
    machine.machineID = id;
    machine.hostname = readText(in, "hostname");
}

void toJson(const std::list<MachineIDAndName>& machines, Json::Value& out) {
    writeList(machines, out, [](const MachineIDAndName& machine, Json::Value& element) { toJson(machine, element); });
}

void fromJson(const Json::Value& in, std::list<MachineIDAndName>& machines) {
    readList(in, machines, [](const Json::Value& element, MachineIDAndName& machine) { fromJson(element, machine); });
}

} // namespace zarv::json
