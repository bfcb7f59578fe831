#pragma once

#include "bridge/bridge_status.h"

#include <QFrame>

namespace zelvo {

class BridgeService;

// Shown while the owner's identity is not the one the bridge trusts: what happened, and the one
// confirmation that trusts the new identity. Follows the bridge's status signal by itself.
class IdentityChangeNotice : public QFrame {
    Q_OBJECT
public:
    explicit IdentityChangeNotice(BridgeService& bridge, QWidget* parent = nullptr);

private:
    void follow_();

    BridgeService& bridge_;
};

} // namespace zelvo
