/*
 * Serves an appcast feed from a local HTTP or HTTPS server whose answer tests can change while it
 * runs. The setters edit the one reply_ and publish it again under kFeedPath. After misbehave(),
 * origin() points to a second server instead, so ask for it afterwards.
 */
#include "AppcastFeedDouble.h"

#include <Poco/TemporaryFile.h>

#include <cstdio>

namespace zarv::test {

namespace {

// Escapes in one pass, so the ampersand of an entity just written is not escaped again.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

AppcastFeedDouble::AppcastFeedDouble(Mode mode) {
    caFile_ = Poco::TemporaryFile::tempName() + ".pem";
    sharedTestAuthority().writeCaPem(caFile_);
    Poco::Net::Context::Ptr tls;
    // In Http mode the context stays null.
    if (mode != Mode::Http)
        tls = testServerContext(mode == Mode::Https ? TestCertificate::Trusted : TestCertificate::Untrusted,
                                otherAuthority_);
    server_ = std::make_unique<RecordingHttpServer>(tls);
    reply_.contentType = "application/rss+xml";
    // Paths without a reply of their own get a 404.
    server_->setDefaultReply(ScriptedReply::withBody(404, "text/plain", ""));
    setReleases({});
}

// Both servers go before the certificate file is removed.
AppcastFeedDouble::~AppcastFeedDouble() {
    misbehaving_.reset();
    server_.reset();
    std::remove(caFile_.c_str());
}

// An empty list still gives a complete channel, only without items.
std::string AppcastFeedDouble::feedText(const std::vector<AppcastRelease>& releases) {
    std::string feed = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<rss version=\"2.0\" xmlns:tessary=\"https://harlix.invalid/xml/appcast\">\n"
                       "<channel>\n<title>Harlix Tessary</title>\n";
    for (const AppcastRelease& release : releases) {
        feed += "<item>\n<title>" + escaped(release.title) + "</title>\n<description>" + escaped(release.notes) +
                "</description>\n<link>" + escaped(release.link) + "</link>\n<tessary:version>" +
                escaped(release.version) + "</tessary:version>\n</item>\n";
    }
    return feed + "</channel>\n</rss>\n";
}

std::string AppcastFeedDouble::origin() const {
    return misbehaving_ ? "https://127.0.0.1:" + std::to_string(misbehaving_->port()) : server_->origin();
}

void AppcastFeedDouble::misbehave(Misbehaviour misbehaviour, std::chrono::milliseconds interval) {
    misbehaving_ = std::make_unique<MisbehavingTlsServer>(misbehaviour, interval);
}

void AppcastFeedDouble::setReleases(const std::vector<AppcastRelease>& releases) { setFeedText(feedText(releases)); }

// Sends the body as it stands, so it may be malformed XML. It also sets the status back to 200
// after a setStatus().
void AppcastFeedDouble::setFeedText(const std::string& body) {
    reply_.status = 200;
    reply_.body = body;
    server_->setReply(kFeedPath, reply_);
}

// Replaces the feed's body too, until the next setFeedText() or setReleases().
void AppcastFeedDouble::setStatus(int status) {
    reply_.status = status;
    reply_.body = "error";
    server_->setReply(kFeedPath, reply_);
}

} // namespace zarv::test
