/*
 * Makes the widgets the screens are put together from and gives them the names and properties the
 * theme's style sheet selects on. Plain factories return a widget without a parent, which the
 * caller's layout adopts; field and switchRow add themselves to a given column and return only the
 * part the caller works with. The rest changes widgets that already exist: enable looks after the
 * focus, setStyleProperty restyles, and setBusy swaps a button's label for a spinner and back,
 * keeping what it needs for that on the button itself.
 */
#include "gui/ui/ui_kit.h"

#include "gui/ui/busy_spinner.h"
#include "gui/ui/theme.h"
#include "gui/ui/toggle_switch.h"
#include "gui/ui/ui_icons.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace zelvo::ui {
namespace {

// These words are the values of `kind` in the style sheet's QPushButton rules; rename them there
// as well.
const char* kindName(ButtonKind kind)
{
    switch (kind) {
    case ButtonKind::primary:
        return "primary";
    case ButtonKind::outlined:
        return "outlined";
    case ButtonKind::text:
        break;
    }
    return "text";
}

QLabel* wrapped(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The object name picks the box's colours in the style sheet, and the text label's name is derived
// from it: "hintBox" gives "hintBoxText".
QFrame* iconBox(const QString& objectName, const QPixmap& icon, const QString& text)
{
    auto* box = new QFrame;
    box->setObjectName(objectName);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    auto* iconLabel = new QLabel;
    iconLabel->setPixmap(icon);
    iconLabel->setAlignment(Qt::AlignTop);
    // Aligned to the top, the icon stays beside the first line when the text wraps.
    row->addWidget(iconLabel, 0, Qt::AlignTop);
    QLabel* body = wrapped(text);
    body->setObjectName(objectName + QStringLiteral("Text"));
    theme::scaleFont(body, 0.9);
    row->addWidget(body, 1);
    return box;
}

// Shared by pageColumn and sectionColumn, so that a section's parts keep the same distance as the
// page's.
constexpr int columnSpacing = 14;

} // namespace

QVBoxLayout* pageColumn(QWidget* page)
{
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(columnSpacing);
    return column;
}

QVBoxLayout* sectionColumn(QWidget* section)
{
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(columnSpacing);
    return column;
}

void enable(QWidget* widget, bool enabled)
{
    // Asks the window for its focus widget instead of calling hasFocus, which is false while the
    // window is inactive although the widget would get the focus back.
    if (!enabled && widget->window()->focusWidget() == widget) {
        // The search ends before the window itself. If no widget on the way takes the focus by
        // Tab, nothing is moved here and Qt's own choice applies.
        for (QWidget* outer = widget->parentWidget(); outer && !outer->isWindow(); outer = outer->parentWidget()) {
            if (outer->focusPolicy() & Qt::TabFocus) {
                outer->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    // Has to come after the focus was handed on, because disabling a focused widget makes Qt move
    // the focus at once.
    widget->setEnabled(enabled);
}

void setStyleProperty(QWidget* widget, const char* name, const QString& value)
{
    widget->setProperty(name, value);
    // A property selector is evaluated when the widget is polished, so a new value shows only
    // after the style has let go of the widget and polished it again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    QEvent styleChange(QEvent::StyleChange);
    QCoreApplication::sendEvent(widget, &styleChange);
}

QPushButton* button(const QString& text, ButtonKind kind, const QString& objectName)
{
    auto* b = new QPushButton(text);
    dressButton(b, kind, objectName);
    return b;
}

// Setting `kind` plainly is enough for a button that has not been polished yet; to change it on
// one already shown, use setStyleProperty.
void dressButton(QPushButton* b, ButtonKind kind, const QString& objectName)
{
    b->setObjectName(objectName);
    b->setProperty("kind", kindName(kind));
    b->setCursor(Qt::PointingHandCursor);
}

// The spinner child is the busy flag: it exists exactly while the button is busy. It is found by a
// name derived from the button's, so the object name must not change in between. The button must
// have no layout of its own, because the spinner brings one.
void setBusy(QPushButton* b, bool busy)
{
    const QString spinnerName = b->objectName() + QStringLiteral("Spinner");
    auto* spinner = b->findChild<BusySpinner*>(spinnerName, Qt::FindDirectChildrenOnly);
    // A repeated call changes nothing. Without this, a second busy call would save the emptied
    // label as the idle one and the text would be lost.
    if (busy == (spinner != nullptr))
        return;
    if (!busy) {
        // Gone at once, not later: whoever looks for the spinner next must not find it.
        delete spinner;
        // A widget holds only one layout, so this one must go before the next busy phase can
        // install its own.
        delete b->layout();
        b->setMinimumWidth(b->property("idleMinimumWidth").toInt());
        b->setText(b->property("idleText").toString());
        b->setIcon(b->property("idleIcon").value<QIcon>());
        // Enables the button whatever it was before; a caller that wants it disabled must do so
        // after this call.
        b->setEnabled(true);
        return;
    }
    b->setProperty("idleMinimumWidth", b->minimumWidth());
    b->setProperty("idleText", b->text());
    b->setProperty("idleIcon", QVariant::fromValue(b->icon()));
    // The size hint includes the style sheet's padding only once the button is polished. It must
    // also be read while text and icon are still there, since it becomes the minimum width that
    // keeps the button from shrinking.
    b->ensurePolished();
    b->setMinimumWidth(b->sizeHint().width());
    b->setText(QString());
    b->setIcon(QIcon());
    // Goes through enable because a button just clicked often has the focus.
    enable(b, false);
    const bool filled = b->property("kind").toString() == QLatin1String("primary");
    // White stands out on the filled primary button; the other kinds have a light background and
    // get the primary colour.
    spinner = new BusySpinner(filled ? QColor(Qt::white) : theme::primary);
    spinner->setObjectName(spinnerName);
    auto* layout = new QHBoxLayout(b);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(spinner, 0, Qt::AlignCenter);
}

QLabel* title(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("title"));
    theme::scaleFont(label, 1.7, QFont::Bold);
    return label;
}

QLabel* subtitle(const QString& text)
{
    QLabel* label = wrapped(text);
    label->setObjectName(QStringLiteral("subtitle"));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(theme::secondaryText.name()));
    theme::scaleFont(label, 1.05);
    return label;
}

QLabel* caption(const QString& text)
{
    QLabel* label = wrapped(text);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(theme::secondaryText.name()));
    theme::scaleFont(label, 0.88);
    return label;
}

QLabel* heading(const QString& text)
{
    auto* label = new QLabel(text);
    theme::scaleFont(label, 1.15, QFont::Bold);
    return label;
}

QFrame* divider()
{
    auto* line = new QFrame;
    // The line's height of 1px and its colour come from the style sheet rule for this name; the
    // frame itself draws nothing.
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::NoFrame);
    return line;
}

