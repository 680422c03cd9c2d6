/*
 * Finds crash dumps left in a folder, pairs each with its info and log files by base name, and
 * posts every set as one multipart form. The sender takes the uploader as a function and deletes a
 * set only after that function returns true. Both uploaders made here lead through the same URL
 * check and HTTPS exchange and differ in their time limits and in whether another thread can stop
 * them. Failures end as a printed line and false, not as an exception.
 */
#include "utils/CrashReportUpload.h"

#include "utils/CrashReporting.h"
#include "utils/Folders.h"
#include "utils/RegistrySettings.h"

#include <Poco/Exception.h>
#include <Poco/Net/FilePartSource.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <set>
#include <sstream>

namespace zarv {

namespace {

const std::string kCAFileValue = "crashReportCAFile";
const std::string kPartMediaType = "application/octet-stream";
// The server's answer is read whole but never used beyond its status.
constexpr std::size_t kMaximumReplyBytes = 1024 * 1024;

bool endsWith(const std::string& name, const std::string& suffix) {
    // The name must be longer than the suffix, so a file called just ".dmp" is no match, while
    // "a.dmp" is compared from position 1 on.
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string inFolder(const std::string& folder, const std::string& name) {
    std::string path;
    joinPath(path, folder, name);
    return path;
}

void removeIfNamed(const std::string& path) {
    // The error code overload keeps a failed removal from throwing; such a file simply stays in
    // the folder.
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove(path, ignored);
}

// The form takes ownership of the part sources. Each opens its file on construction and throws if
// it cannot, which upload() turns into a printed failure.
void addFileParts(Poco::Net::HTMLForm& form, const std::string& dumpPath, const std::string& infoPath,
                      const std::string& logPath) {
    form.addPart("minidump[dump_file]", new Poco::Net::FilePartSource(dumpPath, kPartMediaType));
    if (!infoPath.empty())
        form.addPart("minidump[info_file]", new Poco::Net::FilePartSource(infoPath, kPartMediaType));
    if (!logPath.empty())
        form.addPart("minidump[log_file]", new Poco::Net::FilePartSource(logPath, kPartMediaType));
}

bool post(const std::string& url, const std::string& dumpPath, const std::string& infoPath,
          const std::string& logPath, platform::SocketInterrupter& stop, const HttpsExchangeBounds& bounds) {
    Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
    addFileParts(form, dumpPath, infoPath, logPath);

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/", Poco::Net::HTTPMessage::HTTP_1_0);
    request.set("Accept", "application/json");
    // Chooses the multipart boundary and puts it into the Content-Type header; form.write() below
    // uses the same one, so this call has to come first.
    form.prepareSubmit(request);
    request.setChunkedTransferEncoding(false);
    request.setKeepAlive(false);
    // The whole body is written first, so that its length is known.
    std::ostringstream body;
    form.write(body);

    std::string caFile;
    getMachineRegistryString(kCAFileValue, caFile);
    HttpsReply reply;
    std::string error;
    // False means that no usable reply arrived, and error names the cause. The status is looked at
    // only after a completed exchange.
    if (!exchangeOverHttps(url, caFile, request, body.str(), kMaximumReplyBytes, bounds, stop, reply, error)) {
        printStartupLine("Crash report upload failed: " + error);
        return false;
    }
    // Any 2xx answer counts, for example 204; a redirect such as 302 is a failure and is printed
    // with its reason.
    if (reply.status >= 200 && reply.status <= 299)
        return true;
    printStartupLine("Crash report upload failed: the server answered " + std::to_string(reply.status) + " " +
                     reply.reason);
    return false;
}

bool upload(const std::string& url, const std::string& dumpPath, const std::string& infoPath,
            const std::string& logPath, platform::SocketInterrupter& stop, const HttpsExchangeBounds& bounds) {
    if (dumpPath.empty())
        return false;
    // Poco::Exception derives from std::exception, so its handler must stand first; displayText()
    // includes the detail that what() leaves out. A malformed URL makes the URI constructor throw
    // and ends up here too.
    try {
        const Poco::URI uri(url);
        if (uri.getScheme() != "https") {
            printStartupLine("Crash report upload refused: the server's URL is not an https URL.");
            return false;
        }
        return post(url, dumpPath, infoPath, logPath, stop, bounds);
    } catch (const Poco::Exception& exception) {
        printStartupLine("Crash report upload failed: " + exception.displayText());
    } catch (const std::exception& exception) {
        printStartupLine(std::string("Crash report upload failed: ") + exception.what());
    }
    return false;
}

} // namespace

std::vector<PendingCrashReport> collectCrashReports(const std::string& crashFolder) {
    // The set sorts the names, which gives the reports their order, and lets the second pass look
    // up a dump's companion files without going back to the disk.
    std::set<std::string> names;
    try {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(crashFolder, error), end; !error && entry != end;
             entry.increment(error)) {
            // Kept apart from the loop's own error, so that one entry whose type cannot be read
            // does not end the listing; it then counts as not being a directory.
            std::error_code typeError;
            if (entry->is_directory(typeError))
                continue;
            const std::string name = entry->path().filename().string();
            if (endsWith(name, kDumpExtension) || endsWith(name, kInfoExtension) || endsWith(name, kLogExtension))
                names.insert(name);
        }
    } catch (const std::exception&) {
        // What could be listed is reported; the rest waits for the next start.
    }

