#pragma once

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

// Limits of one upload, so that a silent server cannot hold the start-up.
inline constexpr std::chrono::seconds kCrashUploadConnectTimeout{10};
inline constexpr std::chrono::seconds kCrashUploadSendTimeout{30};
inline constexpr std::chrono::seconds kCrashUploadReceiveTimeout{30};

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
// True on a 2xx answer. A URL that is not "https://" is refused before any
// connection; every network or TLS failure prints one line and gives false.
bool uploadCrashReport(const std::string& url, const std::string& dumpPath, const std::string& infoPath,
                       const std::string& logPath);

} // namespace zarv
