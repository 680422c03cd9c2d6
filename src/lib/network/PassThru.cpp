#include "network/PassThru.h"

#include "utils/StreamUtils.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <set>
#include <sstream>

namespace zarv::network::backup::commands {

namespace {

// Headers that belong to the UI's side of the relay: the UI session header,
// which must not reach the service, and the hop-by-hop headers.
const char* const kUnrelayedHeaders[] = {"X-VR-Auth", "Connection", "Keep-Alive", "Proxy-Connection",
                                         "Proxy-Authorization", "TE", "Trailer", "Upgrade"};

// The framing of the body and the target stay, whatever Connection names.
bool isKeptHeader(const std::string& name) {
    return Poco::icompare(name, "Content-Length") == 0 || Poco::icompare(name, "Transfer-Encoding") == 0 ||
           Poco::icompare(name, "Host") == 0;
}

void removeUnrelayedHeaders(Poco::Net::HTTPRequest& request) {
    std::set<std::string, Poco::CILess> named;
    for (auto it = request.find("Connection"); it != request.end() && Poco::icompare(it->first, "Connection") == 0; ++it) {
        Poco::StringTokenizer tokens(it->second, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        named.insert(tokens.begin(), tokens.end());
    }
    for (const std::string& name : named)
        if (!isKeptHeader(name))
            request.erase(name);
    for (const char* name : kUnrelayedHeaders)
        request.erase(name);
}

} // namespace

PassThru::PassThru(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    : request_(request), response_(response) {}

std::string PassThru::getURL() const {
    return {};
}

std::string PassThru::getMethod() const {
    return {};
}

std::string PassThru::getContentType() const {
    return {};
}

bool PassThru::handleResponse(Poco::Net::HTTPResponse&, std::istream&) {
    return true;
}

bool PassThru::sendRequest() {
    PooledClientSession pooled = getSession();
    if (!pooled.isValid())
        return false;
    try {
        if (relay(*pooled.session()))
            return true;
    } catch (const Poco::Exception& e) {
        lastError = e.displayText();
    } catch (const std::exception& e) {
        lastError = e.what();
    }
    // A reply not read to its end would be taken for the next command's.
    pooled.abort();
    return false;
}

bool PassThru::relay(Poco::Net::HTTPClientSession& session) {
    // The header goes through its own wire form, so that the relayed request
    // is the UI's, byte for byte, but for the headers removed.
    std::stringstream buffer;
    request_.write(buffer);
    Poco::Net::HTTPRequest relayed;
    relayed.read(buffer);
    removeUnrelayedHeaders(relayed);

    std::ostream& out = session.sendRequest(relayed);
    if (request_.hasContentLength() || request_.getChunkedTransferEncoding()) {
        const std::uint64_t copied = copyStream(request_.stream(), out, {}, kBodyCopyStep);
        if (request_.hasContentLength() && copied != static_cast<std::uint64_t>(request_.getContentLength64()))
            throw Poco::IOException("incomplete request body: " + std::to_string(copied) + " of " +
                                    std::to_string(request_.getContentLength64()) + " bytes received");
    }
    out.flush();
    if (session.networkException())
        session.networkException()->rethrow();

    Poco::Net::HTTPResponse reply;
    std::istream& in = session.receiveResponse(reply);

    buffer.str({});
    buffer.clear();
    reply.write(buffer);
    response_.clear();
    response_.read(buffer);

    std::ostream& uiBody = response_.send();
    copyStream(in, uiBody, {}, kBodyCopyStep);
    uiBody.flush();
    if (!uiBody) {
        lastError = "the UI connection failed before the whole reply was relayed";
        return false;
    }
    if (in.bad() || !in.eof())
        throw Poco::IOException("reply body cut short");
    return true;
}

} // namespace zarv::network::backup::commands
