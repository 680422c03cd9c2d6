// The update check against the feed double: what is offered, what is refused
// and how failures end.
#include "AppcastFeedDouble.h"
#include "ModalDialogs.h"
#include "QtTestEnvironment.h"
#include "Screenshots.h"
#include "UrlCapture.h"
#include "nativeui/Appcast.h"
#include "nativeui/DesktopProgram.h"
#include "nativeui/FeedDownload.h"
#include "nativeui/ProductWeb.h"
#include "nativeui/UpdateChecker.h"
#include "utils/RegistrySettings.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using zarv::nativeui::UpdateChecker;
using zarv::test::AppcastFeedDouble;
using zarv::test::AppcastRelease;
using zarv::test::Misbehaviour;

// By numeric parts the order is 0.9, then 0.11.12619, then 0.12.3; compared as text, 0.9 would be
// the highest. The notes of kNewer contain a link in markup, which the dialog has to show as plain
// characters.
const AppcastRelease kCurrent{"0.11.12619", "Harlix Tessary 0.11.12619", "What we have.", "https://harlix.invalid/download/0.11.12619"};
const AppcastRelease kNewer{"0.12.3", "Harlix Tessary 0.12.3", "Faster <a href=\"http://elsewhere.invalid/\">restores</a>.",
                            "https://harlix.invalid/download/0.12.3"};
const AppcastRelease kOlder{"0.9", "Harlix Tessary 0.9", "Old.", "https://harlix.invalid/download/0.9"};

// What one check left behind. outcome starts as Failed and stays so if checkFinished never
// arrives.
struct CheckResult {
    UpdateChecker::Outcome outcome = UpdateChecker::Outcome::Failed;
    QString text;
    QString informative;
    QStringList buttons;
    bool plainText = false; // no label of the dialog reads markup
};

class UpdateCheckerTest : public ::testing::Test {
protected:
    zarv::test::QtTestEnvironment env;
    UpdateChecker checker;

    // Runs one check; the dialog it shows is read, optionally screenshot, and
    // closed with the button whose text is `press` (else the default one).
    CheckResult check(const QString& url, const QString& caFile, const QString& press = {},
                      const QString& screenshot = {}) {
        // Address, CA file and init are set again for every check, because tests with loops reuse
        // the same checker with a different feed each time.
        checker.setAppcastUrl(url);
        checker.setCaFile(caFile);
        checker.init();
        CheckResult result;
        // Registered before the check starts, since the modal dialog appears while the test is
        // waiting below and would otherwise stay open.
        zarv::test::onNextModal<QMessageBox>([&](QMessageBox* box) {
            result.text = box->text();
            result.informative = box->informativeText();
            for (QAbstractButton* button : box->buttons())
                result.buttons << button->text();
            result.plainText = true;
            // Labels without text, such as one that holds just an icon, are passed over. Automatic
            // text detection counts as reading markup, so each label with text must be set to
            // PlainText explicitly.
            for (QLabel* label : box->findChildren<QLabel*>())
                if (!label->text().isEmpty() && label->textFormat() != Qt::PlainText)
                    result.plainText = false;
            if (!screenshot.isEmpty())
                EXPECT_TRUE(zarv::test::saveScreenshot(*box, screenshot));
            for (QAbstractButton* button : box->buttons())
                if (!press.isEmpty() && button->text() == press) {
                    button->click();
                    // The click already closes the box, so done must not follow it.
                    return;
                }
            // Reached when press is empty or no button bears its text, as in the failure cases,
            // where no download page is offered.
            box->done(0);
        });
        // The spy is connected before the check starts, so an early signal is not missed. The wait
        // of 30 s is longer than the 20 s bound of the download.
        QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
        checker.checkWithUserInterface();
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 30000));
        // A timed-out wait is recorded as a failure but does not end the function, so the list may
        // still be empty here.
        if (!finished.isEmpty())
            result.outcome = finished.first().first().value<UpdateChecker::Outcome>();
        return result;
    }

    // One GET of the feed path and nothing more: a check must not fetch release pages or ask
    // twice. The size is asserted first because requests[0] is read after it.
    static void expectOnlyTheFeedRequest(const AppcastFeedDouble& feed) {
        const auto requests = feed.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, AppcastFeedDouble::kFeedPath);
    }
};

