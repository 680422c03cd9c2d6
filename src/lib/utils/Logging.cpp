/*
 * Writes trace lines to the console and to a rotating log file through one named Poco logger.
 * setupLogging builds the channels and installs them; until then the trace helpers find no logger
 * and drop their text. A printf-style call is formatted first, then passed to the logger, whose
 * splitter hands it to the console and to the file, each with its own formatter. Rate limits are
 * kept apart from the logger, in a map by key under its own mutex. logOneLine goes round the
 * logger and writes to both places directly.
 */
#include "utils/Logging.h"

#include "utils/MessageFormat.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>

#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace zarv {

namespace {

const std::string kLoggerName = "TraceLogger";
constexpr int kTracePriority = Poco::Message::PRIO_TRACE;

const char* const kBannerLine = "***********************************************************";
const char* const kBannerTitle = "*** Logger Startup ****************************************";

// Looks the logger up without creating it: before setupLogging there is none.
Poco::Logger* traceLogger()
{
    return Poco::Logger::has(kLoggerName);
}

void writeTrace(Poco::Logger& logger, const char* text)
{
    try {
        logger.log(Poco::Message(kLoggerName, text, Poco::Message::PRIO_TRACE));
    } catch (...) {
        // A failing channel drops the message; logging never throws.
    }
}

// The logger is looked up before formatting, so a call without one costs little. A text that
// cannot be formatted is dropped. The caller keeps ownership of args and must end it.
void logFormatted(const char* format, va_list args)
{
    Poco::Logger* logger = traceLogger();
    if (!logger || !format)
        return;
    if (const auto text = formatMessageV(format, args))
        writeTrace(*logger, text->c_str());
}

struct RateLimit {
    std::int32_t limit = 0;
    // Wider than the limit so that counting past a limit of INT32_MAX cannot overflow.
    std::int64_t count = 0;
};

std::mutex rateLimitMutex;
std::map<std::string, RateLimit> rateLimits;

// The log file's channel throws once a write fails (a full disk), and its
// stream stays failed. Here the line is dropped instead, never thrown at
// the one who logs (a subsystem's stop, a catch block), and the file is
// opened again for the next line: lines are written again once there is
// space.
class ReopeningChannel : public Poco::Channel {
public:
    explicit ReopeningChannel(Poco::AutoPtr<Poco::Channel> file) : file_(std::move(file)) {}

    void open() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_->open();
    }

    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_->close();
    }

    void log(const Poco::Message& message) override
    {
        // Held over the write and the close after it, so that no other thread's line comes between
        // a failed write and the close.
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            file_->log(message);
        } catch (...) {
            // Closing discards the failed stream; the file channel opens the file again by itself
            // on its next log call. The close can throw as well, hence the inner try.
            try {
                file_->close();
            } catch (...) {
            }
        }
    }

    void setProperty(const std::string& name, const std::string& value) override { file_->setProperty(name, value); }
    std::string getProperty(const std::string& name) const override { return file_->getProperty(name); }

private:
    std::mutex mutex_;
    Poco::AutoPtr<Poco::Channel> file_;
};

Poco::AutoPtr<Poco::Channel> makeFileChannel(const std::string& programLogName, const std::string& path)
{
    Poco::AutoPtr<Poco::PatternFormatter> formatter(makeLogFormatter(programLogName));
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
    file->setProperty(Poco::FileChannel::PROP_PATH, path);
    file->setProperty(Poco::FileChannel::PROP_ROTATION, "10 M");
    // Each purge rule replaces the one before: at most 10 archives are kept.
    file->setProperty(Poco::FileChannel::PROP_PURGEAGE, "1 months");
    file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "10");
    file->setProperty(Poco::FileChannel::PROP_TIMES, "local");
    Poco::AutoPtr<Poco::Channel> reopening(new ReopeningChannel(file));
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, reopening));
    // Opens the file now, since ReopeningChannel::open lets a failure through to setupLogging,
    // which can report it. Left to the first line, the failure would be swallowed by
    // ReopeningChannel::log.
    channel->open();
    return channel;
}

} // namespace

// The caller owns the result and should put it straight into an AutoPtr. The name becomes part of
// the pattern, so a '%' in it would be read as a format specifier.
Poco::PatternFormatter* makeLogFormatter(const std::string& programLogName)
{
    auto* formatter = new Poco::PatternFormatter("%y-%m-%d %H:%M:%S.%i %I " + programLogName + " - %t");
    formatter->setProperty(Poco::PatternFormatter::PROP_TIMES, "local");
    return formatter;
}

// The folder must end with its separator: "logs/" and "agent" give "logs/vaultring_agent.log",
// while "logs" would give "logsvaultring_agent.log".
std::string logFilePath(const std::string& programLogName, const std::string& logFolder)
{
    return logFolder + "vaultring_" + programLogName + ".log";
}

