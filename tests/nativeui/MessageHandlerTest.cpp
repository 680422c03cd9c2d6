// The program's message handler writes the framework's messages into the
// trace log; a fatal one aborts (run in a child process).
#include "QtTestEnvironment.h"
#include "crashreport/ForkedChild.h"
#include "nativeui/MessageHandler.h"
#include "utils/Logging.h"

#include <QDebug>
#include <QDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened gives "", which loggedTexts turns into an empty list.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The texts after the log's " - " of every line that is not the banner.
std::vector<std::string> loggedTexts(const std::string& log) {
    std::vector<std::string> texts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.find("***") != std::string::npos ||
            line.find("Log file path:") != std::string::npos)
            continue;
        // Cuts after the first " - " of the line, three characters long, so a later " - " inside
        // the message stays part of the text.
        texts.push_back(line.substr(dash + 3));
    }
    return texts;
}

// The handler is installed in the child only, because qFatal ends the process there before return
// 0 is reached. The parent judges by the signal and by the log file left behind.
TEST(MessageHandlerTest, EachTypeAsTheTableSaysAndFatalAborts) {
    zarv::test::QtTestEnvironment env;
    const std::string folder = env.root() + "/logs";
    QDir().mkpath(QString::fromStdString(folder));
    const zarv::test::ChildEnd end = zarv::test::runInChild(env.root() + "/child.out", [&] {
        zarv::setupLogging("ui", folder);
        qInstallMessageHandler(zarv::nativeui::traceLogMessageHandler);
        qDebug().noquote() << "a debug line";
        qWarning().noquote() << "a warning";
        qCritical().noquote() << "a critical";
        qInfo().noquote() << "an info line";
        // The percent signs must reach the log unchanged; they would be taken as conversions if
        // the message were used as a printf format.
        qDebug().noquote() << "100%s%n done";
        qFatal("%s", "the end");
        return 0;
    });
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, SIGABRT);
    // The info line is absent from the expected texts because the handler does not log that type;
    // debug lines carry no prefix.
    EXPECT_EQ(loggedTexts(fileText(zarv::logFilePath("ui", folder))),
              (std::vector<std::string>{"a debug line", "qWarning: a warning", "qCritical: a critical",
                                        "100%s%n done", "qFatal: the end"}));
}

} // namespace
