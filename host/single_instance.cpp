#include "single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace zelvo {
namespace {

const QByteArray showRequest = QByteArrayLiteral("show\n");
constexpr int handOverMs = 2000;

} // namespace

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name))
{
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().startsWith(showRequest.trimmed()))
                    Q_EMIT activationRequested();
                socket->disconnectFromServer();
            });
        }
    });
}

QString SingleInstance::defaultName()
{
    // A path in the user's own runtime directory keeps other users out of it.
    QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty())
        directory = QDir::tempPath();
    return directory + QStringLiteral("/de.zelvo.ai-rivuvu.socket");
}

bool SingleInstance::claim()
{
    if (listen_())
        return true;
    QLocalSocket running;
    running.connectToServer(name_);
    if (running.waitForConnected(handOverMs)) {
        running.write(showRequest);
        running.waitForBytesWritten(handOverMs);
        running.disconnectFromServer();
        return false;
    }
    // Left behind by a program that ended without cleaning up.
    QLocalServer::removeServer(name_);
    return listen_();
}

bool SingleInstance::listen_()
{
    // No socket options: with them Qt replaces an existing socket instead of failing. The user's
    // runtime directory already keeps others out, and a "show" is all the socket accepts.
    return server_.listen(name_);
}

} // namespace zelvo
