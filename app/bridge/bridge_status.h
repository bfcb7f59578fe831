#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <optional>

namespace zelvo {

// The order is the numbering the dashboard and tray rely on.
enum class BridgeState { stopped, starting, running, error };

// One status report of the bridge. `time` is set on running statuses only.
struct BridgeStatus {
    BridgeState state = BridgeState::stopped;
    std::optional<QString> detail;
    std::optional<QDateTime> time;

    bool operator==(const BridgeStatus&) const = default;
};

} // namespace zelvo

Q_DECLARE_METATYPE(zelvo::BridgeStatus)
