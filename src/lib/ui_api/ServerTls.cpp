/*
 * Builds the TLS identity of the local server in memory at each call. createServerContext makes an
 * RSA key, has createSelfSignedCertificate wrap it in a certificate, puts both in a server context
 * and registers that with Poco's SSLManager, from which the listening socket's creator can fetch
 * it. The OpenSSL objects made on the way are held by unique_ptr, so a throw at any step releases
 * them.
 */
#include "ui_api/ServerTls.h"

#include "utils/CryptoUtils.h"
#include "utils/MachineIdentity.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zarv {

namespace {

constexpr std::size_t kPassphraseBytes = 30;
constexpr long kValiditySeconds = 315360000; // 3650 days

// The strings use OpenSSL's configuration syntax, where "critical" tells a verifier to reject the
// certificate if it cannot process the extension.
const std::string& basicConstraints(bool isCA) {
    static const std::string ca = "critical,CA:TRUE";
    static const std::string notCA = "critical,CA:FALSE";
    return isCA ? ca : notCA;
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The library's RSA keys hold an OpenSSL RSA object; the certificate calls
// need it in a key holder of their own.
bool assignKey(EVP_PKEY* holder, const Poco::Crypto::RSAKey& key) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The set1 call takes a reference of its own, so the holder and the Poco key can each be
    // released without harming the other.
    return EVP_PKEY_set1_RSA(holder, key.impl()->getRSA()) == 1;
#pragma GCC diagnostic pop
}

void addCommonName(X509_NAME* name, const std::string& commonName) {
    // The length -1 lets OpenSSL measure the text up to its terminating zero; the next -1 and 0
    // append the entry as a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
}

} // namespace

NetServerPKPassphraseHandler::NetServerPKPassphraseHandler(const std::string& passphrase)
    : Poco::Net::PrivateKeyPassphraseHandler(true), passphrase_(passphrase) {}

NetServerPKPassphraseHandler::~NetServerPKPassphraseHandler() = default;

void NetServerPKPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey) {
    privateKey = passphrase_;
}

void createServerContext() {
    const std::string passphrase = randomHexString(kPassphraseBytes);
    const Poco::Crypto::RSAKey key(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    // The same key serves as issuer and subject, so the certificate's signature verifies with its
    // own public key.
    const Poco::Crypto::X509Certificate certificate =
        createSelfSignedCertificate(key, "vaultring", key, getMachineID().toString(), 0, true);

    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler(
        new NetServerPKPassphraseHandler(passphrase));

    // No client certificate is asked for; TLS 1.2 or later with strong ciphers only.
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.verificationDepth = 9;
    // No client certificate is verified, so the system's CA certificates are not needed.
    params.loadDefaultCAs = false;
    params.cipherList = "HIGH:!aNULL:!MD5:!RC4";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // The certificate goes in before the key: OpenSSL then checks the key against it and fails on
    // a mismatch.
    context->useCertificate(certificate);
    context->usePrivateKey(key);
    context->enableExtendedCertificateVerification(false);

    // The manager keeps the context from here on, so this must run before anyone asks it for the
    // default server context.
    Poco::Net::SSLManager::instance().initializeServer(passphraseHandler, nullptr, context);
}

Poco::Crypto::X509Certificate createSelfSignedCertificate(const Poco::Crypto::RSAKey& issuerKey,
                                                          const std::string& issuerName,
                                                          const Poco::Crypto::RSAKey& subjectKey,
                                                          const std::string& subjectName, std::uint8_t serial,
                                                          bool isCA) {
    std::unique_ptr<X509, X509Free> certificate(X509_new());
    if (!certificate)
        throw Poco::Exception("failed to allocate X509");
    std::unique_ptr<EVP_PKEY, EvpKeyFree> subjectHolder(EVP_PKEY_new());
    if (!subjectHolder)
        throw Poco::Exception("failed to allocate subject key");
    std::unique_ptr<EVP_PKEY, EvpKeyFree> issuerHolder(EVP_PKEY_new());
    if (!issuerHolder)
        throw Poco::Exception("failed to issuer subject key");
    if (!assignKey(subjectHolder.get(), subjectKey))
        throw Poco::Exception("failed to assign subject key");
    if (!assignKey(issuerHolder.get(), issuerKey))
        throw Poco::Exception("failed to assign issuer key");

    X509* raw = certificate.get();
    // The version field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(raw, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(raw), serial);
    // Both times are offsets in seconds from the current time.
    X509_gmtime_adj(X509_getm_notBefore(raw), 0);
    X509_gmtime_adj(X509_getm_notAfter(raw), kValiditySeconds);
    X509_set_pubkey(raw, subjectHolder.get());
    addCommonName(X509_get_subject_name(raw), subjectName);
    addCommonName(X509_get_issuer_name(raw), issuerName);
    addCertificateExtension(raw, NID_basic_constraints, basicConstraints(isCA));
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it. The return value is the signature's size, 0 on failure.
    if (X509_sign(raw, issuerHolder.get(), EVP_sha256()) == 0)
        throw Poco::Exception("failed to sign certificate");
    // With true the wrapper gets its own hold on the certificate, so the unique_ptr can still
    // release the one made here.
    return Poco::Crypto::X509Certificate(raw, true);
}

int addCertificateExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    // No configuration database is attached, so a value cannot refer to sections of one and must
    // be complete in itself.
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject, which fits extensions whose content is
    // derived from either in a self-signed certificate.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        return 0;
    X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(extension);
    return 1;
}

} // namespace zarv
