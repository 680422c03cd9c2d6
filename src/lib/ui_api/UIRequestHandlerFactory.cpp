/*
 * Decides which handler answers an HTTP request. Both constructors fill one ordered list of path
 * patterns, each with a creator function. createRequestHandler takes a request through the header
 * checks (host, origin, framing, size) and, if none refuses it, through routeHandler, which splits
 * the path and calls the creator of the first matching pattern. A refusal comes back as a handler
 * too, so the caller runs it like any other. The list does not change after construction, so
 * connection threads read it without a lock.
 */
#include "ui_api/UIRequestHandlerFactory.h"

#include "ui_api/DefaultHandler.h"
#include "ui_api/TerminationHandler.h"
#include "ui_api/handlers/AlertHandler.h"
#include "ui_api/handlers/BackupJobHandler.h"
#include "ui_api/handlers/BackupPlanHandler.h"
#include "ui_api/handlers/EventLogHandler.h"
#include "ui_api/handlers/FileInfoHandler.h"
#include "ui_api/handlers/FileSelectionRulesHandler.h"
#include "ui_api/handlers/FileTypeSelectionRulesHandler.h"
#include "ui_api/handlers/FileTypes.h"
#include "ui_api/handlers/MachineNodeHandler.h"
#include "ui_api/handlers/RestoreJobsHandler.h"
#include "ui_api/handlers/SchedulesHandler.h"
#include "ui_api/handlers/SharedBackupPlansHandler.h"
#include "ui_api/handlers/StatusHandler.h"
#include "ui_api/handlers/StorageDestinationHandler.h"
#include "ui_api/handlers/StoredFileVersionHandler.h"
#include "ui_api/handlers/UserHandler.h"
#include "ui_api/handlers/VaultRing.h"
#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/NumberParser.h>

