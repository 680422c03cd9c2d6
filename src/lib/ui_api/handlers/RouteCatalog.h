#pragma once

#include "ui_api/dispatch/BaseRequestHandler.h"

#include <vector>

namespace zarv::ui_api {

// Every route of every handler class with a route table, class by class.
std::vector<RouteDescription> allRoutes();

} // namespace zarv::ui_api
