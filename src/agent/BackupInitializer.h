#pragma once

#include "agent/LibraryInitializer.h"

namespace zarv {

// The agent's start-up hook. Constructing it registers the agent's nine
// subsystems with the application, in their initialisation order.
class BackupInitializer : public LibraryInitializer {
public:
    explicit BackupInitializer(Poco::Util::Application& application);

    // Loads the machine identity (which must exist already) and logs the data folder.
    void initialize() override;
    // Arms the maintenance timer tasks and templates, then the maintenance dispatcher.
    void postInitialize() override;
    // The one-time move of the earlier release's data folder and registry key,
    // remembered by the per-user flag "upgradeDone".
    bool upgradeLocations() override;
};

} // namespace zarv
