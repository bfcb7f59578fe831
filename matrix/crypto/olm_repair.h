#pragma once

#include "matrix/store/device_key_store.h"

#include <QHash>
#include <QList>
#include <QString>

#include <string>

namespace matrix::crypto {

// The devices whose Olm session with this one is wedged: a message of theirs that no stored session
// decrypts. Each gets a new session from a fresh one-time key of theirs, opened with an m.dummy that
// they take up as their newest session with us. At most one per device and interval: the messages
// a device sent before the new session reached it fail just the same, and each repair costs it a
// one-time key. Kept in memory only: a restart may allow one repair sooner, for one more one-time key.
class OlmRepair {
public:
    static constexpr qint64 intervalMs = 60LL * 60 * 1000;
    // And at most this many per interval over all devices. An owner has a few devices (a phone, a
    // laptop, a browser), and a wedged session is rare (a device restored from a backup, a lost store),
    // so five cover all of them at once. Without a cap, anyone with many trusted devices (a room member
    // who self-signs a hundred) makes us claim and spend one-time keys, and send, for each of them. A
    // device over the cap is not kept waiting: its next message that fails notes it again.
    static constexpr int maxPerInterval = 5;

    explicit OlmRepair(const DeviceKeyStore& store) : store_(store) {}

    // A message from `senderKey`, claimed by `sender`, that could not be decrypted. Only a device
    // whose keys were fetched, checked and are trusted is repaired; anything else is ignored.
    void noteUndecryptable(const QString& sender, const std::string& senderKey, qint64 now);
    // The devices to repair now; each counts as repaired at `now` from here on.
    QList<StoredDevice> takeDue(qint64 now);

private:
    static QString idOf(const StoredDevice& device) { return device.userId + QLatin1Char(' ') + device.deviceId; }
    bool repairedWithin_(const QString& id, qint64 now) const;
    int repairsWithin_(qint64 now) const;

    const DeviceKeyStore store_;
    QList<StoredDevice> due_;
    QHash<QString, qint64> lastRepair_; // by idOf
};

} // namespace matrix::crypto
