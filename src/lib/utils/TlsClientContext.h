#pragma once

#include <Poco/Net/Context.h>

#include <string>

namespace zarv {

// The TLS client side of every service outside the machine.

// Installs the process's one invalid-certificate handler, a rejecting one, so
// that the TLS library never builds its console-prompt default. Only the first
// call does anything; later calls (and later contexts) share that handler.
void installCertificateRejection();

// A client context that verifies its peer: the certificate chain against the
// system's CAs plus caFile (a PEM file; empty: none), the host name (or IP
// address) the certificate must be issued for, and TLS 1.2 or later. Installs
// the rejecting handler first if nothing has. Throws Poco::Exception when
// caFile cannot be loaded.
Poco::Net::Context::Ptr makeVerifyingClientContext(const std::string& hostName, const std::string& caFile);

// A connection closed by the peer must fail the write with an error, not end
// the process with SIGPIPE (TLS writes go through the TLS library, which
// cannot ask for MSG_NOSIGNAL). Process-wide; only the first call acts.
void ignoreBrokenPipeSignal();

} // namespace zarv
