#pragma once

#include "utils/Identifiers.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::ui_api {

// The UI sessions of this process: token to identity, and the shared plans
// each identity unlocked. Every operation holds one lock for its whole run.
class SessionManager {
public:
    // The identity of a held token, or the null identity.
    VRIdentifier getIdentity(const std::string& token) const;
    // The identity's token: the one it holds, or a new random one; empty, with
    // nothing stored, when the random source fails.
    std::string addSession(const VRIdentifier& identity);
    // Ends the token's session and drops its identity's unlocked plans.
    void removeSession(const std::string& token);
    void removeSessions(const std::vector<std::string>& tokens);
    // Ends the identity's session and drops its unlocked plans (its pool was
    // left, its catalog is gone).
    void removeIdentity(const VRIdentifier& identity);
    bool hasPlanAccess(const VRIdentifier& identity, const std::string& planGUID) const;
    void grantPlanAccess(const VRIdentifier& identity, const std::string& planGUID, bool flag);

private:
    void removeSessionLocked(const std::string& token);

    using PlanFlags = std::map<std::string, bool>;

    mutable std::mutex lock_;
    std::map<std::string, VRIdentifier> sessions_;
    std::map<VRIdentifier, std::string> tokens_;
    std::map<VRIdentifier, std::shared_ptr<PlanFlags>> unlockedPlans_;
};

// The process's session table, made on the first call.
SessionManager* getSessionManager();

} // namespace zarv::ui_api
