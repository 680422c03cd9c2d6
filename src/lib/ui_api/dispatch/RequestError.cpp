/*
 * Maps error statuses to fixed texts, fills the JSON error document with them, and builds the
 * message of the media type exception.
 */
#include "ui_api/dispatch/RequestError.h"

#include <array>

namespace zarv {

const std::string& errorDescription(int status) {
    static const std::array<std::string, 6> descriptions{"Invalid JSON",   "Database Missing",
                                                         "Internal Exception", "Bad cast",
                                                         "Database operation failed", "Invalid entity"};
    static const std::string unknown = "Unknown error code";
    // Status 5 gives "Invalid entity", while -1 and 6 give the fallback. Both texts are static, so
    // the returned reference stays valid.
    if (status < 0 || status >= static_cast<int>(descriptions.size()))
        return unknown;
    return descriptions[static_cast<std::size_t>(status)];
}

void writeErrorJson(const RequestError& error, Json::Value& value) {
    // Members are set one by one, so others already in the value are kept.
    value["status"] = error.status;
    value["extended_status"] = error.extendedStatus;
    value["description"] = errorDescription(error.status);
    value["extended_description"] = error.extendedDescription;
}

WrongMediaTypeException::WrongMediaTypeException(const std::string& received, const std::string& expected)
    : Poco::Exception("received media type '" + received + "' expected media type '" + expected + "'") {}

WrongMediaTypeException::~WrongMediaTypeException() noexcept = default;

} // namespace zarv
