/*
 * Makes a key and certificate in memory with OpenSSL, installs them in a Poco server context and
 * keeps that context in a function-local static. Nothing is read from or written to disk.
 */
#include "SelfSignedContext.h"

#include <Poco/Exception.h>

#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zarv::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

Poco::Net::Context::Ptr makeContext() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    if (!key || !certificate)
        throw Poco::RuntimeException("cannot make a key for the test certificate");
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Begins a minute back, so that a client whose clock runs slightly behind accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, makes it self-signed.
    X509_set_issuer_name(certificate.get(), name);
    // Comes after every field is set, as the signature covers them all.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        throw Poco::RuntimeException("cannot sign the test certificate");

    Poco::Net::Context::Params params;
    params.loadDefaultCAs = false;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
    SSL_CTX* ssl = context->sslContext();
    // OpenSSL takes its own references here, so the owners above may free theirs on return.
    if (SSL_CTX_use_certificate(ssl, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(ssl, key.get()) != 1)
        throw Poco::RuntimeException("cannot install the test certificate");
    return context;
}

} // namespace

Poco::Net::Context::Ptr selfSignedServerContext() {
    static std::mutex mutex;
    static Poco::Net::Context::Ptr context;
    std::lock_guard<std::mutex> lock(mutex);
    // The lock keeps two first callers from making one each; when making it throws, the context
    // stays null and the next call tries again.
    if (context.isNull())
        context = makeContext();
    return context;
}

} // namespace zarv::test
