/*
 * Holds the UI sessions in two maps that mirror each other, token to identity and identity to
 * token, so an identity has at most one token at a time. A third map holds plan flags by identity
 * and loses an identity's entry when its session is removed. One mutex guards all three, and a
 * change to one of the mirrored maps has to be made in the other under the same lock.
 */
#include "ui_api/dispatch/SessionManager.h"

#include "utils/CryptoUtils.h"

namespace zarv::ui_api {

namespace {

// 40 lower-case hex characters, the form the pages know.
constexpr std::size_t kTokenBytes = 20;

} // namespace

VRIdentifier SessionManager::getIdentity(const std::string& token) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = sessions_.find(token);
    return found == sessions_.end() ? VRIdentifier() : found->second;
}

std::string SessionManager::addSession(const VRIdentifier& identity) {
    for (;;) {
        // Made outside the lock: the random source is a call out.
        const std::string candidate = randomHexString(kTokenBytes);
        std::lock_guard<std::mutex> guard(lock_);
        // Looked up only now because another thread may have added the identity while the
        // candidate was made. Coming before the empty check, it also returns a held token when the
        // random source failed.
        const auto held = tokens_.find(identity);
        if (held != tokens_.end())
            return held->second;
        if (candidate.empty())
            return candidate; // the random source failed: "" must never be held
        // On a collision the loop draws again, so a token never passes from one identity to
        // another while held.
        if (sessions_.count(candidate))
            continue;
        sessions_[candidate] = identity;
        tokens_[identity] = candidate;
        return candidate;
    }
}

void SessionManager::removeSession(const std::string& token) {
    std::lock_guard<std::mutex> guard(lock_);
    removeSessionLocked(token);
}

void SessionManager::removeSessions(const std::vector<std::string>& tokens) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& token : tokens)
        removeSessionLocked(token);
}

void SessionManager::removeIdentity(const VRIdentifier& identity) {
    std::lock_guard<std::mutex> guard(lock_);
    // Erased before the early return, because grantPlanAccess can store flags for an identity that
    // has no session.
    unlockedPlans_.erase(identity);
    const auto held = tokens_.find(identity);
    if (held == tokens_.end())
        return;
    sessions_.erase(held->second);
    tokens_.erase(held);
}

// The caller must already hold lock_, which is not recursive. An unknown token is ignored, so
// duplicates in a list do no harm.
void SessionManager::removeSessionLocked(const std::string& token) {
    const auto found = sessions_.find(token);
    if (found == sessions_.end())
        return;
    unlockedPlans_.erase(found->second);
    tokens_.erase(found->second);
    // Erased last, since found->second is the key for the two erasures before it.
    sessions_.erase(found);
}

bool SessionManager::hasPlanAccess(const VRIdentifier& identity, const std::string& planGUID) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto plans = unlockedPlans_.find(identity);
    if (plans == unlockedPlans_.end())
        return false;
    const auto plan = plans->second->find(planGUID);
    // A plan stored with a false flag counts as no access, just like a plan that was never stored.
    return plan != plans->second->end() && plan->second;
}

void SessionManager::grantPlanAccess(const VRIdentifier& identity, const std::string& planGUID, bool flag) {
    std::lock_guard<std::mutex> guard(lock_);
    auto& plans = unlockedPlans_[identity];
    // The first grant for an identity finds the null pointer that operator[] has just inserted.
    if (!plans)
        plans = std::make_shared<PlanFlags>();
    (*plans)[planGUID] = flag;
}

SessionManager* getSessionManager() {
    static SessionManager manager;
    return &manager;
}

} // namespace zarv::ui_api
