#pragma once

#include <QFrame>

#include <functional>

namespace zelvo {

class BridgeService;
class BridgeSettings;

// Shown while the bridge runs with another AI service than the one on screen: a change takes effect
// at the next start, and "Jetzt neu starten" asks for that start now. Follows the bridge's status by
// itself, the screen when told by `recheck`; `differs` compares the screen with the settings of the run.
class RestartOffer : public QFrame {
    Q_OBJECT
public:
    RestartOffer(BridgeService& bridge, std::function<bool(const BridgeSettings& running)> differs,
                 QWidget* parent = nullptr);

    static const QString text;

    // Looks again whether the screen differs from the run, after the AI service on screen changed.
    void recheck();

Q_SIGNALS:
    void restartRequested();

private:

    BridgeService& bridge_;
    std::function<bool(const BridgeSettings&)> differs_;
};

} // namespace zelvo
