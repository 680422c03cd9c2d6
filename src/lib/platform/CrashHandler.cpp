/*
 * Writes a text report when a fatal signal hits the process, then lets that signal end it. install
 * prepares what the handler will need: the report's path, a loaded unwinder and a separate stack,
 * with the signals hooked last. onFatalSignal finds the installed object through a global pointer,
 * has it write the report and then notify the callback, and raises the signal again. Code on that
 * path works with fixed buffers and system calls, because a crash can leave the heap or a lock in
 * an unusable state.
 */
#include "platform/CrashHandler.h"

#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarv::platform {

namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kBacktraceFrames = 64;
const char* const kDumpHeader = "ZARV-CRASH-DUMP 1\n";

// Null until install stores the handler. It is atomic because a signal can arrive on any thread at
// any moment.
std::atomic<const CrashHandler*> currentHandler{nullptr};
// The thread id of the first thread that reached the handler; 0 before.
std::atomic<long> crashingThread{0};

const char* signalName(int signalNumber) {
    switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

long currentThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

void restoreDefault(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
}

void onFatalSignal(int signalNumber, siginfo_t* info, void*) {
    const long self = currentThreadId();
    long expected = 0;
    // On failure the exchange puts the stored id into expected. That tells another thread, which
    // waits below, from a second signal on the reporting thread, which skips the report and goes
    // on to the default action.
    if (!crashingThread.compare_exchange_strong(expected, self)) {
        // Another thread is writing its report; the process ends with it.
        if (expected != self) {
            // pause returns after any handled signal, hence the loop.
            for (;;)
                ::pause();
        }
    } else if (const CrashHandler* handler = currentHandler.load()) {
        const bool written = handler->writeDump(signalNumber, info);
        handler->notify(info, written);
    }
    // The default action ends the process by this signal once the handler
    // returns (the signal stays blocked until then); a hardware fault would
    // also recur on return.
    restoreDefault(signalNumber);
    ::raise(signalNumber);
}

void installAlternateStack() {
    stack_t current {};
    // An alternate stack belongs to one thread. If the calling thread already has one, it is kept.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    // The handler needs room for the report text, the frame array and copyAll's 4096-byte buffer,
    // so the size is at least 64 KiB.
    const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
    stack_t stack {};
    stack.ss_sp = new char[size]; // kept for the process's life
    stack.ss_size = size;
    ::sigaltstack(&stack, nullptr);
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_ONSTACK moves the handler to the alternate stack, without which a stack overflow would
    // leave it no room to run.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Each of these signals is blocked while any one of them is handled, so an abort cannot
    // interrupt a report on the same thread.
    for (int signalNumber : kHandledSignals)
        sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : kHandledSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

} // namespace

// The strings are built now because building them allocates. dumpPath_ reads dumpId_, so dumpId_
// must be declared before it in the class.
CrashHandler::CrashHandler(const std::string& dumpFolder, MinidumpCallback callback, void* context)
    : dumpFolder_(dumpFolder),
      dumpId_(Poco::UUIDGenerator::defaultGenerator().createRandom().toString()),
      dumpPath_(dumpFolder + "/" + dumpId_ + ".dmp"),
      callback_(callback),
      context_(context) {}

CrashHandler* CrashHandler::install(const std::string& dumpFolder, MinidumpCallback callback, void* context) {
    auto* handler = new CrashHandler(dumpFolder, callback, context); // never released
    // The first backtrace loads the unwinder, which must not happen in the handler.
    void* frame = nullptr;
    ::backtrace(&frame, 1);
    installAlternateStack();
    // Stored before the signals are hooked, so that a crash right after hooking already finds the
    // handler.
    currentHandler.store(handler);
    installSignalHandlers();
    return handler;
}

bool CrashHandler::writeDump(int signalNumber, const void* signalInfo) const {
    using namespace signalsafe;
    const int fd = createFile(dumpPath_.c_str());
    if (fd < 0)
        return false;
    const auto* info = static_cast<const siginfo_t*>(signalInfo);
    FixedText lines;
    lines.append(kDumpHeader);
    lines.append("signal: ").append(signalName(signalNumber)).append(" (").appendDecimal(signalNumber).append(")\n");
    lines.append("code: ").appendDecimal(info ? info->si_code : 0).append("\n");
    // A signal sent by a process (code 0 or less) has a sender instead of an address.
    const bool sent = !info || info->si_code <= 0;
    lines.append("address: 0x").appendHex(sent ? 0 : reinterpret_cast<unsigned long long>(info->si_addr)).append("\n");
    // For example, abort sends the signal from within the process with a negative code, so the
    // address is written as zeros and the sender is the process's own id.
    if (info && sent)
        lines.append("sender: ").appendDecimal(info->si_pid).append("\n");
    lines.append("thread: ").appendDecimal(currentThreadId()).append("\n");
    lines.append("backtrace:\n");
    // These lines are written before the stack is walked, so they are already in the file if the
    // walk itself fails.
    bool ok = writeAll(fd, lines);

    void* frames[kBacktraceFrames];
    // At most 64 frames are taken. They go straight to the file, since backtrace_symbols would
    // allocate its result.
    const int count = ::backtrace(frames, kBacktraceFrames);
    ::backtrace_symbols_fd(frames, count, fd);

    // The write stands before "&& ok" so that it is attempted even after an earlier failure.
    ok = writeAll(fd, "maps:\n") && ok;
    // The mappings allow the backtrace's addresses to be matched to modules once the process is
    // gone. If they cannot be opened, the section stays empty and the result is unaffected.
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        ok = copyAll(maps, fd) && ok;
        ::close(maps);
    }
    // close comes first so that the descriptor is released whatever ok says; an error from it also
    // counts as failure.
    return ::close(fd) == 0 && ok;
}

