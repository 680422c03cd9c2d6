/*
 * Answers GET requests for the event log, either whole or between two times. A request passes from
 * create to findHandlerMethod, which looks it up among the routes of buildRoutes, and then to one
 * of two methods that open the request's session and read through an EventLogStore. Both end in
 * sendEvents, which turns a failed read into an exception and a good one into JSON.
 */
#include "ui_api/handlers/EventLogHandler.h"

#include "datastore/EventLogStore.h"
#include "datastore/Exceptions.h"
#include "ui_api/dispatch/NumberText.h"
#include "ui_api/handlers/StatusJson.h"

#include <Poco/Timestamp.h>

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* EventLogHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new EventLogHandler(segments);
}

void EventLogHandler::buildRoutes(RouteTable<EventLogHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "eventlog"), &EventLogHandler::getEventLog, RouteAccess::session);
    // The two last elements are the bounds of the range: getEventLogRange reads them as segments 3
    // and 4, so the indexes there must follow any change of this path.
    routes.add(UriElements("GET", "vrapi", "eventlog", "range", "", ""), &EventLogHandler::getEventLogRange, RouteAccess::session);
}

std::optional<HandlerMethod> EventLogHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

namespace {

// Events read here carry no pool: their "vrid" is the all-zero id.
void sendEvents(const data::EventLogStore& store, bool read, const std::vector<data::EventLogEntry>& events,
                HTTPServerResponse& response) {
    // A failed read throws before a reply is built, so partly read events are not sent.
    if (!read)
        throw DBErrorException(store);
    Json::Value reply;
    toJson(events, reply);
    BaseRequestHandler::sendOkJson(response, reply);
}

// The text is whole seconds since 1970 in UTC: "86400" gives 1970-01-02 00:00:00. The 32-bit type
// sets the latest time at 2147483647, which is 2038-01-19 03:14:07.
Poco::DateTime secondsSinceEpoch(const std::string& text) {
    return Poco::DateTime(Poco::Timestamp::fromEpochTime(castNumber<std::int32_t>(text)));
}

} // namespace

void EventLogHandler::getEventLog(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::EventLogStore store(&session);
    std::vector<data::EventLogEntry> events;
    const bool read = store.getEvents(events);
    sendEvents(store, read, events, response);
}

void EventLogHandler::getEventLogRange(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::EventLogStore store(&session);
    // Both bounds are converted before the store is asked, so a text that castNumber rejects with
    // an exception ends the request without a query.
    const Poco::DateTime from = secondsSinceEpoch(segments().at(3));
    const Poco::DateTime to = secondsSinceEpoch(segments().at(4));
    std::vector<data::EventLogEntry> events;
    const bool read = store.getEventsBetween(events, from, to);
    sendEvents(store, read, events, response);
}

} // namespace zarv::ui_api
