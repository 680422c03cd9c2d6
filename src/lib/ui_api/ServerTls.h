#pragma once

#include <Poco/Crypto/RSAKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <cstdint>
#include <string>

namespace zarv {

// Hands the TLS library the passphrase made at start (kept in memory only).
class NetServerPKPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
public:
    explicit NetServerPKPassphraseHandler(const std::string& passphrase);
    ~NetServerPKPassphraseHandler() override;

    void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;

private:
    std::string passphrase_;
};

// Makes a new key and self-signed certificate and installs a server context
// with them as the TLS library's default server context. Nothing is stored.
void createServerContext();

// A version 3 certificate valid for 3650 days from now, signed with SHA-256
// by the issuer key. Throws Poco::Exception on failure.
Poco::Crypto::X509Certificate createSelfSignedCertificate(const Poco::Crypto::RSAKey& issuerKey,
                                                          const std::string& issuerName,
                                                          const Poco::Crypto::RSAKey& subjectKey,
                                                          const std::string& subjectName, std::uint8_t serial,
                                                          bool isCA);

// Adds one extension in OpenSSL's configuration-string form; 1 when added, 0 when not.
int addCertificateExtension(X509* certificate, int nid, const std::string& value);

} // namespace zarv
