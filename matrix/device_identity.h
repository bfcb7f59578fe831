#pragma once

#include <QString>

namespace matrix {

// One device's identity as the homeserver serves it.
struct DeviceIdentity {
    QString userId;
    QString deviceId;
};

} // namespace matrix
