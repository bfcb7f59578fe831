#include "gui/ui/theme.h"
#include "gui/ui/ui_icons.h"
#include "gui/ui/ui_kit.h"

#include "qt_printers.h"

#include <QApplication>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

using namespace zelvo;

namespace {

// Pages keep their buttons for good and only mark them busy for a while: once no longer busy, a button
// must look and act as before.
TEST(BusyButtonTest, ComesBackAsItWas)
{
    QWidget page;
    page.setStyleSheet(theme::styleSheet());
    auto* column = new QVBoxLayout(&page);
    QPushButton* button = ui::button(QStringLiteral("Jetzt neu starten"), ui::ButtonKind::outlined,
                                     QStringLiteral("restartButton"));
    button->setIcon(icons::refresh(theme::primary));
    button->setMinimumWidth(30);
    column->addWidget(button);
    page.show();
    const QSize idleHint = button->sizeHint();
    const qint64 icon = button->icon().cacheKey();
    const QImage idle = button->grab().toImage();

    ui::setBusy(button, true);
    ui::setBusy(button, true);
    EXPECT_EQ(button->text(), "");
    EXPECT_TRUE(button->icon().isNull());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->findChildren<QWidget*>("restartButtonSpinner").size(), 1);
    EXPECT_EQ(button->minimumWidth(), idleHint.width()) << "keeps its width without its label";

    ui::setBusy(button, false);
    EXPECT_EQ(button->text(), "Jetzt neu starten");
    EXPECT_EQ(button->icon().cacheKey(), icon);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->findChild<QWidget*>("restartButtonSpinner"), nullptr);
    EXPECT_EQ(button->layout(), nullptr);
    EXPECT_EQ(button->minimumWidth(), 30);
    EXPECT_EQ(button->sizeHint(), idleHint);
    EXPECT_EQ(button->grab().toImage(), idle);
}

// A control that is switched off under the keyboard focus must not hand the focus on to the next
// button, which the next key press would set off; the page's scroll area takes it.
TEST(FocusedControlTest, SwitchedOffGivesTheFocusToTheScrollArea)
{
    struct Case {
        const char* name;
        std::function<void(QPushButton*)> switchOff;
    };
    const Case cases[] = {
        {"disabled", [](QPushButton* b) { ui::enable(b, false); }},
        {"busy", [](QPushButton* b) { ui::setBusy(b, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* area = new QScrollArea;
        (new QVBoxLayout(&window))->addWidget(area);
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        QPushButton* test = ui::button(QStringLiteral("Verbindung testen"), ui::ButtonKind::outlined,
                                       QStringLiteral("testButton"));
        QPushButton* save = ui::button(QStringLiteral("Speichern"), ui::ButtonKind::outlined,
                                       QStringLiteral("saveButton"));
        column->addWidget(test);
        column->addWidget(save);
        area->setWidget(page);
        window.show();
        QApplication::setActiveWindow(&window);

        test->setFocus();
        c.switchOff(test);
        EXPECT_FALSE(test->isEnabled());
        EXPECT_EQ(window.focusWidget(), area);

        // Without the focus it moves nothing.
        ui::setBusy(test, false);
        ui::enable(test, true);
        save->setFocus();
        c.switchOff(test);
        EXPECT_EQ(window.focusWidget(), save);
    }
}

} // namespace
