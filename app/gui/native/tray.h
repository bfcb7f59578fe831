#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace zelvo {

// One entry of the tray's context menu: an item with a key and a label, or a separator.
struct TrayMenuItem {
    QString key;
    QString label;
    bool separator = false;

    static TrayMenuItem item(QString key, QString label) { return {std::move(key), std::move(label), false}; }
    static TrayMenuItem separatorItem() { return {{}, {}, true}; }
    bool operator==(const TrayMenuItem&) const = default;
};

// The menu-bar icon with its context menu, supplied by the native host. The menu is never shown
// by the icon itself: a right click is reported and the listener decides to pop it up.
class Tray : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // `assetPath` names an image among the program's assets ("assets/…").
    virtual void setIcon(const QString& assetPath) = 0;
    virtual void setContextMenu(const QList<TrayMenuItem>& items) = 0;
    virtual void popUpContextMenu() = 0;
    // A message beside the icon, for what wants the user while the window may be closed; nothing on a
    // desktop whose tray shows none.
    virtual void notify(const QString& title, const QString& text) = 0;
    virtual void destroy() = 0;

Q_SIGNALS:
    void leftMouseDown();
    void rightMouseDown();
    void menuItemClicked(const QString& key);
};

} // namespace zelvo