namespace zarv::ui_api {

namespace {

Poco::Net::HTTPRequestHandler* createTerminationHandler(const Poco::Net::HTTPServerRequest&,
                                                        const std::vector<std::string>&) {
    return new TerminationHandler;
}

// The bodies the API takes: about 12,000 restore items; a JSON tree costs up
// to about 50 times its text.
constexpr std::streamsize kMaxBodyBytes = 1024 * 1024;
// Compared with the whole "Origin" value, case included, so an origin that merely starts with this
// text is refused.
const std::string kPackagePageOrigin = "qrc://";

// The reply status is set at once: the server then sends no "100 Continue".
Poco::Net::HTTPRequestHandler* refuse(const Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPResponse::HTTPStatus status, const std::string& logLine) {
    // UiApiConnection::serve sends the go-ahead only while the status is still 200, so a client
    // that announced its body with "Expect" is refused before it sends that body.
    request.response().setStatusAndReason(status);
    return new RefusalHandler(status, logLine);
}

// Without a held token only JSON bodies reach a route: all a foreign page
// can send without a preflight is a form or text.
bool isTokenlessNonJsonBody(const Poco::Net::HTTPServerRequest& request) {
    // A request without a declared, non-empty body passes, and so does one for which holdsSession
    // is true, whatever its media type.
    if (!request.hasContentLength() || request.getContentLength64() <= 0 || BaseRequestHandler::holdsSession(request))
        return false;
    // The check reports by throwing, and a Poco exception from it becomes the answer here. A body
    // of 12 bytes sent as text/plain without a session gives true, and routeHandler then picks
    // WrongMediaTypeHandler.
    try {
        BaseRequestHandler::requireJsonMediaType(request);
        return false;
    } catch (const Poco::Exception&) {
        return true;
    }
}

bool isDecimalPort(const std::string& text, std::uint16_t port) {
    // std::stoul alone would accept leading blanks or a sign, and would throw on an empty or huge
    // number; five digits are enough for every port.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Compared without narrowing to 16 bits: "70000" stays 70000 and does not wrap to 4464.
    return std::stoul(text) == port;
}

} // namespace

// Splits at the first colon: for "localhost:8080" and bound port 8080 the name is "localhost" and
// the port text "8080", so it passes. "localhost:" fails, since a colon must be followed by a
// port. A bracketed IPv6 address such as "[::1]" is cut to "[" and fails too.
bool isOwnHost(const std::string& host, std::uint16_t boundPort) {
    const auto colon = host.find(':');
    const std::string name = host.substr(0, colon);
    if (name != "127.0.0.1" && !equalsIgnoringAsciiCase(name, "localhost"))
        return false;
    return colon == std::string::npos || isDecimalPort(host.substr(colon + 1), boundPort);
}

UIRequestHandlerFactory::UIRequestHandlerFactory(std::uint16_t boundPort) : boundPort_(boundPort) {
    registerApi();
}

UIRequestHandlerFactory::UIRequestHandlerFactory(std::uint16_t boundPort, const std::vector<Registration>& extra)
    : boundPort_(boundPort) {
    // The API's patterns go in first, so an extra registration either replaces an API creator or
    // is tried after all of them.
    registerApi();
    for (const Registration& registration : extra)
        add(registration.pattern, registration.creator);
}

// Keeps one registration per pattern. A pattern already held gets the new creator but keeps its
// place in the list, and so its turn in routeHandler; a new one goes to the end.
void UIRequestHandlerFactory::add(UriElements pattern, Creator creator) {
    for (Registration& registration : creators_) {
        if (registration.pattern.samePattern(pattern)) {
            registration.creator = std::move(creator);
            return;
        }
    }
    creators_.push_back(Registration{std::move(pattern), std::move(creator)});
}

// The order of these calls is the order of matching: where two patterns could match one path, the
// earlier one wins. A creator is given the path segments, so one handler class can serve several
// patterns.
void UIRequestHandlerFactory::registerApi() {
    const auto e = [](std::vector<std::string> elements) { return UriElements("", std::move(elements)); };
    add(e({"shutdown"}), createTerminationHandler);

    add(e({"vrapi", "vaultrings"}), VaultRing::create);
    add(e({"vrapi", "vaultrings", "GUID"}), VaultRing::create);
    add(e({"vrapi", "vaultrings", "GUID", ""}), VaultRing::create);
    add(e({"vrapi", "vaultrings", "joined", "GUID"}), VaultRing::create);
    add(e({"vrapi", "vaultrings", "logout"}), VaultRing::create);

    add(e({"vrapi", "user"}), UserHandler::create);

    add(e({"vrapi", "filetypes"}), FileTypes::create);

    add(e({"vrapi", "backupplans"}), BackupPlanHandler::create);
    add(e({"vrapi", "backupplans", "GUID"}), BackupPlanHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "commit"}), BackupPlanHandler::create);
    add(e({"vrapi", "favorites"}), BackupPlanHandler::create);

    add(e({"vrapi", "backupplans", "filetypeselectionrules"}), FileTypeSelectionRulesHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "filetypeselectionrule", ""}), FileTypeSelectionRulesHandler::create);

    add(e({"vrapi", "backupplans", "fileselectionrules"}), FileSelectionRulesHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "fileselectionrule"}), FileSelectionRulesHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "fileselectionrule", ""}), FileSelectionRulesHandler::create);

    add(e({"vrapi", "backupplans", "schedules"}), SchedulesHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "schedule"}), SchedulesHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "schedule"}), SchedulesHandler::create);

    add(e({"vrapi", "backupplans", "GUID", "storagedestinations"}), StorageDestinationHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "storagedestination"}), StorageDestinationHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "storagedestination", ""}), StorageDestinationHandler::create);

    add(e({"vrapi", "fileinfo"}), FileInfoHandler::create);
    add(e({"vrapi", "fileinfo", "GUID"}), FileInfoHandler::create);
    add(e({"vrapi", "localfiles"}), FileInfoHandler::create);

    add(e({"vrapi", "status"}), StatusHandler::create);
    add(e({"vrapi", "status", "backup", "range", "", ""}), StatusHandler::create);

    add(e({"vrapi", "localfiles", "GUID", "storedfileversions"}), StoredFileVersionHandler::create);
    add(e({"vrapi", "localfiles", "GUID", "storedfileversions", "", "status"}), StoredFileVersionHandler::create);
    add(e({"vrapi", "localfiles", "GUID", "storedfileversions", "", "label"}), StoredFileVersionHandler::create);
    add(e({"vrapi", "localfiles", "GUID", "storedfileversions", "", "state"}), StoredFileVersionHandler::create);

    add(e({"vrapi", "restorejobs"}), RestoreJobsHandler::create);
    add(e({"vrapi", "restorejobs", "pointintime"}), RestoreJobsHandler::create);
    add(e({"vrapi", "restorejobs", "", "GUID", "GUID"}), RestoreJobsHandler::create);
    add(e({"vrapi", "restorejobs", "GUID", "cancel"}), RestoreJobsHandler::create);

    add(e({"vrapi", "backupplans", "backupjobs"}), BackupJobHandler::create);
    add(e({"vrapi", "backupplans", "GUID", "backupjob"}), BackupJobHandler::create);

    add(e({"vrapi", "machines", "local"}), MachineNodeHandler::create);
    add(e({"vrapi", "storagenodes"}), MachineNodeHandler::create);
    add(e({"vrapi", "storagenodes", ""}), MachineNodeHandler::create);
    add(e({"vrapi", "storagenodes", "", ""}), MachineNodeHandler::create);

    add(e({"vrapi", "eventlog"}), EventLogHandler::create);
    add(e({"vrapi", "eventlog", "range", "", ""}), EventLogHandler::create);

    add(e({"vrapi", "alerts", ""}), AlertHandler::create);

    add(e({"vrapi", "sharedbackupplans", "users"}), SharedBackupPlansHandler::create);
    add(e({"vrapi", "sharedbackupplans", "", "machines"}), SharedBackupPlansHandler::create);
    add(e({"vrapi", "sharedbackupplans", "", "GUID", "backupplans"}), SharedBackupPlansHandler::create);
    add(e({"vrapi", "sharedbackupplans", "", "GUID", "GUID", "login"}), SharedBackupPlansHandler::create);
    add(e({"vrapi", "sharedbackupplans", "", "GUID", "GUID", "sharedfiles"}), SharedBackupPlansHandler::create);
    add(e({"vrapi", "sharedbackupplans", "", "GUID", "GUID", "fileinfo"}), SharedBackupPlansHandler::create);
    add(e({"vrapi", "sharedbackupplans", "", "GUID", "GUID", "fileinfo", "GUID"}), SharedBackupPlansHandler::create);
    add(e({"vrapi", "sharedbackupplans", "", "GUID", "GUID", "GUID", "storedfileversions"}),
        SharedBackupPlansHandler::create);
}