TEST_F(UpdateCheckerTest, NewerReleaseIsOfferedWithItsHttpsLink) {
    AppcastFeedDouble feed;
    // The newest release stands in the middle, so taking the first or the last item would give the
    // wrong offer.
    feed.setReleases({kOlder, kNewer, kCurrent});
    zarv::test::UrlCapture browser("https");
    const CheckResult result = check(QString::fromStdString(feed.url()), QString::fromStdString(feed.caFile()),
                                     "Open Download Page", "UpdateChecker-newer-release");
    EXPECT_EQ(result.outcome, UpdateChecker::Outcome::Newer);
    EXPECT_TRUE(result.text.contains("0.12.3")) << result.text.toStdString();
    // The link in the notes comes through character by character, tags included, and the release's
    // own address is added below it.
    EXPECT_EQ(result.informative, "Faster <a href=\"http://elsewhere.invalid/\">restores</a>.\n\n"
                                  "Download page: https://harlix.invalid/download/0.12.3");
    EXPECT_TRUE(result.plainText);
    // Pressing the button opens one https address, the link of the release.
    EXPECT_EQ(browser.urls(), (QList<QUrl>{QUrl("https://harlix.invalid/download/0.12.3")}));
    expectOnlyTheFeedRequest(feed);
}

// The feed's highest version is compared with the program's own. For 0.9 the second part decides,
// 9 against 11, so it is older, although a comparison as text would call it newer. A fresh feed
// per round keeps the count of requests at one.
TEST_F(UpdateCheckerTest, SameOrOlderVersionIsUpToDate) {
    for (const auto& releases : {std::vector<AppcastRelease>{kCurrent}, std::vector<AppcastRelease>{kOlder}}) {
        AppcastFeedDouble feed;
        feed.setReleases(releases);
        const CheckResult result = check(QString::fromStdString(feed.url()), QString::fromStdString(feed.caFile()));
        EXPECT_EQ(result.outcome, UpdateChecker::Outcome::UpToDate);
        EXPECT_TRUE(result.text.contains("up to date")) << result.text.toStdString();
        expectOnlyTheFeedRequest(feed);
    }
}

// Tries a plain http feed, an empty address, another scheme and an https address without a host.
// All are refused before anything is sent, which the empty request lists of both feeds show. The
// secure feed only lends its CA file.
TEST_F(UpdateCheckerTest, OnlyHttpsFeedsAreRequested) {
    AppcastFeedDouble plain(AppcastFeedDouble::Mode::Http);
    plain.setReleases({kNewer});
    AppcastFeedDouble secure;
    secure.setReleases({kNewer});
    for (const QString& url : {QString::fromStdString(plain.url()), QString(), QString("ftp://127.0.0.1/feed"),
                               QString("https:///no-host")}) {
        SCOPED_TRACE(url.toStdString());
        const CheckResult result = check(url, QString::fromStdString(secure.caFile()));
        EXPECT_EQ(result.outcome, UpdateChecker::Outcome::Refused);
        EXPECT_TRUE(result.text.contains("not an https URL")) << result.text.toStdString();
        EXPECT_FALSE(result.buttons.contains("Open Download Page"));
    }
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(secure.requests().empty());
}

