#pragma once

#include "core/bridge/owner_verification.h"

#include <QFrame>
#include <QList>

class QLabel;
class QPushButton;

namespace zelvo {

// The owner's emoji verification in the window: what it waits for, the seven emoji with their German
// names (or the three numbers) to compare with the owner's device and the two answers, and how it
// ended. Follows the verification by itself; shown from its start until the owner closes it after its
// end, and again at its next change.
class VerificationPanel : public QFrame {
    Q_OBJECT
public:
    // `verification` must outlive the panel.
    explicit VerificationPanel(OwnerVerification& verification, QWidget* parent = nullptr);

private:
    struct Tile {
        QLabel* symbol;
        QLabel* name;
    };

    void follow_(const VerificationState& state);
    void showCode_(const matrix::ShortAuthString& code);
    // Each answer is given once: its buttons stay off until the verification moves on.
    void answer_(void (OwnerVerification::*answer)());

    OwnerVerification& verification_;
    QLabel* text_;
    QWidget* emoji_;
    QList<Tile> tiles_;
    QLabel* decimals_;
    QPushButton* cancel_;
    QPushButton* close_;
    QPushButton* mismatch_;
    QPushButton* match_;
};

} // namespace zelvo
