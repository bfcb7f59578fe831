#pragma once

#include <QNetworkReply>
#include <QObject>

namespace matrix::detail {

// Fires once the reply has news of any kind (headers, data, end), so a coroutine can await
// "whatever comes next" with a single qCoro(signal).
class ReplySignal : public QObject {
    Q_OBJECT
public:
    explicit ReplySignal(QNetworkReply* reply)
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplySignal::changed);
        connect(reply, &QNetworkReply::readyRead, this, &ReplySignal::changed);
        connect(reply, &QNetworkReply::finished, this, &ReplySignal::changed);
    }

Q_SIGNALS:
    void changed();
};

} // namespace matrix::detail