QLineEdit* field(QVBoxLayout* column, const QString& label, const QString& objectName)
{
    auto* edit = new QLineEdit;
    edit->setObjectName(objectName);
    auto* caption = new QLabel(label);
    caption->setBuddy(edit);
    theme::scaleFont(caption, 0.92, QFont::DemiBold);
    // A nested layout with a spacing of 4 keeps the caption close to its field, while the column's
    // own spacing separates the pair from its neighbours.
    auto* pair = new QVBoxLayout;
    pair->setSpacing(4);
    pair->addWidget(caption);
    pair->addWidget(edit);
    column->addLayout(pair);
    return edit;
}

QFrame* hintBox(const QString& text)
{
    return iconBox(QStringLiteral("hintBox"), icons::info(theme::primary), text);
}

QFrame* disclaimer()
{
    return iconBox(QStringLiteral("disclaimer"), icons::error(QColor(0xD1, 0x45, 0x3B)),
                   QStringLiteral("Du bist selbst verantwortlich für das, was dein Agent tut. Die Brücke "
                                  "leitet deine Nachrichten an den von dir konfigurierten AI-Dienst weiter. "
                                  "Für die meisten Dienste brauchst du ein eigenes Abo bzw. einen eigenen "
                                  "API-Schlüssel."));
}

ToggleSwitch* switchRow(QVBoxLayout* column, const QString& title, const QString& explanation,
                        const QString& objectName, bool compact)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(compact ? 1 : 3);
    QLabel* titleLabel = wrapped(title);
    theme::scaleFont(titleLabel, compact ? 0.95 : 1.0, QFont::DemiBold);
    texts->addWidget(titleLabel);
    // An empty explanation adds no label, so no blank line is left under the title.
    if (!explanation.isEmpty())
        texts->addWidget(caption(explanation));
    row->addLayout(texts, 1);
    auto* toggle = new ToggleSwitch;
    toggle->setObjectName(objectName);
    // The switch paints no text, so a screen reader needs the title as its name.
    toggle->setAccessibleName(title);
    row->addWidget(toggle, 0, Qt::AlignTop);
    column->addLayout(row);
    return toggle;
}

} // namespace zelvo::ui
