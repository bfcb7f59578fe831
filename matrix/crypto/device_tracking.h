#pragma once

#include <QCoroTask>
#include <QStringList>

namespace matrix {
class Api;
class Store;
} // namespace matrix

namespace matrix::crypto {

// Tracks `userIds` and asks keys/query for them and for every tracked user whose device list is
// outdated; keeps only the devices acceptedDevices lets through whose curve25519 key no other device
// holds (refuseSharedCurveKeys), and the users' cross-signing keys. A user the answer leaves out stays
// outdated and is asked again next time.
QCoro::Task<void> refreshDeviceKeys(Api& api, Store& store, QStringList userIds);

} // namespace matrix::crypto
