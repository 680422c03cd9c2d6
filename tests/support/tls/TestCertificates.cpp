/*
 * Makes a certificate authority in memory and issues server certificates from it, each handed out
 * ready for use inside a TLS server context. Every certificate takes the same path: make a key,
 * fill in the fields, add the extensions, and sign last, because the signature covers all that
 * went before. The authority's key, certificate and serial counter live together in one structure,
 * whose mutex lets several threads ask for contexts at once. Clients get only the authority's
 * certificate, as PEM text or a file.
 */
#include "TestCertificates.h"

#include <Poco/Exception.h>

#include <fstream>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zarv::test {

namespace {

// Lets a unique_ptr free the OpenSSL object, also when a later step throws.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        throw Poco::RuntimeException("cannot make a key for a test certificate");
    return key;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// as critical. Call this before sign(), or the signature won't match the contents.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        throw Poco::RuntimeException("cannot make a test certificate extension", value);
    // X509_add_ext stores a copy, at the end because of the -1, so the extension made here must
    // still be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for the key, named commonName; self-signed when issuer is null.
CertificatePtr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, long serial) {
    CertificatePtr certificate(X509_new());
    if (!certificate)
        throw Poco::RuntimeException("cannot make a test certificate");
    // Versions count from zero in the encoding: 2 means X.509 v3, which extensions need.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Starting a minute in the past keeps the certificate valid for a peer whose clock is slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

// The key is the issuer's, not necessarily the certificate's own. X509_sign returns the
// signature's size, or 0 when it fails.
void sign(X509* certificate, EVP_PKEY* key) {
    if (X509_sign(certificate, key, EVP_sha256()) == 0)
        throw Poco::RuntimeException("cannot sign a test certificate");
}

} // namespace

struct TestCertificateAuthority::Keys {
    KeyPtr key;
    CertificatePtr certificate;
    mutable std::mutex mutex;
    // The authority's own certificate has serial 1, so the first one issued gets 2, the next 3; no
    // two from one authority share a number.
    mutable long nextSerial = 2;

    Poco::Net::Context::Ptr issue(const std::string& commonName, const std::string& alternativeNames) const {
        // Held for the whole issue, which covers both the serial and the use of the authority's
        // key. The counter and the mutex are mutable so that const callers can issue.
        std::lock_guard<std::mutex> lock(mutex);
        KeyPtr serverKey = makeKey();
        CertificatePtr server = makeCertificate(serverKey.get(), commonName, certificate.get(), nextSerial++);
        addExtension(server.get(), certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
        addExtension(server.get(), certificate.get(), NID_ext_key_usage, "serverAuth");
        // Clients that check host names go by these alternative names rather than the common name.
        addExtension(server.get(), certificate.get(), NID_subject_alt_name, alternativeNames);
        sign(server.get(), key.get());

        Poco::Net::Context::Params params;
        // The server asks its clients for no certificate, so it needs no trusted CAs.
        params.loadDefaultCAs = false;
        params.verificationMode = Poco::Net::Context::VERIFY_NONE;
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
        SSL_CTX* ssl = context->sslContext();
        // The SSL context takes its own references to the certificates and the key, so the smart
        // pointers here can let go of theirs on return. The authority's certificate goes along as
        // the rest of the chain.
        if (SSL_CTX_use_certificate(ssl, server.get()) != 1 || SSL_CTX_use_PrivateKey(ssl, serverKey.get()) != 1 ||
            SSL_CTX_add1_chain_cert(ssl, certificate.get()) != 1)
            throw Poco::RuntimeException("cannot install a test certificate");
        return context;
    }
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
    keys_->key = makeKey();
    keys_->certificate = makeCertificate(keys_->key.get(), "Harlix test CA", nullptr, 1);
    addExtension(keys_->certificate.get(), keys_->certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    // keyCertSign is what allows this certificate's key to vouch for the server certificates.
    addExtension(keys_->certificate.get(), keys_->certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    sign(keys_->certificate.get(), keys_->key.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::caPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, keys_->certificate.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own memory, so the text is copied before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

void TestCertificateAuthority::writeCaPem(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << caPem();
    // Flushing before the check brings out write errors, such as a full disk, that would go
    // unnoticed if the destructor did the writing.
    if (!out.flush())
        throw Poco::WriteFileException("cannot write the test CA", path);
}

Poco::Net::Context::Ptr TestCertificateAuthority::serverContext() const {
    return keys_->issue("localhost", "IP:127.0.0.1,DNS:localhost");
}

Poco::Net::Context::Ptr TestCertificateAuthority::serverContextFor(const std::string& dnsName) const {
    return keys_->issue(dnsName, "DNS:" + dnsName);
}

TestCertificateAuthority& sharedTestAuthority() {
    // Initialising a function's static is thread-safe, so servers asking for it at the same time
    // from several threads get one authority. It is never deleted, so no teardown at exit can take
    // it from a running thread.
    static TestCertificateAuthority* authority = new TestCertificateAuthority; // outlives every server
    return *authority;
}

} // namespace zarv::test
