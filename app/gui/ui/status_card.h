#pragma once

#include "core/bridge/bridge_status.h"

#include <QFrame>

class QLabel;

namespace zelvo {

class BridgeService;
class ElidedLabel;

// The bridge's live status: a box tinted in the state's colour with a dot, the state's name and the
// status detail. Follows the bridge's status signal by itself, independent of window rebuilds.
class StatusCard : public QFrame {
    Q_OBJECT
public:
    // Starts from the bridge's current status.
    explicit StatusCard(BridgeService& bridge, QWidget* parent = nullptr);

    void showStatus(const zelvo::BridgeStatus& status);

    static QString label(BridgeState state);

private:
    QLabel* dot_;
    QLabel* label_;
    ElidedLabel* detail_;
};

} // namespace zelvo
