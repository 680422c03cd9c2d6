/*
 * Defines the typed signals through which storage events reach their listeners, and the subsystem
 * that owns them. A sender fetches the centre with getStorageNotificationCenter, tests the handle
 * for empty and calls a signal; the connected slots then run one after another in the sender's
 * thread before that call returns.
 */
#pragma once

#include "utils/Identifiers.h"
#include "utils/NotificationSubsystemBase.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <string>

namespace Poco {
// A forward declaration is enough, as the signals pass only references; a slot that looks inside
// needs the full header.
class Exception;
}

namespace zarv {

namespace discovery {
class VaultringServiceContact;
} // namespace discovery

namespace storage {

// The storage service's side of the broadcast channel. The agent never
// registers its subsystem, so the agent sees no centre and emits nothing here.
class NotificationCenter : private boost::noncopyable {
public:
    template <class Signature>
    using Signal = boost::signals2::signal<Signature>;

    // The contact is passed by reference, so a slot that needs it after the call must take a copy.
    Signal<void(const discovery::VaultringServiceContact&)> serviceContactAdded;
    Signal<void(const discovery::VaultringServiceContact&)> serviceContactRemoved;
    Signal<void(const discovery::VaultringServiceContact&)> serviceContactChanged;
    Signal<void(const VaultRingID&)> vaultringCreated;
    Signal<void(const VaultRingID&)> vaultringJoined;
    Signal<void(const VaultRingID&)> vaultringLeft;
    Signal<void(const VaultRingID&)> vaultringDeleted;
    Signal<void(const VaultRingID&)> vaultringKeysChanged;
    // One signal serves both directions; the flag tells them apart.
    Signal<void(const VaultRingID&, bool enabled)> vaultringEnabledChanged;
    Signal<void(const VaultRingID&, const MachineID&)> machineJoined;
    Signal<void(const VaultRingID&, const MachineID&)> machineLeft;
    Signal<void(const VaultRingID&, const MachineID&)> machineOnline;
    Signal<void(const VaultRingID&, const MachineID&)> machineOffline;
    Signal<void(const VaultRingID&, const std::string& storageNodeGUID)> storageNodeAdded;
    Signal<void(const VaultRingID&, const std::string& storageNodeGUID)> storageNodeRemoved;
    Signal<void(const VaultRingID&, const std::string& storageNodeGUID)> storageNodeChanged;
    Signal<void(const VaultRingID&, const std::string& storageNodeGUID)> storageNodeFull;
    // Unlike the storage node signals above, the local ones carry no pool id.
    Signal<void(const std::string& storageNodeGUID)> localStorageNodeAdded;
    Signal<void(const std::string& storageNodeGUID)> localStorageNodeRemoved;
    Signal<void(const VaultRingID&, const std::string& storageNodeGUID, const DHTID&, int copies)> chunkReplicated;
    // Has the same signature as chunkReplicated, so a slot connected to both cannot tell which one
    // fired.
    Signal<void(const VaultRingID&, const std::string& storageNodeGUID, const DHTID&, int copies)>
        chunkReplicationFailed;
    Signal<void(const VaultRingID&)> storageAlertsChanged;
    Signal<void(const VaultRingID&, const DHTID&, const ChunkType&, const UserID&, const std::string& signature)>
        chunkStored;
    // Passed as the base class: copying it by value loses the derived type, so a slot that keeps
    // it should use clone().
    Signal<void(const MachineID&, const Poco::Exception&)> peerConnectionFailed;
};

// Owns the storage-side centre from its initialize to its uninitialize.
class NotificationSubsystem : public NotificationSubsystemBase<NotificationCenter> {
public:
    ~NotificationSubsystem() override;
};

} // namespace storage

// The storage-side centre of the running application; always empty in the agent.
boost::shared_ptr<storage::NotificationCenter> getStorageNotificationCenter();

} // namespace zarv
