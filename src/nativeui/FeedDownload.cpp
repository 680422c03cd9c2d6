#include "nativeui/FeedDownload.h"

#include "utils/TlsClientContext.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/URI.h>

#include <istream>

namespace zarv::nativeui {

namespace {

constexpr int kTimeoutSeconds = 20;
constexpr std::streamsize kMaximumFeedBytes = 4 * 1024 * 1024;

} // namespace

FeedDownload downloadFeed(const QString& url, const QString& caFile) {
    FeedDownload result;
    try {
        ignoreBrokenPipeSignal();
        const Poco::URI uri(url.toStdString());
        Poco::Net::HTTPSClientSession session(uri.getHost(), uri.getPort(),
                                              makeVerifyingClientContext(uri.getHost(), caFile.toStdString()));
        session.setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(uri.getHost(), uri.getPort());
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            result.error = QStringLiteral("the feed server answered %1 %2")
                               .arg(static_cast<int>(response.getStatus()))
                               .arg(QString::fromStdString(response.getReason()));
            return result;
        }
        std::string body(static_cast<std::size_t>(kMaximumFeedBytes) + 1, '\0');
        in.read(body.data(), kMaximumFeedBytes + 1);
        body.resize(static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::streamsize>(body.size()) > kMaximumFeedBytes) {
            result.error = QStringLiteral("the feed is larger than 4 MiB");
            return result;
        }
        result.body = QByteArray::fromStdString(body);
        result.ok = true;
    } catch (const Poco::Exception& e) {
        result.error = QString::fromStdString(e.displayText());
    } catch (const std::exception& e) {
        result.error = QString::fromLocal8Bit(e.what());
    }
    return result;
}

} // namespace zarv::nativeui
