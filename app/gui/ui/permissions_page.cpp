/*
 * Lets the user edit the agent's permission flags directly in the draft: a click writes its flag
 * at once and then emits changed. Four check boxes are built from a table that pairs each one with
 * a flag, and a switch below them sets full access. setFullAccess_ keeps the draft's flag and the
 * enabled state of the boxes in step, both for the initial state and for later clicks.
 */
#include "gui/ui/permissions_page.h"

#include "core/settings/bridge_settings.h"
#include "gui/ui/toggle_switch.h"
#include "gui/ui/ui_kit.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace zelvo {

PermissionsPage::PermissionsPage(BridgeSettings& draft, QWidget* parent) : QWidget(parent), draft_(draft)
{
    QVBoxLayout* column = ui::sectionColumn(this);
    column->addSpacing(4);
    column->addWidget(ui::heading(QStringLiteral("Was darf der Agent?")));
    column->addWidget(ui::hintBox(QStringLiteral(
        "Aktionen (Befehle ausführen, im Netz recherchieren) gehen nur mit den Login-/CLI-Diensten — derzeit Claude "
        "Code. API-Key-Dienste und Ollama können nur chatten, keine Aktionen ausführen.\nStandard: nur Lesen. Hake "
        "an, was du erlaubst — du bist für die Folgen selbst verantwortlich.")));

    struct Permission {
        const char* objectName;
        QString label;
        // A pointer to member names the flag without naming an object, so one loop can both read
        // and write it through draft_.
        bool BridgeSettings::*flag;
    };
    const Permission permissions[] = {
        {"permWeb", QStringLiteral("Internet-Recherche (Websuche + Seiten abrufen)"), &BridgeSettings::permWeb},
        {"permDocker", QStringLiteral("Docker steuern (docker-Befehle)"), &BridgeSettings::permDocker},
        {"permSmartHome", QStringLiteral("Smart Home steuern (Home Assistant via curl)"), &BridgeSettings::permSmartHome},
        {"permFiles", QStringLiteral("Dateien ändern (schreiben/bearbeiten)"), &BridgeSettings::permFiles},
    };
    auto* boxes = new QVBoxLayout;
    boxes->setSpacing(6);
    for (const Permission& permission : permissions) {
        auto* box = new QCheckBox(permission.label);
        box->setObjectName(QString::fromLatin1(permission.objectName));
        box->setChecked(draft_.*permission.flag);
        // Qt emits clicked for the user's clicks but not for setChecked, so filling the page
        // doesn't report a change. The flag is captured by value because the table is a local that
        // is gone when the constructor returns.
        connect(box, &QCheckBox::clicked, this, [this, flag = permission.flag](bool on) {
            draft_.*flag = on;
            Q_EMIT changed();
        });
        boxes->addWidget(box);
        // Kept so that setFullAccess_ can enable and disable the boxes later.
        boxes_ << box;
    }
    column->addLayout(boxes);

    column->addWidget(ui::divider());
    ToggleSwitch* full = ui::switchRow(column, QStringLiteral("Voller Zugriff — Agent darf ALLES"),
                                       QStringLiteral("Überschreibt die Auswahl oben (bypassPermissions). Maximale "
                                                      "Macht, höchstes Risiko."),
                                       QStringLiteral("fullAccessSwitch"), true);
    full->setChecked(draft_.fullAccess);
    connect(full, &ToggleSwitch::clicked, this, [this](bool on) {
        setFullAccess_(on);
        Q_EMIT changed();
    });
    // Needs boxes_ to be filled already. It writes the draft's own value back and greys out the
    // boxes if full access is on, without emitting changed.
    setFullAccess_(draft_.fullAccess);
}

void PermissionsPage::setFullAccess_(bool on)
{
    // With permWeb ticked, switching full access on and off again leaves permWeb ticked, since
    // only the enabled state of its box changes.
    draft_.fullAccess = on;
    // Full access lifts every restriction; the single flags stay as they were underneath.
    for (QCheckBox* box : boxes_)
        box->setEnabled(!on);
}

} // namespace zelvo
