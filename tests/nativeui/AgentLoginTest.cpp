// The stand-in package page in the program's browser window logs in through a
// running agent's UI API and reads the status with the session token it got.
#include "AgentWithDoubles.h"
#include "BrowserWindowFixture.h"

#include <QFile>
#include <QTemporaryDir>

namespace zarv::test {
namespace {

class AgentLoginTest : public BrowserWindowFixture {};

TEST_F(AgentLoginTest, PackagePageLogsInAndReadsTheStatusWithItsToken) {
    AgentWithDoubles agent;
    ASSERT_NO_FATAL_FAILURE(agent.start(env.root() + "/agent-output.txt"));
    const UiApiClient& client = *agent.client;

    const DoublePool pool = agent.service->addPool("Home", "community");
    NewUser user;
    user.email = "page-user@example.org";
    ASSERT_FALSE(createUser(client, pool.id.toString(), "community", user).empty());

    open();
    run(QStringLiteral("window.loginDone = null; standIn.login('%1', '%2', '%3', function (status, token) {"
                       " window.loginDone = {status: status, token: token}; })")
            .arg(QString::fromStdString(pool.id.toString()), QString::fromStdString(user.email),
                 QString::fromStdString(user.password)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !run("window.loginDone").isNull(); }, 30000));
    EXPECT_EQ(run("standIn.results.loginStatus").toInt(), 200);
    EXPECT_EQ(run("standIn.results.statusReply").toInt(), 200);
    const QString token = run("window.loginDone.token").toString();
    EXPECT_EQ(token.size(), 40);

    // The agent's replies carry no Access-Control header: the page reads them
    // because the package's origin may reach the loopback, not through CORS.
    const QVariantMap reply = run(QStringLiteral("(function () { var r = new XMLHttpRequest();"
                                                 " r.open('GET', SERVER_ADDRESS + '/vrapi/status', false);"
                                                 " r.setRequestHeader('X-VR-Auth', '%1'); r.send();"
                                                 " return {status: r.status, headers: r.getAllResponseHeaders()}; })()")
                                      .arg(token))
                                  .toMap();
    EXPECT_EQ(reply["status"].toInt(), 200);
    EXPECT_FALSE(reply["headers"].toString().contains("Access-Control", Qt::CaseInsensitive));
    const UiApiReply direct = client.request("GET", "/vrapi/status", {{"X-VR-Auth", token.toStdString()}});
    EXPECT_EQ(direct.status, 200);
    for (const auto& header : direct.headers)
        EXPECT_EQ(header.first.find("Access-Control"), std::string::npos) << header.first;

    // A page of another origin (here a local file) reads nothing of the agent.
    QTemporaryDir folder;
    QFile file(folder.filePath("page.html"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<!DOCTYPE html><html><body>local</body></html>");
    file.close();
    const QString status = run("SERVER_ADDRESS").toString() + "/vrapi/status";
    go(QUrl::fromLocalFile(file.fileName()).toString());
    EXPECT_TRUE(request(status).contains("error"));

    window.reset();
    agent.stop();
}

} // namespace
} // namespace zarv::test
