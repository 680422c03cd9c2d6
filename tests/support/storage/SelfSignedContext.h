#pragma once

#include <Poco/Net/Context.h>

namespace zarv::test {

// A TLS server context with a freshly made self-signed certificate for
// "127.0.0.1" (EC P-256, valid for a day); made once per process.
Poco::Net::Context::Ptr selfSignedServerContext();

} // namespace zarv::test
