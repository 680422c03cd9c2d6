/*
 * Follows alerts from the posting functions through the callbacks of the AlertHook singleton into
 * the backup catalogs of local identities. Tests create identities in one or two pools, install
 * the callbacks and post, then read each catalog through a session of its own to see which ones
 * received the text. Installation has to come before posting, as a post without callbacks returns
 * false and stores nothing.
 */
#include "CatalogTestProcess.h"
#include "datastore/AlertHook.h"
#include "datastore/BackupAlertStore.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/VRIdentifierRegistry.h"
#include "datastore/VaultringAlerts.h"

#include <Poco/Data/Session.h>

#include <algorithm>

using zarv::AlertHook;
using zarv::VaultRingID;
using zarv::VRIdentifier;
using zarv::data::AlertEntry;

namespace {

class VaultringAlertsTest : public ::testing::Test {
protected:
    // The hook and the connection manager are singletons that outlive the fixture. Callbacks left
    // in place would break the test that expects none, and the session pools would keep the
    // catalogs of this test open.
    ~VaultringAlertsTest() override {
        AlertHook::instance()->setVaultringCallback(nullptr);
        AlertHook::instance()->setAllVaultringsCallback(nullptr);
        for (const VRIdentifier& identity : identities)
            zarv::data::BackupDBConnectionMgr::instance()->removeSessionPool(identity);
    }

    VRIdentifier createIdentity(const VaultRingID& pool) {
        const VRIdentifier identity = zarv::data::VRIdentifierRegistry::instance()->createUserDatabase(
            pool, zarv::newUserID(), "user@example.com");
        // An ASSERT can't be used here because it returns without a value, so the test goes on
        // after a failure.
        EXPECT_TRUE(identity.isValid());
        identities.push_back(identity);
        return identity;
    }

    static std::vector<std::string> alertTexts(const VRIdentifier& identity) {
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        zarv::data::BackupAlertStore store(&session);
        std::vector<AlertEntry> alerts;
        EXPECT_TRUE(store.getAlerts(alerts)) << store.getLastError();
        std::vector<std::string> texts;
        for (const AlertEntry& alert : alerts)
            texts.push_back(alert.getText());
        // Sorted so that comparisons don't depend on the order in which the store returns alerts.
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    std::vector<VRIdentifier> identities;
    VaultRingID poolA = zarv::test::newVaultRingID();
    VaultRingID poolB = zarv::test::newVaultRingID();
};

TEST_F(VaultringAlertsTest, NothingIsPostedBeforeTheCallbacksAreInstalled) {
    const VRIdentifier identity = createIdentity(poolA);
    EXPECT_FALSE(zarv::postAlert(poolA, "", "", "key", zarv::data::kStorageSetupAlert, "lost"));
    EXPECT_FALSE(zarv::postAlertForAllVaultrings("", "", "key", zarv::data::kStorageSetupAlert, "lost"));
    EXPECT_TRUE(alertTexts(identity).empty());
}

TEST_F(VaultringAlertsTest, APoolAlertLandsInEveryCatalogOfThatPoolAndNoOther) {
    const VRIdentifier a1 = createIdentity(poolA);
    const VRIdentifier a2 = createIdentity(poolA);
    const VRIdentifier b1 = createIdentity(poolB);
    zarv::installVaultringAlertCallbacks();

    // The pool name contains a format mark of its own. The text must be formatted just once: a
    // second pass would try to expand the %s that came in with the argument.
    EXPECT_TRUE(zarv::postAlert(poolA, "", "", "nodecount", zarv::data::kStorageSetupAlert,
                                "Only %d of %d storage nodes for '%s'", 1, 3, "50%s"));
    const std::vector<std::string> poolAlert{"Only 1 of 3 storage nodes for '50%s'"};
    EXPECT_EQ(poolAlert, alertTexts(a1));
    EXPECT_EQ(poolAlert, alertTexts(a2));
    EXPECT_TRUE(alertTexts(b1).empty());

    EXPECT_TRUE(zarv::postAlertForAllVaultrings("", "", "all", zarv::data::kEmailVerificationAlert, "Verify %s",
                                                "user@example.com"));
    // The catalog of pool B holds only this alert, while a1 has two: the pool alert from above and
    // this one.
    EXPECT_EQ(std::vector<std::string>{"Verify user@example.com"}, alertTexts(b1));
    EXPECT_EQ(2u, alertTexts(a1).size());
}

TEST_F(VaultringAlertsTest, AnAlertForAPoolWithoutLocalIdentitiesSucceedsAndStoresNothing) {
    const VRIdentifier b1 = createIdentity(poolB);
    zarv::installVaultringAlertCallbacks();
    // True means that the callback ran without failure, not that a catalog took the alert.
    EXPECT_TRUE(zarv::postAlert(poolA, "", "", "key", zarv::data::kStorageNodeAlert, "elsewhere"));
    EXPECT_TRUE(alertTexts(b1).empty());
}

} // namespace
