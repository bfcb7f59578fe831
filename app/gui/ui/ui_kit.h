#pragma once

#include <QString>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace zelvo {

class ToggleSwitch;

// The building blocks the settings window's screens are made of; the look lives in theme.cpp.
namespace ui {

enum class ButtonKind { primary, outlined, text };

QPushButton* button(const QString& text, ButtonKind kind, const QString& objectName);
// A busy button is disabled and shows a spinner instead of its label, keeping its width.
void showBusy(QPushButton* button);

QLabel* title(const QString& text);
QLabel* subtitle(const QString& text);
QLabel* caption(const QString& text);
QLabel* heading(const QString& text);
QFrame* divider();

// A label above a text field; both are added to `column`.
QLineEdit* field(QVBoxLayout* column, const QString& label, const QString& objectName);

// Rounded light-blue box with an information icon.
QFrame* hintBox(const QString& text);
// Rounded light-red box with the note that the user answers for what the agent does.
QFrame* disclaimer();

// A title (and an explanation underneath) with a switch at the right end, added to `column`.
ToggleSwitch* switchRow(QVBoxLayout* column, const QString& title, const QString& explanation,
                        const QString& objectName, bool compact = false);

} // namespace ui
} // namespace zelvo