    std::vector<PendingCrashReport> reports;
    for (const std::string& name : names) {
        // Only a dump starts a report, so an info or log file without one is never uploaded or
        // deleted.
        if (!endsWith(name, kDumpExtension))
            continue;
        // For "crash1.dmp" the base is "crash1", to which the info and log extensions are added
        // for the lookups below.
        const std::string base = name.substr(0, name.size() - std::char_traits<char>::length(kDumpExtension));
        PendingCrashReport report;
        report.dumpPath = inFolder(crashFolder, name);
        if (names.count(base + kInfoExtension))
            report.infoPath = inFolder(crashFolder, base + kInfoExtension);
        if (names.count(base + kLogExtension))
            report.logPath = inFolder(crashFolder, base + kLogExtension);
        reports.push_back(std::move(report));
    }
    printStartupLine(std::to_string(reports.size()) + " .dmp files in directory.");
    return reports;
}

bool sendPendingCrashReports(const std::string& crashFolder, const std::string& url,
                             const CrashReportUploader& upload) {
    // The list is complete before the first upload, so deleting files inside the loop does not
    // disturb the listing.
    for (const PendingCrashReport& report : collectCrashReports(crashFolder)) {
        bool sent = false;
        try {
            sent = upload(url, report.dumpPath, report.infoPath, report.logPath);
        } catch (...) {
            // An uploader that throws is treated like one that returns false: the set stays and
            // the loop ends.
            sent = false;
        }
        if (!sent)
            break;
        // The dump goes first. If the process ends between the removals, the remaining files have
        // no dump and are not collected again, whereas a remaining dump would be sent a second
        // time.
        removeIfNamed(report.dumpPath);
        removeIfNamed(report.infoPath);
        removeIfNamed(report.logPath);
    }
    return true;
}

bool uploadCrashReport(const std::string& url, const std::string& dumpPath, const std::string& infoPath,
                       const std::string& logPath) {
    // No other code gets hold of this interrupter, so only the time bounds can end the upload
    // early.
    platform::SocketInterrupter unstoppable;
    return upload(url, dumpPath, infoPath, logPath, unstoppable, kCrashUploadBounds);
}

CrashReportUploader stoppableCrashReportUploader(platform::SocketInterrupter& stop,
                                                 const HttpsExchangeBounds& bounds) {
    using Clock = std::chrono::steady_clock;
    // Taken when the uploader is created, not at its first use, so time spent before the first
    // upload counts too.
    const Clock::time_point start = Clock::now();
    // The interrupter is held by reference and must outlive the returned function; the bounds and
    // the start time are copied.
    return [&stop, bounds, start](const std::string& url, const std::string& dumpPath, const std::string& infoPath,
                                  const std::string& logPath) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const std::chrono::milliseconds left = bounds.total - spent;
        if (left <= std::chrono::milliseconds::zero()) {
            // The time is rounded to whole seconds, so 70.6 s is printed as 71 s.
            printStartupLine("Crash report upload failed: timed out after " +
                             std::to_string(std::chrono::round<std::chrono::seconds>(spent).count()) + " s");
            return false;
        }
        // No phase may run past the shared deadline. With a total of 70 s and 65 s spent, 5 s are
        // left, so a connect limit of 10 s and a rest limit of 60 s both shrink to 5 s.
        const HttpsExchangeBounds share{std::min(bounds.connect, left), std::min(bounds.rest, left), left};
        return upload(url, dumpPath, infoPath, logPath, stop, share);
    };
}

} // namespace zarv
