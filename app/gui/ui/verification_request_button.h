#pragma once

#include "base/lifeline.h"

#include <QCoroTask>
#include <QPushButton>

namespace zelvo {

class BridgeService;

// „Mit deinem Konto verifizieren“: asks the owner in their chat for an emoji verification. Usable while
// the bridge runs with encryption and no verification runs, and not while its own request goes out;
// follows the bridge's status and the verification by itself.
class VerificationRequestButton : public QPushButton {
    Q_OBJECT
public:
    // `bridge` must outlive the button.
    VerificationRequestButton(BridgeService& bridge, const QString& objectName, QWidget* parent = nullptr);

Q_SIGNALS:
    // The request did not go out; `text` is for the user.
    void failed(const QString& text);

private:
    void follow_();
    QCoro::Task<void> request_();

    BridgeService& bridge_;
    bool requesting_ = false;
    base::Lifeline lifeline_;
};

} // namespace zelvo