bool CrashHandler::notify(void* signalInfo, bool succeeded) const {
    if (!callback_)
        return false;
    return callback_(dumpFolder_.c_str(), dumpId_.c_str(), context_, signalInfo, nullptr, succeeded);
}

namespace signalsafe {

FixedText& FixedText::append(const char* text) {
    return append(text, std::strlen(text));
}

// Text that does not fit is cut to the room left and ok_ turns false, which lasts until clear.
FixedText& FixedText::append(const char* text, std::size_t length) {
    const std::size_t room = kCapacity - size_;
    if (length > room) {
        length = room;
        ok_ = false;
    }
    std::memcpy(text_ + size_, text, length);
    size_ += length;
    // A full text puts the terminator at index kCapacity, so text_ needs one byte more than
    // kCapacity.
    text_[size_] = '\0';
    return *this;
}

FixedText& FixedText::appendDecimal(long long value) {
    char digits[24];
    std::size_t at = sizeof digits;
    const bool negative = value < 0;
    // Negating as unsigned also works for the lowest value, which has no positive counterpart in
    // long long.
    unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    // Digits are filled in from the end: 305 stores 5, then 0, then 3. The body runs once even for
    // zero, which gives "0".
    do {
        digits[--at] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative)
        digits[--at] = '-';
    return append(digits + at, sizeof digits - at);
}

FixedText& FixedText::appendHex(unsigned long long value) {
    // The width is fixed at 16 digits with leading zeros, so 31 gives "000000000000001f".
    char digits[16];
    for (int i = 15; i >= 0; --i) {
        digits[i] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    }
    return append(digits, sizeof digits);
}

void FixedText::clear() {
    size_ = 0;
    ok_ = true;
    text_[0] = '\0';
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take only part: if 60 of 100 bytes went out, the next round sends the other
        // 40.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeAll(int fd, const char* text) {
    return writeAll(fd, text, std::strlen(text));
}

bool writeAll(int fd, const FixedText& text) {
    return writeAll(fd, text.c_str(), text.size());
}

bool copyAll(int from, int to) {
    // Read until the end and not by file size, because files under /proc report a size of zero.
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(to, buffer, static_cast<std::size_t>(got)))
            return false;
    }
}

int createFile(const char* path) {
    // Mode 0600 keeps the file to its owner; an existing file is emptied first.
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

namespace {

// The record of getdents64, which the C library does not declare.
struct DirectoryEntry {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    // The name runs on past this one declared character to its terminator, within the record's
    // length.
    char name[1];
};

bool endsWith(const char* name, const char* suffix) {
    const std::size_t nameLength = std::strlen(name);
    const std::size_t suffixLength = std::strlen(suffix);
    // The name must be longer than the suffix: "a.dmp" matches ".dmp", but a file named just
    // ".dmp" does not.
    return nameLength > suffixLength && std::strcmp(name + nameLength - suffixLength, suffix) == 0;
}

} // namespace

// Reads the directory by system call, because opendir would allocate. Subfolders are not searched,
// and name is untouched when nothing matches.
bool findNewestFile(const char* folder, const char* suffix, FixedText& name) {
    const int directory = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return false;
    bool found = false;
    long long newest = 0;
    // Records are read in place and begin with 8-byte fields, hence the alignment.
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            // Advanced before the checks, so that each continue moves on to the next record.
            at += entry->length;
            if (!endsWith(entry->name, suffix))
                continue;
            struct stat status {};
            if (::fstatat(directory, entry->name, &status, 0) != 0 || S_ISDIR(status.st_mode))
                continue;
            // Times are compared in whole seconds, and on a tie the file met first stays.
            if (!found || status.st_mtim.tv_sec > newest) {
                found = true;
                newest = status.st_mtim.tv_sec;
                name.clear();
                name.append(entry->name);
            }
        }
    }
    ::close(directory);
    return found;
}

} // namespace signalsafe

} // namespace zarv::platform
