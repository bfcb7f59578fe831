/*
 * Holds the look the widgets share: a colour for each bridge state, a helper that resizes fonts,
 * and one style sheet. The sheet finds its targets by widget class, object name and dynamic
 * property, so it works only together with the code that sets those names and values, such as the
 * `kind` of a button or the `tone` of the verification panel. Font sizes are left out of the sheet
 * and go through scaleFont instead.
 */
#include "gui/ui/theme.h"

#include <QFont>
#include <QWidget>

namespace zelvo::theme {

// Stopped, and a value outside the enum, fall through to the grey at the end.
QColor stateColor(BridgeState state)
{
    switch (state) {
    case BridgeState::starting:
        return {0xE0, 0x8A, 0x1E};
    case BridgeState::running:
        return {0x2E, 0x9D, 0x57};
    case BridgeState::error:
        return {0xD1, 0x45, 0x3B};
    case BridgeState::stopped:
        break;
    }
    return {0x80, 0x89, 0x93};
}

// Multiplies the size the widget's font has at the time of the call, so calls add up: 10 pt scaled
// by 1.05 and then by 0.88 ends at 9.24 pt. The font must be sized in points, since Qt reports -1
// as the point size of one set in pixels.
void scaleFont(QWidget* widget, qreal factor, int weight)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    // The default of -1 keeps the weight the font already has.
    if (weight >= 0)
        font.setWeight(QFont::Weight(weight));
    widget->setFont(font);
}

QString styleSheet()
{
    // Names and property values here must match the strings set in code letter for letter; a
    // mismatch raises no error, the rule just does not apply. The `tone` rules of
    // verificationPanel give only background and border, so the radius of 10px still comes from
    // its base rule, while testResultBox has no base rule and gets its box only once `outcome` is
    // "ok" or "error". The transparent QLabel rule lets the tint of a box show through its texts.
    return QStringLiteral(R"(
QWidget#screen { background: #F6F8FA; }
QScrollArea#screenScroll { border: none; background: #F6F8FA; }

QLineEdit {
    background: white; border: 1px solid #C9D1D9; border-radius: 6px; padding: 6px 8px;
    selection-background-color: #3380B2; lineedit-password-character: 8226;
}
QLineEdit:focus { border: 1px solid #3380B2; }
QLineEdit:disabled { background: #EEF1F4; color: #8A949E; }

QComboBox {
    background: white; border: 1px solid #C9D1D9; border-radius: 6px; padding: 6px 8px;
}
QComboBox:focus { border: 1px solid #3380B2; }
QComboBox::drop-down { border: none; width: 28px; }
QComboBox::down-arrow { image: none; }
QComboBox QAbstractItemView {
    background: white; border: 1px solid #C9D1D9; selection-background-color: #DCEAF4;
    selection-color: #1F2A33; outline: none;
}

QPushButton { border-radius: 6px; padding: 7px 16px; min-height: 20px; }
QPushButton[kind="primary"] { background: #3380B2; color: white; border: none; font-weight: 600; }
QPushButton[kind="primary"]:hover { background: #2D74A3; }
QPushButton[kind="primary"]:pressed { background: #27668F; }
QPushButton[kind="primary"]:disabled { background: #A7C6DC; }
QPushButton[kind="outlined"] { background: white; color: #2D74A3; border: 1px solid #3380B2; }
QPushButton[kind="outlined"]:hover { background: #EEF5FA; }
QPushButton[kind="outlined"]:disabled { color: #9DBBD0; border-color: #BCD3E3; }
QPushButton[kind="text"] { background: transparent; color: #2D74A3; border: none; padding: 6px 8px; }
QPushButton[kind="text"]:hover { background: #E6EFF6; }
QPushButton[kind="text"]:disabled { color: #A3ACB5; }

QCheckBox { spacing: 8px; }

QFrame#hintBox { background: #EAF3FA; border: 1px solid #A4C8E1; border-radius: 8px; }
QFrame#disclaimer { background: #FCEDEC; border: 1px solid #E4A7A2; border-radius: 8px; }
QFrame#testResultBox[outcome="ok"] { background: #E7F5EC; border: 1px solid #8FCBA5; border-radius: 8px; }
QFrame#testResultBox[outcome="error"] { background: #FCEDEC; border: 1px solid #E4A7A2; border-radius: 8px; }
QFrame#signOutTrouble { background: #FCEDEC; border: 1px solid #E4A7A2; border-radius: 8px; }
QFrame#verificationPanel { background: white; border: 1px solid #A4C8E1; border-radius: 10px; }
QFrame#verificationPanel[tone="success"] { background: #E7F5EC; border: 1px solid #8FCBA5; }
QFrame#verificationPanel[tone="warning"] { background: #FCEDEC; border: 1px solid #E4A7A2; }
QFrame#hintBox QLabel, QFrame#disclaimer QLabel, QFrame#testResultBox QLabel, QFrame#signOutTrouble QLabel,
QFrame#statusCard QLabel, QFrame#verificationPanel QLabel { background: transparent; border: none; }
QFrame#divider { background: #D5DCE2; border: none; max-height: 1px; min-height: 1px; }

QLabel#loginError { color: #C62828; }
QLabel#notice { background: #2F3740; color: white; border-radius: 6px; padding: 9px 14px; }
)");
}

} // namespace zelvo::theme
