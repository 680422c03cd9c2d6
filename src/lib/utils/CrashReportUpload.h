#pragma once

#include "platform/SocketInterrupter.h"
#include "utils/HttpsExchange.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zarv {

// One crash's report set waiting in the crash folder: full paths; the info
// and log paths are empty when that file is missing.
struct PendingCrashReport {
    std::string dumpPath;
    std::string infoPath;
    std::string logPath;
};

using CrashReportUploader = std::function<bool(const std::string& url, const std::string& dumpPath,
                                               const std::string& infoPath, const std::string& logPath)>;

// Limits of the uploads at start-up (connecting, then the whole rest of an
// exchange; the total is that of all the uploads together), so that no server
// can hold the start-up for longer, however many reports wait.
inline constexpr HttpsExchangeBounds kCrashUploadBounds{std::chrono::seconds(10), std::chrono::seconds(60)};

// The report sets of the folder, one per "*.dmp" file, in name order; prints
// "<n> .dmp files in directory.". A folder that cannot be listed counts as
// empty. Throws nothing.
std::vector<PendingCrashReport> collectCrashReports(const std::string& crashFolder);

// Uploads the pending reports in order and deletes each set after its upload
// succeeds; the first failed upload stops the sending and keeps that report and
// all later ones for the next start. Returns true; throws nothing.
bool sendPendingCrashReports(const std::string& crashFolder, const std::string& url,
                             const CrashReportUploader& upload);

// Posts one report set as a multipart form ("minidump[dump_file]",
// "minidump[info_file]", "minidump[log_file]") over HTTPS, verifying the
// server against the system's CAs and the machine-wide "crashReportCAFile".
// True on a whole 2xx answer within kCrashUploadBounds. A URL that is not
// "https://" is refused before any connection; every other failure (the cause
// named: "timed out after <n> s", a network or TLS error) prints one line and
// gives false.
bool uploadCrashReport(const std::string& url, const std::string& dumpPath, const std::string& infoPath,
                       const std::string& logPath);
// The same upload within the bounds, which the stop interrupter cuts short
// from another thread (printed as "cancelled"). All the uploads made through
// one such uploader share one deadline, bounds.total after its creation: an
// upload asked for later fails at once, printed as timed out.
CrashReportUploader stoppableCrashReportUploader(platform::SocketInterrupter& stop,
                                                 const HttpsExchangeBounds& bounds = kCrashUploadBounds);

} // namespace zarv
