/*
 * Defines the exceptions of the UI API boundary as thin layers over Poco::Exception, which holds
 * their message and code.
 */
#include "datastore/Exceptions.h"

#include "datastore/BaseStore.h"

namespace zarv {

// Message and code are taken at construction, so throw it before another operation on the store
// replaces its last error.
DBErrorException::DBErrorException(const data::BaseStore& store)
    : Poco::Exception(store.getLastError(), store.getLastErrorCode())
{
}
DBErrorException::~DBErrorException() noexcept = default;

DBMissingException::DBMissingException() : Poco::Exception(std::string()) {}
DBMissingException::~DBMissingException() noexcept = default;

InvalidEntityException::InvalidEntityException(const std::string& message) : Poco::Exception(message) {}
InvalidEntityException::~InvalidEntityException() noexcept = default;

AuthenticationRequiredException::AuthenticationRequiredException() : Poco::Exception(std::string()) {}
AuthenticationRequiredException::~AuthenticationRequiredException() noexcept = default;

} // namespace zarv
