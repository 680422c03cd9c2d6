#pragma once

#include <Poco/Exception.h>
#include <json/value.h>

#include <string>

namespace zarv {

// One failed request, as written into the error document.
struct RequestError {
    int status = 0;
    int extendedStatus = 0;
    std::string extendedDescription;
};

// The description text of an error status; "Unknown error code" outside 0 to 5.
const std::string& errorDescription(int status);

// Sets "status", "extended_status", "description" and "extended_description".
void writeErrorJson(const RequestError& error, Json::Value& value);

// A request body of the wrong media type.
class WrongMediaTypeException : public Poco::Exception {
public:
    WrongMediaTypeException(const std::string& received, const std::string& expected);
    WrongMediaTypeException(const WrongMediaTypeException& other) = default;
    ~WrongMediaTypeException() noexcept override;
};

} // namespace zarv
