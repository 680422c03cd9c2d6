#pragma once

#include <cstddef>
#include <string>

// The crash handler: the Linux stand-in for the Windows minidump writer. A
// fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT; uncaught exceptions and pure
// virtual calls end in abort) writes "<dump id>.dmp" into the dump folder and
// then calls the minidump callback. The ".dmp" is a small text of our own:
// a header line, the signal, its code, the fault address, the thread id, the
// backtrace and a copy of /proc/self/maps.
namespace zarv::platform {

// Called inside the crashed process after the dump: folder and id as UTF-8,
// the context given at install, the signal's siginfo_t as exception
// information, no assertion information, and whether the dump was written.
using MinidumpCallback = bool (*)(const char* dumpFolder, const char* dumpId, void* context, void* exceptionInfo,
                                  void* assertionInfo, bool succeeded);

class CrashHandler {
public:
    // Installs the handler for the rest of the process's life, in place of any
    // earlier handler of those signals (the framework's turns faults into
    // abort), on an alternate signal stack for the calling thread (so that its
    // stack overflow is caught too; other threads have no alternate stack).
    // The dump id is a random UUID made now. The first faulting thread writes
    // the dump, later ones wait; then the signal's default action ends the
    // process by that signal. A later install replaces the earlier handler.
    static CrashHandler* install(const std::string& dumpFolder, MinidumpCallback callback, void* context);

    const std::string& dumpFolder() const { return dumpFolder_; }
    const std::string& dumpId() const { return dumpId_; }

    // Writes the dump for the signal; async-signal-safe. True when written.
    bool writeDump(int signalNumber, const void* signalInfo) const;
    // Calls the minidump callback; async-signal-safe as far as the callback is.
    bool notify(void* signalInfo, bool succeeded) const;

    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

private:
    CrashHandler(const std::string& dumpFolder, MinidumpCallback callback, void* context);

    std::string dumpFolder_;
    std::string dumpId_;
    std::string dumpPath_;
    MinidumpCallback callback_;
    void* context_;
};

// Helpers for code that runs inside a signal handler: no allocation, no
// locks, only async-signal-safe system calls.
namespace signalsafe {

// A text in a fixed buffer. Appending past the end cuts the text and clears ok().
class FixedText {
public:
    static constexpr std::size_t kCapacity = 4096;

    FixedText& append(const char* text);
    FixedText& append(const char* text, std::size_t length);
    FixedText& appendDecimal(long long value);
    FixedText& appendHex(unsigned long long value);
    void clear();

    const char* c_str() const { return text_; }
    std::size_t size() const { return size_; }
    bool ok() const { return ok_; }

private:
    char text_[kCapacity + 1] = {};
    std::size_t size_ = 0;
    bool ok_ = true;
};

// Writes everything (retrying after interruptions); false on an error.
bool writeAll(int fd, const char* data, std::size_t size);
bool writeAll(int fd, const char* text);
bool writeAll(int fd, const FixedText& text);
// Copies the rest of one open file into another; false on an error.
bool copyAll(int from, int to);
// Creates or truncates the file for writing, readable by the owner only; -1 on failure.
int createFile(const char* path);
// The name of the entry of the folder whose name ends with suffix (and is
// longer than it), that is not a folder and was modified last (whole
// seconds; the first one found wins a tie). False when there is none or the
// folder cannot be read.
bool findNewestFile(const char* folder, const char* suffix, FixedText& name);

} // namespace signalsafe

} // namespace zarv::platform
