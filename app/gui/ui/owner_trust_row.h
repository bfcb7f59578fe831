#pragma once

#include <QWidget>

class QLabel;

namespace zelvo {

class BridgeService;
class VerificationRequestButton;

// Whether the owner is verified by emoji, and while not, the request of a verification. Shown while the
// bridge runs with encryption and the owner's identity is the one it trusts (a changed one is the
// identity notice's); follows the bridge's status and the verification by itself.
class OwnerTrustRow : public QWidget {
    Q_OBJECT
public:
    // `bridge` must outlive the row.
    explicit OwnerTrustRow(BridgeService& bridge, QWidget* parent = nullptr);

Q_SIGNALS:
    void notice(const QString& text);

private:
    void follow_();

    BridgeService& bridge_;
    QLabel* icon_;
    QLabel* text_;
    VerificationRequestButton* request_;
};

} // namespace zelvo
