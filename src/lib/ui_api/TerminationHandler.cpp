/*
 * Answers a shutdown call and then brings the application down. The handler checks the session,
 * sends the whole reply, tells the storage service to stop and last runs the termination function,
 * so the client has its answer before anything ends. That function sits in one process-wide slot
 * guarded by a mutex, and setTerminationRequest can swap it.
 */
#include "ui_api/TerminationHandler.h"

#include "network/StatusCommands.h"
#include "ui_api/dispatch/BaseRequestHandler.h"
#include "ui_api/dispatch/SessionRequestHandler.h"
#include "utils/Logging.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Util/ServerApplication.h>

#include <mutex>

namespace zarv::ui_api {

namespace {

std::mutex requestLock;
std::function<void()>& terminationRequest() {
    static std::function<void()> request = [] { Poco::Util::ServerApplication::terminate(); };
    return request;
}

void requestTermination() {
    // Copied under the lock but called after its release: a function that itself calls
    // setTerminationRequest would otherwise deadlock on the mutex.
    std::function<void()> request;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        request = terminationRequest();
    }
    request();
}

} // namespace

std::function<void()> setTerminationRequest(std::function<void()> request) {
    std::lock_guard<std::mutex> guard(requestLock);
    // After the swap the parameter holds the previous function, which is what gets returned.
    std::swap(terminationRequest(), request);
    return request;
}

void TerminationHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (!BaseRequestHandler::holdsSession(request)) {
        zarv::BaseRequestHandler::sendUnauthorized(response);
        return;
    }
    logTrace("uiapi:TerminationHandler::handleRequest: Entry.");
    // Must be set before send(), which writes the headers.
    response.setKeepAlive(false);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentLength(0);
    // On its way before the storage service and the agent are told to stop.
    response.send().flush();

    logTrace("uiapi:TerminationHandler::handleRequest: calling shutdownCommand.sendRequest.");
    network::backup::commands::ShutdownCommand shutdownCommand;
    shutdownCommand.sendRequest();

    logTrace("uiapi:TerminationHandler::handleRequest: calling ServerApplication::terminate.");
    requestTermination();
    logTrace("uiapi:TerminationHandler::handleRequest: Exit.");
}

} // namespace zarv::ui_api