TEST_F(UpdateCheckerTest, FailuresEndInADialogWithNothingOffered) {
    // Nothing may prompt for the untrusted certificate.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    // Standard input now reads from /dev/null, so a prompt would meet end of file at once and not
    // hang the test.
    struct Case {
        const char* name;
        AppcastFeedDouble::Mode mode;
        std::function<void(AppcastFeedDouble&)> setUp;
    };
    // The releases in the first and last case are newer than the program's version, so they would
    // be offered if certificate and link were acceptable. A release with an http link fails the
    // whole check; it is not offered without its link.
    const Case cases[] = {
        {"untrusted certificate", AppcastFeedDouble::Mode::UntrustedHttps, [](auto& feed) { feed.setReleases({kNewer}); }},
        {"HTTP error", AppcastFeedDouble::Mode::Https, [](auto& feed) { feed.setStatus(500); }},
        {"not XML", AppcastFeedDouble::Mode::Https, [](auto& feed) { feed.setFeedText("<rss><channel><item>"); }},
        {"no version", AppcastFeedDouble::Mode::Https, [](auto& feed) { feed.setReleases({{"", "t", "n", "https://x.invalid/"}}); }},
        {"http download link", AppcastFeedDouble::Mode::Https,
         [](auto& feed) { feed.setReleases({{"1.0", "t", "n", "http://harlix.invalid/download"}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppcastFeedDouble feed(c.mode);
        c.setUp(feed);
        zarv::test::UrlCapture browser("https");
        // Asks for the download button although it should not exist: if the dialog did have it,
        // the click would open a page and browser would record it.
        const CheckResult result = check(QString::fromStdString(feed.url()), QString::fromStdString(feed.caFile()),
                                         "Open Download Page");
        EXPECT_EQ(result.outcome, UpdateChecker::Outcome::Failed);
        EXPECT_TRUE(result.text.startsWith("The update check failed: ")) << result.text.toStdString();
        EXPECT_FALSE(result.buttons.contains("Open Download Page"));
        EXPECT_TRUE(browser.urls().isEmpty());
        // With an untrusted certificate the connection ends in the handshake, before a request is
        // sent, so there is none to expect.
        if (c.mode != AppcastFeedDouble::Mode::UntrustedHttps)
            expectOnlyTheFeedRequest(feed);
    }
}

// cause is the beginning of the expected error text. The time-out messages go on after it, so only
// the start is compared.
struct MisbehaviourCase {
    const char* name;
    Misbehaviour misbehaviour;
    const char* cause;
};

TEST_F(UpdateCheckerTest, TheFeedDownloadEndsWithinItsBoundWhateverTheServerDoes) {
    // The bound scaled down from 20 s; the servers send a byte far more often
    // than any per-operation time-out, so without the bound the download would
    // go on for minutes: the slack is a loaded machine's.
    constexpr std::chrono::milliseconds kBound{2000};
    // Together with the bound this allows 2000 + 5000 = 7000 ms for each download.
    constexpr qint64 kSlackMs = 5000;
    const MisbehaviourCase cases[] = {
        {"silent", Misbehaviour::Silent, "timed out after "},
        {"slow handshake", Misbehaviour::SlowHandshake, "timed out after "},
        {"trickling reply", Misbehaviour::TrickleReply, "timed out after "},
        {"closed mid-reply", Misbehaviour::CloseMidReply, "the reply ended after 10 of 1000 bytes"},
    };
    for (const MisbehaviourCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppcastFeedDouble feed;
        feed.misbehave(c.misbehaviour, std::chrono::milliseconds(200));
        zarv::platform::SocketInterrupter interrupter;
        QElapsedTimer timer;
        timer.start();
        // The download function is called directly, without checker or dialog, because it takes
        // the bound as an argument. The test never triggers the interrupter, so the three time-out
        // cases end through the bound alone.
        const zarv::nativeui::FeedDownload download = zarv::nativeui::downloadFeed(
            QString::fromStdString(feed.url()), QString::fromStdString(feed.caFile()), interrupter, kBound);
        EXPECT_LT(timer.elapsed(), kBound.count() + kSlackMs);
        EXPECT_FALSE(download.ok);
        EXPECT_TRUE(download.error.startsWith(c.cause)) << download.error.toStdString();
    }
    // The value used by the program is checked as a constant; waiting for it would cost 20 s per
    // case.
    EXPECT_EQ(zarv::nativeui::kFeedDownloadBound, std::chrono::seconds(20));
}

TEST_F(UpdateCheckerTest, AnAbandonedCheckEndsAtOnceAndShowsNothing) {
    AppcastFeedDouble feed;
    feed.misbehave(Misbehaviour::Silent);
    // A checker of its own, held by pointer, so that the test can destroy it in the middle of a
    // check.
    auto abandoned = std::make_unique<UpdateChecker>();
    abandoned->setAppcastUrl(QString::fromStdString(feed.url()));
    abandoned->setCaFile(QString::fromStdString(feed.caFile()));
    abandoned->init();
    QSignalSpy finished(abandoned.get(), &UpdateChecker::checkFinished);
    abandoned->checkWithUserInterface();
    // Gives the check time to get under way, so that the destructor meets a download that is
    // waiting for the silent server.
    QTest::qWait(2000);
    QElapsedTimer timer;
    timer.start();
    // The destructor has to break off the pending download itself. Waiting for the bound would
    // take about 18 s and miss the limit of 10 s below.
    abandoned.reset();
    // The silent feed would hold the check for 18 s more.
    EXPECT_LT(timer.elapsed(), 10000);
    // Runs the event loop once more, so that a signal or dialog still queued by the check would
    // come out before the count is read.
    QTest::qWait(100);
    EXPECT_EQ(finished.count(), 0);
}

// Covers three states of the setting: absent gives the built-in address, empty is taken literally
// and refused without falling back to the built-in one, and a bare origin is requested as it
// stands.
TEST_F(UpdateCheckerTest, TheProgramReadsAppCastUrlAsGiven) {
    EXPECT_EQ(zarv::nativeui::configuredAppcastUrl(), zarv::nativeui::builtInAppcastUrl());

    AppcastFeedDouble feed;
    feed.setReleases({kNewer});
    ASSERT_TRUE(zarv::setUserRegistryString("appCastURL", ""));
    const CheckResult empty = check(zarv::nativeui::configuredAppcastUrl(), QString::fromStdString(feed.caFile()));
    EXPECT_EQ(empty.outcome, UpdateChecker::Outcome::Refused);
    EXPECT_TRUE(feed.requests().empty());

    // An address without a path asks for "/".
    ASSERT_TRUE(zarv::setUserRegistryString("appCastURL", feed.origin()));
    // The outcome is not looked at, since only the requested path matters here.
    check(zarv::nativeui::configuredAppcastUrl(), QString::fromStdString(feed.caFile()));
    const auto requests = feed.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/");
}

TEST(AppcastTest, VersionsCompareByNumericParts) {
    using zarv::nativeui::compareVersions;
    // The first differing part decides: 12 against 11 gives 1, whatever follows.
    EXPECT_EQ(compareVersions("0.12", "0.11.12619"), 1);
    EXPECT_EQ(compareVersions("0.11.12619", "0.11.12619"), 0);
    // Compared as numbers, 9999 is below 12619; compared as text it would be above.
    EXPECT_EQ(compareVersions("0.11.9999", "0.11.12619"), -1);
    // A missing part counts as zero, so "1" equals "1.0".
    EXPECT_EQ(compareVersions("1.0", "1"), 0);
    EXPECT_EQ(compareVersions("10.0", "9.99"), 1);
    // Anything but digits separated by single dots has no result at all, which is different from
    // comparing as equal or older.
    for (const char* bad : {"", "1..2", "1.a", "-1", "v1.0", "1.0 beta"})
        EXPECT_FALSE(compareVersions(bad, "1").has_value()) << bad;
}

TEST(AppcastTest, NewestItemIsTheHighestVersionWhereverItStands) {
    zarv::nativeui::AppcastItem newest;
    QString error;
    const std::string feed = AppcastFeedDouble::feedText({kOlder, kNewer, kCurrent});
    ASSERT_TRUE(zarv::nativeui::readNewestAppcastItem(QByteArray::fromStdString(feed), newest, error)) << error.toStdString();
    EXPECT_EQ(newest.version, "0.12.3");
    EXPECT_EQ(newest.title, "Harlix Tessary 0.12.3");
    EXPECT_EQ(newest.link, "https://harlix.invalid/download/0.12.3");
    // The version may also be an attribute of the enclosure.
    const QByteArray enclosure = "<rss version=\"2.0\"><channel><item><title>t</title>"
                                 "<enclosure url=\"https://x.invalid/a\" version=\"2.1\" length=\"1\"/></item></channel></rss>";
    // This item has no version element, so 2.1 can only have come from the enclosure.
    ASSERT_TRUE(zarv::nativeui::readNewestAppcastItem(enclosure, newest, error));
    EXPECT_EQ(newest.version, "2.1");
    // A document of another kind and a feed without items both count as failures, not as a feed
    // with nothing new.
    EXPECT_FALSE(zarv::nativeui::readNewestAppcastItem("<html></html>", newest, error));
    EXPECT_FALSE(zarv::nativeui::readNewestAppcastItem("<rss><channel></channel></rss>", newest, error));
}

} // namespace
