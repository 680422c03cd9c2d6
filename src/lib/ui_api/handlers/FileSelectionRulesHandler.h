/*
 * Declares the handler for the file selection rules of backup plans. The public methods answer one
 * route each, and those that work on an existing rule share the private lookup readPathRule, which
 * takes plan and rule from the path.
 */
#pragma once

#include "datastore/FileSelectionRuleStore.h"
#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

// The constructor is inherited and receives the path segments, which the methods later read by
// index; the indexes therefore depend on the paths given in buildRoutes.
class FileSelectionRulesHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<FileSelectionRulesHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getFileSelectionRules(HTTPServerRequest& request, HTTPServerResponse& response);
    void postFileSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response);
    void putFileSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response);
    void deleteFileSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response);

private:
    // The rule of the path's live plan and id; throws as the routes answer.
    data::FileSelectionRule readPathRule(Poco::Data::Session& session, data::FileSelectionRuleStore& store) const;
};

} // namespace zarv::ui_api
