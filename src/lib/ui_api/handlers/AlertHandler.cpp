#include "ui_api/handlers/AlertHandler.h"

#include "datastore/BackupAlertStore.h"
#include "datastore/Exceptions.h"

#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace zarv::ui_api {

namespace {

// Leading blanks, an optional sign, then the leading digits; 0 without any.
std::int32_t leadingNumber(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

} // namespace

Poco::Net::HTTPRequestHandler* AlertHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new AlertHandler(segments);
}

void AlertHandler::buildRoutes(RouteTable<AlertHandler>& routes) {
    routes.add(UriElements("DELETE", "vrapi", "alerts", ""), &AlertHandler::deleteAlert, RouteAccess::session);
}

std::optional<HandlerMethod> AlertHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

// The id is "<pool>_<row>_<fromStorage>"; parts after the third are ignored.
void AlertHandler::deleteAlert(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::BackupAlertStore store(&session);
    const std::string& id = segments().at(2);
    const Poco::StringTokenizer parts(id, "_");
    // Fewer parts name no alert: refused before the store sees anything.
    if (parts.count() < 3)
        throw InvalidEntityException(id);
    const Poco::Int64 row = leadingNumber(parts[1]);
    const bool fromStorage = leadingNumber(parts[2]) != 0;
    const bool done = fromStorage ? store.dismissAlert(parts[0], row) : store.deleteAlert(row);
    if (!done)
        throw DBErrorException(store);
    sendOk(response);
}

} // namespace zarv::ui_api
