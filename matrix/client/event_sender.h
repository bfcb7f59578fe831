#pragma once

#include "base/lifeline.h"

#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

namespace matrix::detail {

class KnownRooms;
class Session;

// Sends room events: encrypted where the room is, refused before sending when too large, retried
// under one transaction ID while the homeserver is away, then kept as the room's last event (local
// echo). The end of the client's lifeline calls off a send that waits for its encryption or its next
// attempt (base::Cancelled); one the homeserver took returns its event ID all the same, without the echo.
class EventSender {
public:
    EventSender(Session& session, KnownRooms& rooms, const base::Lifeline& lifeline);

    // See Client::sendEvent. The arguments are copies, so the caller's need not outlive the send.
    QCoro::Task<QString> send(QString roomId, QString type, nlohmann::json content, QString transactionId);

private:
    Session& session_;
    KnownRooms& rooms_;
    const base::Lifeline& lifeline_;
    // Transaction IDs only need to differ from those of earlier runs of the same device.
    const QString transactionPrefix_;
    quint64 sent_ = 0;
};

} // namespace matrix::detail
