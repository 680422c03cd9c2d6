#include "ui_api/UIAPISubSystem.h"

namespace zarv {

UIAPISubSystem::UIAPISubSystem() = default;

UIAPISubSystem::~UIAPISubSystem() = default;

const char* UIAPISubSystem::name() const {
    return "UIAPI";
}

void UIAPISubSystem::initialize(Poco::Util::Application&) {}

void UIAPISubSystem::uninitialize() {}

} // namespace zarv
