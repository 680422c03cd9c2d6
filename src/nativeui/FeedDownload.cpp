/*
 * Turns one https exchange into a FeedDownload. A failed exchange and an unexpected status both
 * end with ok false and a reason; the body is filled only on success.
 */
#include "nativeui/FeedDownload.h"

#include "utils/HttpsExchange.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

namespace zarv::nativeui {

namespace {

// 4 * 1024 * 1024 = 4194304 bytes, handed to the exchange as the limit for the reply.
constexpr std::size_t kMaximumFeedBytes = 4 * 1024 * 1024;

} // namespace

FeedDownload downloadFeed(const QString& url, const QString& caFile, platform::SocketInterrupter& interrupter,
                          std::chrono::milliseconds bound) {
    FeedDownload result;
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    HttpsReply reply;
    std::string error;
    if (!exchangeOverHttps(url.toStdString(), caFile.toStdString(), request, {}, kMaximumFeedBytes,
                           HttpsExchangeBounds{bound, bound, bound}, interrupter, reply, error)) {
        result.error = QString::fromStdString(error);
        return result;
    }
    // Nothing but 200 counts as success: a 404 gives "the feed server answered 404 Not Found" and
    // leaves the body empty.
    if (reply.status != Poco::Net::HTTPResponse::HTTP_OK) {
        result.error = QStringLiteral("the feed server answered %1 %2")
                           .arg(reply.status)
                           .arg(QString::fromStdString(reply.reason));
        return result;
    }
    result.body = QByteArray::fromStdString(reply.body);
    result.ok = true;
    return result;
}

} // namespace zarv::nativeui
