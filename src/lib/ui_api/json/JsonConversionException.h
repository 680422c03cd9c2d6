#pragma once

#include <Poco/Exception.h>

#include <string>

namespace zarv::json {

// Thrown by every JSON reader that refuses a document: "missing <key>",
// "invalid <key>" or a document's own text. Adds nothing to Poco::Exception.
class JsonConversionException : public Poco::Exception {
public:
    explicit JsonConversionException(const std::string& message) : Poco::Exception(message, 0) {}
    JsonConversionException(const JsonConversionException& other) = default;
    JsonConversionException& operator=(const JsonConversionException& other) = default;
    ~JsonConversionException() noexcept override = default;
};

} // namespace zarv::json
