// The agent's programs load no Qt library: the agent runs on a machine without
// the desktop program.
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

TEST(AgentWithoutQtTest, AgentProgramsLoadNoQtLibrary) {
    const QStringList programs = QString(ZARV_AGENT_PROGRAMS).split(',');
    ASSERT_EQ(programs.size(), 3);
    for (const QString& program : programs) {
        SCOPED_TRACE(program.toStdString());
        QProcess ldd;
        ldd.start("ldd", {program});
        ASSERT_TRUE(ldd.waitForFinished(60000));
        ASSERT_EQ(ldd.exitCode(), 0);
        const QString dependencies = QString::fromLocal8Bit(ldd.readAllStandardOutput());
        EXPECT_TRUE(dependencies.contains("libc.so")) << dependencies.toStdString();
        EXPECT_FALSE(dependencies.contains("libQt", Qt::CaseInsensitive)) << dependencies.toStdString();
        EXPECT_FALSE(dependencies.contains("phonon", Qt::CaseInsensitive)) << dependencies.toStdString();
    }
}

} // namespace
