#pragma once

#include "utils/Identifiers.h"

#include <memory>
#include <string>

namespace zarv {

// Starts and watches the backup jobs of plans. Implemented by the file
// processor's subsystem; the schedulers reach it through backupJobControl()
// since the file processor links the tasks library and not the reverse.
class BackupJobControl {
public:
    virtual ~BackupJobControl();

    virtual bool startJob(const VRIdentifier& identity, const std::string& planGUID) = 0;
    virtual bool isJobActive(const VRIdentifier& identity, const std::string& planGUID) = 0;
};

// The installed job control, else the running application's registered
// subsystem that implements it (not owned: the application keeps it). Throws Poco::NotFoundException "The subsystem
// has not been registered" when there is neither.
std::shared_ptr<BackupJobControl> backupJobControl();

// Installs a job control that comes before the application's (for tests);
// null removes it.
void installBackupJobControl(std::shared_ptr<BackupJobControl> control);

} // namespace zarv
