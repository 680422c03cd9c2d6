/*
 * Crashes a forked child in five ways and checks from the parent that it died by the expected
 * signal and left one dump, one info and one log file under a common name. The cause functions run
 * in the child after the handler is installed there, so the test process survives. Each Fault row
 * pairs a cause with the signal expected from it, and the folders and the child's output lie under
 * the root of an XdgEnvironment.
 */
#include "FileText.h"
#include "ForkedChild.h"
#include "XdgEnvironment.h"

#include "utils/CrashReporting.h"

#include <Poco/File.h>
#include <Poco/SignalHandler.h>
#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <stdexcept>
#include <thread>

namespace zarv::test {
namespace {

void writeThroughAnInvalidPointer() {
    // Address 16 lies in the first page, which is normally left unmapped. Reading it from a
    // volatile keeps the compiler from reasoning about the constant.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

void writeThroughAnInvalidPointerOnAFrameworkThread() {
    Poco::Thread thread;
    thread.startFunc([] { writeThroughAnInvalidPointer(); });
    thread.join();
}

void throwFromASecondThread() {
    // An exception that leaves a thread's function calls std::terminate, which aborts, hence
    // SIGABRT for this case.
    std::thread([] { throw std::runtime_error("escapes the thread"); }).join();
}

void divideByZero() {
    volatile int dividend = 7; // with a constant dividend the compiler may replace the division
    volatile int zero = 0;
    // The volatile result keeps the division from being dropped as unused.
    volatile int result = dividend / zero;
    (void)result;
}

// A sent signal has no faulting instruction to repeat once a handler returns, so the child would
// run on to its normal return if the handling did not end it.
void sendSegvFromOutside() {
    ::kill(::getpid(), SIGSEGV);
}

struct Fault {
    const char* name;
    void (*cause)();
    int signal;
    const char* signalName;
};

// The test framework finds this overload by argument type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name;
}

class RealFault : public ::testing::TestWithParam<Fault> {};

TEST_P(RealFault, EndsTheProcessByItsSignalAndLeavesOneReportSet) {
    const Fault& fault = GetParam();
    XdgEnvironment env;
    const std::string dumps = env.root() + "/crash";
    const std::string logs = env.root() + "/logs/";
    Poco::File(logs).createDirectories();
    // The temporary stream closes at the end of the statement, so the log is on disk before the
    // child starts.
    std::ofstream(logs + "vaultring_backup.log") << "last words\n";

    const ChildEnd end = runInChild(env.root() + "/output.txt", [&] {
        // The framework's own fault handler, as in the agent, must not stand in the way.
        Poco::SignalHandler::install();
        setCrashProperty("logfilepath", logs);
        installCrashHandler(dumps, writeCrashInfo);
        // The return below is reached only when the fault failed to end the process.
        fault.cause();
        return 0;
    });
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(fault.signal, end.signal);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dumps))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(3u, names.size());
    // After sorting, .dmp comes before .info and .log, so cutting four characters from the first
    // name leaves the common id. The size check above must come first, as it guards names[0].
    const std::string id = names[0].substr(0, names[0].size() - 4);
    EXPECT_EQ((std::vector<std::string>{id + ".dmp", id + ".info", id + ".log"}), names);

    const std::string dump = readWholeFile(dumps + "/" + id + ".dmp");
    EXPECT_EQ(0u, dump.find("ZARV-CRASH-DUMP 1\n"));
    EXPECT_NE(std::string::npos, dump.find(std::string("signal: ") + fault.signalName + " (")) << dump;
    EXPECT_NE(std::string::npos, dump.find("backtrace:\n"));
    EXPECT_NE(std::string::npos, dump.find("maps:\n"));
    EXPECT_EQ("logfilepath => " + logs + "\n", readWholeFile(dumps + "/" + id + ".info"));
    EXPECT_EQ("last words\n", readWholeFile(dumps + "/" + id + ".log"));
    EXPECT_NE(std::string::npos, readWholeFile(env.root() + "/output.txt").find("Dump path: " + dumps + "/" + id + ".dmp !!!!!"));
}

INSTANTIATE_TEST_SUITE_P(Faults, RealFault,
                         ::testing::Values(Fault{"InvalidWrite", writeThroughAnInvalidPointer, SIGSEGV, "SIGSEGV"},
                                           Fault{"InvalidWriteOnAFrameworkThread",
                                                 writeThroughAnInvalidPointerOnAFrameworkThread, SIGSEGV, "SIGSEGV"},
                                           Fault{"EscapedException", throwFromASecondThread, SIGABRT, "SIGABRT"},
                                           Fault{"DivisionByZero", divideByZero, SIGFPE, "SIGFPE"},
                                           Fault{"SegvFromOutside", sendSegvFromOutside, SIGSEGV, "SIGSEGV"}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

} // namespace
} // namespace zarv::test