Poco::Net::HTTPRequestHandler* UIRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    using Poco::Net::HTTPResponse;
    // getHost() throws when the header is absent, hence has() first. These checks run before any
    // creator, so a refused request never reaches a route.
    if (!request.has("Host") || !isOwnHost(request.getHost(), boundPort_))
        return refuse(request, HTTPResponse::HTTP_MISDIRECTED_REQUEST, "request refused - Host: " + request.get("Host", ""));
    if (request.has("Origin") && request.get("Origin") != kPackagePageOrigin)
        return refuse(request, HTTPResponse::HTTP_FORBIDDEN, "request refused - Origin: " + request.get("Origin"));
    // The size limit below reads "Content-Length" alone, so a body sent in chunks would pass it
    // unmeasured.
    if (request.has("Transfer-Encoding"))
        return refuse(request, HTTPResponse::HTTP_LENGTH_REQUIRED,
                      "request refused - Transfer-Encoding: " + request.get("Transfer-Encoding"));
    // A body of exactly 1048576 bytes passes, one byte more is refused. A UiApiRequest has already
    // parsed this number to build its body stream, so a value that is no number does not get this
    // far.
    if (request.hasContentLength() && request.getContentLength64() > kMaxBodyBytes)
        return refuse(request, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
                      "request refused - Content-Length: " + request.get("Content-Length"));
    Poco::Net::HTTPRequestHandler* handler = routeHandler(request);
    // A creator may return none; that has to stay a null pointer, not a wrapper round one, for the
    // connection to answer 501.
    return handler ? new BodyDrainingHandler(handler) : nullptr;
}

Poco::Net::HTTPRequestHandler* UIRequestHandlerFactory::routeHandler(const Poco::Net::HTTPServerRequest& request) const {
    std::vector<std::string> segments;
    try {
        // A path that cannot be split is answered like one that matches no pattern.
        segments = pathSegments(request.getURI());
    } catch (const Poco::Exception&) {
        return new DefaultHandler;
    }
    for (const Registration& registration : creators_) {
        if (!registration.pattern.matches(request.getMethod(), segments))
            continue;
        // Checked only once a pattern matches: an unknown path gets DefaultHandler whatever its
        // body, and the creator does not run for a body refused here.
        if (isTokenlessNonJsonBody(request))
            return new WrongMediaTypeHandler;
        return registration.creator(request, segments);
    }
    return new DefaultHandler;
}

} // namespace zarv::ui_api
