#pragma once

#include <Poco/Net/Context.h>

#include <memory>
#include <string>

namespace zarv::test {

// A certificate authority made for one test process (EC P-256 keys,
// certificates valid for a day). Its server certificates name 127.0.0.1 and
// localhost as subject alternative names, so clients that check host names
// accept them once they trust the CA's PEM file.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The CA's certificate as PEM text, and written to a file.
    std::string caPem() const;
    void writeCaPem(const std::string& path) const;

    // A TLS server context with a new certificate signed by this CA, for
    // 127.0.0.1 and localhost.
    Poco::Net::Context::Ptr serverContext() const;
    // The same for one other DNS name only: a trusting client that checks
    // host names refuses it at 127.0.0.1.
    Poco::Net::Context::Ptr serverContextFor(const std::string& dnsName) const;

    struct Keys;

private:
    std::unique_ptr<Keys> keys_;
};

// The process's shared test CA (made on first use), which the doubles' HTTPS
// servers use unless a test asks for another.
TestCertificateAuthority& sharedTestAuthority();

} // namespace zarv::test
