#pragma once

#include "core/settings/backend_kind.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/settings_window.h"

#include "base/lifeline.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace zelvo {

// The AI service on screen: the kind, the fields of that kind (with the agent's permissions for
// Claude Code), the agent's log-in and the connection test. What it shows is a draft: the settings
// record, which the tray and the autostart start the bridge with, takes it only when saved. The
// fields of a kind live as long as that kind is chosen; the text typed into them is kept across kinds.
class AiServicePage : public QWidget {
    Q_OBJECT
public:
    // `settings` is the process's record; it must outlive the page.
    AiServicePage(BridgeSettings& settings, const SettingsWindow::Dependencies& dependencies,
                  QWidget* parent = nullptr);

    // The service on screen, with what its fields hold.
    const BridgeSettings& draft();
    // Whether the service on screen is another than `running`, the one the bridge runs with.
    bool differsFrom(const BridgeSettings& running);
    // Stores the service on screen in the record; true once stored. A failed save shows no message,
    // and the record stays as stored.
    QCoro::Task<bool> save();

Q_SIGNALS:
    // The service on screen changed: another kind, a switch, a permission, a typed character.
    void changed();
    void notice(const QString& text);

private:
    struct Outcome {
        bool ok;
        QString text;
    };

    void buildTestResult_(QVBoxLayout* column);
    void changeKind_(BackendKind kind);
    // The fields and the log-in button of the kind the draft holds, in place of those of the last.
    void showKindFields_();
    QWidget* makeKindFields_();
    // A field whose text is kept in `value`, which the next kind's field shows again.
    void bindField_(QLineEdit* edit, QString& value);
    void applyFieldsToDraft_();
    void showOutcome_(const std::optional<Outcome>& outcome);
    QCoro::Task<void> testConnection_();
    QCoro::Task<void> logInToAgent_();

    BridgeSettings& settings_;
    BridgeSettings draft_;
    SettingsWindow::Dependencies dependencies_;
    // What the fields hold as typed; the draft takes it trimmed.
    struct {
        QString apiKey;
        QString model;
        QString workingDir;
        QString ollamaUrl;
    } typed_;
    bool testing_ = false;

    QVBoxLayout* column_;
    QComboBox* kinds_;
    QWidget* kindFields_ = nullptr;
    QHBoxLayout* buttons_;
    QPushButton* agentLogIn_ = nullptr; // only for the agents
    QPushButton* test_;
    QFrame* outcomeBox_;
    QLabel* outcomeIcon_;
    QLabel* outcomeText_;
    base::Lifeline lifeline_;
};

} // namespace zelvo
