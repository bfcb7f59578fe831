#pragma once

#include "gui/native/tray.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

namespace zelvo::detail {

// The tray's menus and icon may be delivering the very click whose handler replaces or removes
// them; they go on the next turn of the loop, never inside their own event handling.
struct DeleteLaterDeleter {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

} // namespace zelvo::detail

namespace zelvo {

// The tray over QSystemTrayIcon. The menu is not attached to the icon, so a right click is
// reported instead of opening it.
class QtTray : public Tray {
    Q_OBJECT
public:
    QtTray();
    ~QtTray() override;

    void setIcon(const QString& assetPath) override;
    void setContextMenu(const QList<TrayMenuItem>& items) override;
    void popUpContextMenu() override;
    void notify(const QString& title, const QString& text) override;
    void destroy() override;

    // The menu as installed last (for tests of the host).
    const QMenu* menu() const { return menu_.get(); }

private:
    void onActivated_(QSystemTrayIcon::ActivationReason reason);

    std::unique_ptr<QSystemTrayIcon, detail::DeleteLaterDeleter> icon_;
    std::unique_ptr<QMenu, detail::DeleteLaterDeleter> menu_;
};

} // namespace zelvo
