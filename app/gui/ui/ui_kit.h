#pragma once

#include <QString>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace zelvo {

class ToggleSwitch;

// The building blocks the settings window's screens are made of; the look lives in theme.cpp.
namespace ui {

// A page's column: its margins and the spacing between its parts.
QVBoxLayout* pageColumn(QWidget* page);
// The column of a section within a page: no margins and the page's spacing, so that its parts stand
// as if they were the page's own.
QVBoxLayout* sectionColumn(QWidget* section);

// Enables or disables `widget`. Disabled while it has the focus, it hands the focus to the closest
// enclosing widget that takes it (a page's scroll area), not to the next one in the tab order as Qt
// would, which the next key press would then set off.
void enable(QWidget* widget, bool enabled);

// Sets a property the style sheet selects on (`QFrame#box[tone="warning"]`) and has the style read it
// again; the frame takes its border's width from the style only when told that it changed.
void setStyleProperty(QWidget* widget, const char* name, const QString& value);

enum class ButtonKind { primary, outlined, text };

QPushButton* button(const QString& text, ButtonKind kind, const QString& objectName);
// Gives a button made elsewhere (a subclass) the look and name `button` gives its own.
void dressButton(QPushButton* button, ButtonKind kind, const QString& objectName);
// A busy button is disabled and shows a spinner instead of its label, keeping its width; no longer
// busy, it shows its label again and is enabled.
void setBusy(QPushButton* button, bool busy);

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
