#pragma once

#include "core/bridge/bridge_status.h"

#include "matrix/device_identity.h"

#include <QFrame>

#include <optional>

class QLabel;
class QPushButton;

namespace zelvo {

class BridgeService;
class VerificationRequestButton;

// Shown while the owner's identity is not the one the bridge trusts: what happened, the pinned and the
// served master key as fingerprints to compare, and the one confirmation, which trusts exactly the key
// shown. While the server serves no key there is nothing to confirm. An owner verified by emoji is
// confirmed only by a new verification, which it offers instead. Follows the bridge's status signal
// and the verification by itself.
class IdentityChangeNotice : public QFrame {
    Q_OBJECT
public:
    explicit IdentityChangeNotice(BridgeService& bridge, QWidget* parent = nullptr);

private:
    void follow_();
    void confirm_();

    // What the notice shows: the change, and whether the owner was verified by emoji.
    struct Shown {
        matrix::IdentityChange change;
        bool verified = false;
        bool operator==(const Shown&) const = default;
    };

    BridgeService& bridge_;
    std::optional<Shown> shown_;
    QLabel* text_;
    QLabel* pinned_;
    QLabel* served_;
    QLabel* compareHint_;
    QLabel* refusal_;
    QPushButton* trust_;
    VerificationRequestButton* verify_;
};

} // namespace zelvo
