#pragma once

#include "HttpRecords.h"
#include "MisbehavingTlsServer.h"
#include "TestCertificates.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

// One part of a multipart form as the double received it.
struct ReceivedFormPart {
    std::string name;
    std::string fileName;
    std::string mediaType;
    std::string bytes;
};

// One request as the double received it, its body whole.
struct ReceivedCrashReport : RecordedRequest {
    std::vector<ReceivedFormPart> parts; // empty when the body was not a complete form
};

// Stand-in for the crash-report server: a real HTTPS server on 127.0.0.1
// (port 0) that logs every request and answers it with a scriptable status.
class CrashReportServerDouble {
public:
    // Untrusted: a certificate of a CA that publish() does not name; OtherHost:
    // one of the published CA made for another host name only.
    using Certificate = TestCertificate;

    explicit CrashReportServerDouble(Certificate certificate = Certificate::Trusted);
    ~CrashReportServerDouble();
    CrashReportServerDouble(const CrashReportServerDouble&) = delete;
    CrashReportServerDouble& operator=(const CrashReportServerDouble&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>/minidumps", at the misbehaving server's port
    // while there is one.
    std::string url() const;
    // The PEM file of the test CA that signs the trusted certificate.
    const std::string& caFile() const;
    // Writes the machine-wide "crashReportURL" and "crashReportCAFile" into
    // the hive of the current XDG folders.
    void publish() const;

    std::vector<ReceivedCrashReport> requests() const;

    // Faults.
    // The status of every later answer (200 at start).
    void setStatus(int status);
    // Later requests: read half of the body, then close the connection.
    void closeMidBody(bool enabled);
    // Later requests: read whole, then answered after the delay.
    void answerAfter(std::chrono::milliseconds delay);
    // Stops listening; the port then refuses connections.
    void stopListening();
    // A server that misbehaves so with every connection takes over url() (and
    // what publish() writes) until behave() ends it and its connections.
    void misbehave(Misbehaviour misbehaviour, std::chrono::milliseconds interval = std::chrono::seconds(5));
    void behave();
    // The connections the misbehaving server accepted.
    int misbehavingConnections() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zarv::test
