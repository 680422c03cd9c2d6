/*
 * Prepares crash details while the process is healthy, so that crash-time code only copies
 * finished bytes. setCrashProperty renders the whole property map into a new RenderedCrashInfo and
 * publishes it through an atomic pointer. installCrashHandler stores the writer and registers
 * onMinidumpWritten, which hands the dump's folder and id to that writer. writeCrashInfo has the
 * writer's signature and reads the published rendering without taking a lock.
 */
#include "utils/CrashReporting.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv {

namespace {

namespace safe = platform::signalsafe;

const std::string kLogFolderProperty = "logfilepath";

// The info text as the crash handler writes it, rendered whenever a property
// is added, so that the handler only has to copy bytes.
struct RenderedCrashInfo {
    std::string text;
    std::string logFolder;
    // Tells an unset property from one set to an empty text; the "." fallback applies only when it
    // is unset.
    bool hasLogFolder = false;
};

// Held from insertion to publication, so that a rendering with fewer properties cannot replace a
// newer one.
std::mutex propertiesMutex;
std::map<std::string, std::string>& properties() {
    static auto* map = new std::map<std::string, std::string>; // outlives every crash
    return *map;
}
// Earlier renderings are never freed: a crash on another thread may still read one.
std::atomic<const RenderedCrashInfo*> renderedInfo{nullptr};
std::atomic<CrashInfoWriter> crashInfoWriter{nullptr};

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

bool setCrashProperty(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(propertiesMutex);
    // A known key leaves the map as it was, so there is nothing new to render.
    if (!properties().emplace(key, value).second)
        return false;
    auto* rendered = new RenderedCrashInfo;
    for (const auto& [name, text] : properties())
        rendered->text += name + " => " + text + "\n";
    const auto logFolder = properties().find(kLogFolderProperty);
    if (logFolder != properties().end()) {
        rendered->logFolder = logFolder->second;
        rendered->hasLogFolder = true;
    }
    // Published only once complete: a crash before this line still finds the previous rendering.
    renderedInfo.store(rendered);
    return true;
}

platform::CrashHandler* installCrashHandler(const std::string& crashFolder, CrashInfoWriter writer) {
    if (!ensureDumpFolder(crashFolder)) {
        printStartupLine("dump directory missing");
    }
    // Stored before the handler is installed, so that the first dump already finds its writer.
    crashInfoWriter.store(writer);
    return platform::CrashHandler::install(crashFolder, onMinidumpWritten, nullptr);
}

bool onMinidumpWritten(const char* dumpFolder, const char* dumpId, void*, void*, void*, bool succeeded) {
    const CrashInfoWriter writer = crashInfoWriter.load();
    if (!writer)
        return false;
    return writer(dumpFolder, dumpId, nullptr, succeeded);
}

bool writeCrashInfo(const char* dumpFolder, const char* dumpId, void*, bool succeeded) {
    safe::FixedText text;
    text.append("Dump path: ").append(dumpFolder).append("/").append(dumpId).append(".dmp !!!!!\n");
    safe::writeAll(STDOUT_FILENO, text);

    // Loaded once, so that the text and the log folder come from the same rendering.
    const RenderedCrashInfo* info = renderedInfo.load();
    text.clear();
    text.append(dumpFolder).append("/").append(dumpId).append(kInfoExtension);
    // Created even when no property was set, which leaves an empty info file.
    const int infoFile = safe::createFile(text.c_str());
    if (info) {
        if (infoFile >= 0)
            safe::writeAll(infoFile, info->text.data(), info->text.size());
        safe::writeAll(STDOUT_FILENO, info->text.data(), info->text.size());
    }
    if (infoFile >= 0)
        ::close(infoFile);

    const char* logFolder = info && info->hasLogFolder ? info->logFolder.c_str() : ".";
    safe::FixedText logName;
    // A log that cannot be found or copied does not change the result: the dump itself decides it.
    if (!safe::findNewestFile(logFolder, kLogExtension, logName))
        return succeeded;
    text.clear();
    text.append(logFolder).append("/").append(logName.c_str());
    const int log = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
    if (log < 0)
        return succeeded;
    text.clear();
    text.append(dumpFolder).append("/").append(dumpId).append(kLogExtension);
    const int copy = safe::createFile(text.c_str());
    if (copy >= 0) {
        safe::copyAll(log, copy);
        ::close(copy);
    }
    ::close(log);
    return succeeded;
}

void printStartupLine(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

bool ensureDumpFolder(const std::string& path) {
    if (path.empty())
        return false;
    const std::size_t separator = path.find_last_of('/');
    // A separator at 0 means the parent is the root, which needs no creating. With only "/var"
    // present, "/var/a/b" first recurses to make "/var/a", then makes "b".
    if (separator != std::string::npos && separator > 0) {
        const std::string parent = path.substr(0, separator);
        if (!isFolder(parent) && !ensureDumpFolder(parent))
            return false;
    }
    return makeCrashFolderLevel(path);
}

bool makeCrashFolderLevel(const std::string& path) {
    // Trying mkdir first also accepts a folder that another process makes at the same moment.
    return ::mkdir(path.c_str(), 0700) == 0 || isFolder(path);
}

} // namespace zarv
