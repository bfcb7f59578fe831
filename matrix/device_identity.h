#pragma once

#include <QString>

namespace matrix {

// One device's identity as the homeserver serves it.
struct DeviceIdentity {
    QString userId;
    QString deviceId;
    // The name its user gave it, as keys/query served it; empty when none.
    QString displayName;
};

} // namespace matrix
