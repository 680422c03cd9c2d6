#include "ui_api/UIAPISubSystem.h"

namespace zarv {

namespace {

constexpr int kMinThreads = 2;
constexpr int kMaxThreads = 16;
constexpr int kIdleSeconds = 60;

} // namespace

UIAPISubSystem::UIAPISubSystem() : threadPool_(kMinThreads, kMaxThreads, kIdleSeconds) {}

UIAPISubSystem::~UIAPISubSystem() = default;

const char* UIAPISubSystem::name() const {
    return "UIAPI";
}

void UIAPISubSystem::initialize(Poco::Util::Application&) {}

void UIAPISubSystem::uninitialize() {}

} // namespace zarv
