#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace zelvo {

// One running program per user: a second launch hands over to the first, which shows its window,
// instead of starting a second bridge on the same account and store.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `name`: the per-user name of the meeting point (a local socket).
    explicit SingleInstance(QString name, QObject* parent = nullptr);

    static QString defaultName();

    // True when this process is the one that runs; otherwise the running one has been asked to show
    // itself and this process should end.
    bool claim();

Q_SIGNALS:
    // A later launch asked the running program to show itself.
    void activationRequested();

private:
    bool listen_();

    QString name_;
    QLocalServer server_;
};

} // namespace zelvo
