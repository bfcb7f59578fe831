#include "matrix/client/client_private.h"
#include "matrix/client/json_access.h"
#include "matrix/client/message_content.h"
#include "base/cancelled.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>
#include <iterator>

namespace matrix {
namespace {

using namespace std::chrono_literals;

// A message is worth waiting for: a homeserver that is away for a few minutes delays it instead of
// losing it. The same transaction ID on every attempt keeps it one event.
constexpr std::chrono::milliseconds retryDelays[] = {1000ms, 3000ms, 10000ms};
constexpr std::chrono::milliseconds sendRetryBudget = 5min;

bool worthRetrying(const std::exception& error)
{
    if (dynamic_cast<const HttpTransportError*>(&error))
        return true;
    const auto* answer = dynamic_cast<const MatrixError*>(&error);
    return answer && (answer->status() >= 500 || answer->status() == 429);
}

} // namespace

QCoro::Task<QString> Client::sendText(const QString& roomId, const QString& text, TextFormat format,
                                      QString transactionId)
{
    const nlohmann::json message = detail::textMessageContent(text, d_->userId, format == TextFormat::markdown);
    // Named, not temporaries: GCC 12 destroys a temporary inside a co_await twice.
    const QString type = QStringLiteral("m.room.message");
    co_return co_await sendEvent(roomId, type, message, transactionId);
}

QCoro::Task<QString> Client::sendEvent(const QString& roomId, const QString& eventType, const nlohmann::json& message,
                                       QString transactionId)
{
    const Room* room = d_->rooms.find(roomId);
    if (!room)
        throw ClientError(ClientError::Kind::unknownRoom, roomId);
    QString type = eventType;
    nlohmann::json content = message;
    QPointer<Client> self(this);
    if (room->encryptionAlgorithm()) {
        content = co_await d_->crypto->encrypt(*room, type, message);
        if (!self || d_->disposed)
            throw base::Cancelled();
        type = QStringLiteral("m.room.encrypted");
    }
    // Refused here rather than by the homeserver, so the caller can shorten it and try again.
    if (content.dump().size() > maxContentBytes)
        throw ContentTooLargeError();

    // One transaction ID for every attempt: the homeserver turns a repeated one into the first event.
    const QString txnId =
        transactionId.isEmpty() ? d_->txnPrefix + '.' + QString::number(++d_->txnCounter) : transactionId;
    const QString path = "/rooms/" + detail::segment(roomId) + "/send/" + detail::segment(type) + '/'
        + detail::segment(txnId);
    nlohmann::json answer;
    QElapsedTimer waited;
    waited.start();
    for (std::size_t attempt = 0;; ++attempt) {
        const std::chrono::milliseconds delay = retryDelays[std::min(attempt, std::size(retryDelays) - 1)];
        try {
            answer = co_await d_->api.call("PUT", path, content);
            break;
        } catch (const std::exception& error) {
            if (d_->disposed || !worthRetrying(error) || waited.elapsed() + delay.count() > sendRetryBudget.count())
                throw;
        }
        co_await QCoro::sleepFor(delay);
        if (!self || d_->disposed)
            throw base::Cancelled();
    }
    const std::optional<QString> eventId = detail::stringAt(answer, "event_id");
    if (!eventId)
        throw ClientError(ClientError::Kind::badSendAnswer);

    // Local echo: the room's last event is ours until sync brings the homeserver's copy.
    if (Room* echoRoom = d_->rooms.find(roomId)) {
        Event echo;
        echo.roomId = roomId;
        echo.eventId = *eventId;
        echo.sender = d_->userId;
        echo.type = eventType;
        echo.content = message;
        echo.originServerTs = QDateTime::currentMSecsSinceEpoch();
        echo.unsignedData = {{"transaction_id", txnId.toStdString()}};
        echoRoom->lastEvent = std::move(echo);
    }
    if (!d_->disposed)
        Q_EMIT synced();
    co_return *eventId;
}

} // namespace matrix
