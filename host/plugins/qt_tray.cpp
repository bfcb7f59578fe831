/*
 * Shows the tray icon, turns clicks on it into signals and opens the menu only when asked to.
 * After destroy() there is no icon, so setIcon and notify do nothing.
 */
#include "plugins/qt_tray.h"

#include <QCursor>

namespace zelvo {

QtTray::QtTray() : icon_(new QSystemTrayIcon), menu_(new QMenu)
{
    connect(icon_.get(), &QSystemTrayIcon::activated, this, &QtTray::onActivated_);
}

QtTray::~QtTray() = default;

void QtTray::setIcon(const QString& assetPath)
{
    if (!icon_)
        return;
    // Assets are compiled into the program under their asset path.
    icon_->setIcon(QIcon(QStringLiteral(":/") + assetPath));
    icon_->show();
}

void QtTray::setContextMenu(const QList<TrayMenuItem>& items)
{
    auto* menu = new QMenu;
    for (const TrayMenuItem& item : items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.label);
        // The key is captured by value because the item belongs to the caller's list, which may be
        // gone by the time of the click.
        connect(action, &QAction::triggered, this, [this, key = item.key] { Q_EMIT menuItemClicked(key); });
    }
    menu_.reset(menu);
}

void QtTray::popUpContextMenu()
{
    if (menu_)
        menu_->popup(QCursor::pos());
}

void QtTray::notify(const QString& title, const QString& text)
{
    if (icon_ && QSystemTrayIcon::supportsMessages())
        icon_->showMessage(title, text, QSystemTrayIcon::Information);
}

void QtTray::destroy()
{
    // Deletion waits for the event loop, so the icon is hidden first to vanish at once.
    if (icon_)
        icon_->hide();
    icon_.reset();
    menu_.reset();
}

void QtTray::onActivated_(QSystemTrayIcon::ActivationReason reason)
{
    // Other reasons, such as a double or middle click, are ignored.
    if (reason == QSystemTrayIcon::Trigger)
        Q_EMIT leftMouseDown();
    else if (reason == QSystemTrayIcon::Context)
        Q_EMIT rightMouseDown();
}

} // namespace zelvo
