#pragma once

#include <QList>
#include <QWidget>

class QCheckBox;

namespace zelvo {

class BridgeSettings;

// What the Claude Code agent may do: four actions to allow one by one, and full access over all of
// them. It edits the draft of the AI service it is part of; the settings record takes it when saved.
class PermissionsPage : public QWidget {
    Q_OBJECT
public:
    // `draft` must outlive the page.
    explicit PermissionsPage(BridgeSettings& draft, QWidget* parent = nullptr);

Q_SIGNALS:
    void changed();

private:
    void setFullAccess_(bool on);

    BridgeSettings& draft_;
    QList<QCheckBox*> boxes_;
};

} // namespace zelvo
