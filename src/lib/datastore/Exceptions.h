#pragma once

#include <Poco/Exception.h>

#include <string>

namespace zarv {

namespace data {
class BaseStore;
}

// Exceptions thrown across the UI API boundary. Each derives directly from
// Poco::Exception and adds nothing: name() and what() give "Exception", and
// clone()/rethrow() through the base give a plain Poco::Exception, so catch
// them by their own type. (zarv::json::JsonConversionException and the UI
// API's media-type exception follow the same pattern in their libraries.)

// Message and code of a failed store's last error.
class DBErrorException : public Poco::Exception {
public:
    explicit DBErrorException(const data::BaseStore& store);
    DBErrorException(const DBErrorException& other) = default;
    ~DBErrorException() noexcept override;
};

// The identity's backup database is not available. Empty message.
class DBMissingException : public Poco::Exception {
public:
    DBMissingException();
    DBMissingException(const DBMissingException& other) = default;
    ~DBMissingException() noexcept override;
};

// A requested entity does not exist or fails the handler's checks.
class InvalidEntityException : public Poco::Exception {
public:
    explicit InvalidEntityException(const std::string& message);
    InvalidEntityException(const InvalidEntityException& other) = default;
    ~InvalidEntityException() noexcept override;
};

// A login or password check failed, or a protected shared plan is locked. Empty message.
class AuthenticationRequiredException : public Poco::Exception {
public:
    AuthenticationRequiredException();
    AuthenticationRequiredException(const AuthenticationRequiredException& other) = default;
    ~AuthenticationRequiredException() noexcept override;
};

} // namespace zarv
