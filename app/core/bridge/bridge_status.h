#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <optional>

namespace zelvo {

// The order is the numbering the dashboard and tray rely on.
enum class BridgeState { stopped, starting, running, error };

// What the bridge's switch does in `state`, in the window and in the tray alike: it stops a bridge that
// starts or runs, and starts it otherwise (also after an error, which may leave a run behind).
inline bool switchStopsBridge(BridgeState state)
{
    return state == BridgeState::starting || state == BridgeState::running;
}

// One status report of the bridge. `time` is set on running statuses only.
struct BridgeStatus {
    BridgeState state = BridgeState::stopped;
    std::optional<QString> detail;
    std::optional<QDateTime> time;

    bool operator==(const BridgeStatus&) const = default;
};

} // namespace zelvo

Q_DECLARE_METATYPE(zelvo::BridgeStatus)
