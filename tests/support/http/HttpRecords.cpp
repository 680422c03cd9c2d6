/*
 * Builds the log entries and scripted replies that the HTTP doubles share, and writes a reply out
 * through Poco. recordedHead() leaves the request's stream untouched, so the double decides how
 * much body to read. The reply factories start from the default reply and change only what they
 * need, so the action stays Reply except in closeBeforeReply().
 */
#include "HttpRecords.h"
#include "HeaderLookup.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <json/value.h>

#include <ostream>

namespace zarv::test {

bool RecordedRequest::hasHeader(const std::string& name) const { return findHeader(headers, name) != nullptr; }

std::string RecordedRequest::header(const std::string& name) const { return headerValue(headers, name); }

// A header sent twice is listed twice.
std::vector<std::string> RecordedRequest::headerNames() const {
    std::vector<std::string> names;
    for (const auto& entry : headers)
        names.push_back(entry.first);
    return names;
}

ScriptedReply ScriptedReply::closeBeforeReply() {
    ScriptedReply reply;
    reply.action = Action::CloseBeforeReply;
    return reply;
}

ScriptedReply ScriptedReply::jsonError(int status, const std::string& description,
                                       const std::optional<std::string>& extendedDescription) {
    Json::Value document(Json::objectValue);
    document["description"] = description;
    // No value leaves the key out, while an empty string is sent as an empty value.
    if (extendedDescription)
        document["extended_description"] = *extendedDescription;
    return withBody(status, "application/json", document.toStyledString());
}

ScriptedReply ScriptedReply::withBody(int status, const std::string& contentType, const std::string& body) {
    ScriptedReply reply;
    reply.status = status;
    reply.contentType = contentType;
    reply.body = body;
    return reply;
}

ScriptedReply ScriptedReply::chunkedBody(int status, const std::string& contentType, const std::string& body) {
    ScriptedReply reply = withBody(status, contentType, body);
    reply.chunked = true;
    return reply;
}

RecordedRequest recordedHead(const Poco::Net::HTTPServerRequest& request) {
    RecordedRequest recorded;
    recorded.method = request.getMethod();
    recorded.path = request.getURI();
    recorded.version = request.getVersion();
    for (const auto& header : request)
        recorded.headers.emplace_back(header.first, header.second);
    return recorded;
}

void sendReply(Poco::Net::HTTPServerResponse& response, const ScriptedReply& reply) {
    using Poco::Net::HTTPResponse;
    const auto status = static_cast<HTTPResponse::HTTPStatus>(reply.status);
    // With an empty reason, status 404 goes out as "Not Found".
    response.setStatusAndReason(status, reply.reason.empty() ? HTTPResponse::getReasonForStatus(status) : reply.reason);
    if (!reply.contentType.empty())
        response.setContentType(reply.contentType);
    // add() keeps repeated names, so two headers of one name are both sent; set() would keep the
    // last.
    for (const auto& [name, value] : reply.headers)
        response.add(name, value);
    // The body's framing must be settled before send(), which writes the head.
    if (reply.chunked)
        response.setChunkedTransferEncoding(true);
    else
        response.setContentLength64(static_cast<Poco::Int64>(reply.body.size()));
    std::ostream& out = response.send();
    // Written by length, so zero bytes in the body are sent too.
    out.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
    out.flush();
}

} // namespace zarv::test