void logOneLine(const std::string& programLogName, const std::string& logFolder, const std::string& message)
{
    std::string line;
    try {
        Poco::AutoPtr<Poco::PatternFormatter> formatter(makeLogFormatter(programLogName));
        formatter->format(Poco::Message(kLoggerName, message, Poco::Message::PRIO_TRACE), line);
    } catch (const std::exception&) {
        line = message;
    }
    // The formatter adds no line end; in the normal path the channels do that.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (logFolder.empty())
        return;
    // O_APPEND: the other process's writes and this line never overwrite each other.
    const int fd = ::open(logFilePath(programLogName, logFolder).c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // Best effort: if the file cannot be opened or written, the console copy is all there is. The
    // line goes out in one write call, so that it is appended as a whole.
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

void setupLogging(const std::string& programLogName, const std::string& logFolder)
{
    const std::string path = logFilePath(programLogName, logFolder);
    // Kept until the logger is installed, because a logTrace before that would find no logger and
    // lose the message.
    std::string fileFailure;
    try {
        Poco::AutoPtr<Poco::PatternFormatter> consoleFormatter(makeLogFormatter(programLogName));
        Poco::AutoPtr<Poco::ConsoleChannel> console(new Poco::ConsoleChannel);
        Poco::AutoPtr<Poco::FormattingChannel> consoleChannel(
            new Poco::FormattingChannel(consoleFormatter, console));
        consoleChannel->open();

        Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
        splitter->addChannel(consoleChannel);
        try {
            splitter->addChannel(makeFileChannel(programLogName, path));
        } catch (const Poco::Exception& e) {
            // Keep the console log rather than none at all.
            fileFailure = e.displayText();
        }

        // Logger::create throws if the name is taken, so a repeated setup swaps the channel of the
        // existing logger instead. The logger holds its own reference to the splitter, which
        // therefore outlives this function.
        if (Poco::Logger* existing = traceLogger()) {
            existing->setChannel(splitter);
            existing->setLevel(kTracePriority);
        } else {
            Poco::Logger::create(kLoggerName, splitter, kTracePriority);
        }
    } catch (const std::exception& e) {
        // Goes to stderr because the logger may not exist at this point.
        std::cerr << "Unable to set up logging: " << e.what() << std::endl;
        return;
    }

    logTracef("%s", kBannerLine);
    logTracef("%s", kBannerTitle);
    logTracef("%s", kBannerLine);
    logTrace("Log file path: " + path);
    logTracef("%s", kBannerLine);
    if (!fileFailure.empty())
        logTrace("Unable to open the log file: " + fileFailure);
}

// Takes the text as it is: a '%' in it has no special meaning, unlike in logTracef.
void logTrace(const std::string& message)
{
    if (Poco::Logger* logger = traceLogger())
        writeTrace(*logger, message.c_str());
}

void logTracef(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logFormatted(format, args);
    va_end(args);
}

void logException(const Poco::Exception& exception)
{
    Poco::Logger* logger = traceLogger();
    if (!logger)
        return;
    // displayText is called inside the try, so a failure to build the text drops the line just as
    // a failing channel does.
    try {
        logger->log(Poco::Message(kLoggerName, exception.displayText(), Poco::Message::PRIO_ERROR));
    } catch (...) {
    }
}

// Counts calls per key, whether or not a logger exists yet. With limit 3, calls 1 to 3 answer
// true, call 4 raises the count to 4 and answers false, and later calls stop at the first test, so
// the count stays at limit + 1. The first call for a key passes whatever the limit is.
bool shouldLogLimited(const std::string& key, std::int32_t limit)
{
    std::lock_guard<std::mutex> lock(rateLimitMutex);
    // The limit is stored with the key's first call; a different limit passed later has no effect.
    // Entries are never removed, so keys should come from a small, fixed set.
    const auto [entry, inserted] = rateLimits.try_emplace(key, RateLimit{limit, 1});
    if (inserted)
        return true;
    RateLimit& state = entry->second;
    if (state.count > state.limit)
        return false;
    ++state.count;
    return state.count <= state.limit;
}

void logTraceLimited(const std::string& key, std::int32_t limit, const std::string& message)
{
    if (shouldLogLimited(key, limit))
        logTrace(message);
}

void logTracefLimited(const std::string& key, std::int32_t limit, const char* format, ...)
{
    // Tested before formatting, so a suppressed message costs only the map lookup.
    if (!shouldLogLimited(key, limit))
        return;
    va_list args;
    va_start(args, format);
    logFormatted(format, args);
    va_end(args);
}

} // namespace zarv
