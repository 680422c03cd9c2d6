#pragma once

#include <cstdint>
#include <string>

namespace Poco {
class Exception;
class PatternFormatter;
}

namespace zarv {

// The process-wide trace log "TraceLogger": console plus a rotating file
// "vaultring_<name>.log" in the log folder. Nothing is written before
// setupLogging; no helper throws.
void setupLogging(const std::string& programLogName, const std::string& logFolder);
// The name of the program's log file in logFolder: "vaultring_<name>.log".
std::string logFilePath(const std::string& programLogName, const std::string& logFolder);
// For a process that stops before its logging is set up while another process
// may own the log: writes one formatted line to the console and appends it to
// the program's log file, without a banner and without rotating the file.
void logOneLine(const std::string& programLogName, const std::string& logFolder, const std::string& message);
Poco::PatternFormatter* makeLogFormatter(const std::string& programLogName);

void logTrace(const std::string& message);
void logTracef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logException(const Poco::Exception& exception);

bool shouldLogLimited(const std::string& key, std::int32_t limit);
void logTraceLimited(const std::string& key, std::int32_t limit, const std::string& message);
void logTracefLimited(const std::string& key, std::int32_t limit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace zarv
