/*
 * Collects trusted devices whose messages could not be decrypted and hands them out for repair
 * through takeDue, limiting repairs per device and overall.
 */
#include "matrix/crypto/olm_repair.h"

#include "matrix/crypto/device_trust.h"

#include <algorithm>
#include <utility>

namespace matrix::crypto {

void OlmRepair::noteUndecryptable(const QString& sender, const std::string& senderKey, qint64 now)
{
    const std::optional<StoredDevice> device = DeviceTrust(store_).trustedDeviceWithKey(sender, senderKey);
    if (!device)
        return;
    const QString id = idOf(*device);
    const bool noted = std::any_of(due_.begin(), due_.end(), [&](const StoredDevice& due) { return idOf(due) == id; });
    // Waiting devices count towards the cap too: with three repaired within the interval and two
    // due, 3 + 2 < 5 is false and a sixth is dropped.
    if (!noted && !repairedWithin_(id, now) && repairsWithin_(now) + due_.size() < maxPerInterval)
        due_.append(*device);
}

QList<StoredDevice> OlmRepair::takeDue(qint64 now)
{
    // The interval starts at hand-out, whether or not the repair then succeeds.
    for (const StoredDevice& device : std::as_const(due_))
        lastRepair_.insert(idOf(device), now);
    return std::exchange(due_, {});
}

bool OlmRepair::repairedWithin_(const QString& id, qint64 now) const
{
    const auto last = lastRepair_.constFind(id);
    return last != lastRepair_.constEnd() && now - *last < intervalMs;
}

int OlmRepair::repairsWithin_(qint64 now) const
{
    // A device is repaired at most once per interval, so its last repair is its only one in it.
    return int(std::count_if(lastRepair_.cbegin(), lastRepair_.cend(), [&](qint64 at) { return now - at < intervalMs; }));
}

} // namespace matrix::crypto
