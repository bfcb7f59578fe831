#include "matrix/client/event_sender.h"

#include "matrix/client.h"
#include "matrix/client/json_access.h"
#include "matrix/client/known_rooms.h"
#include "matrix/client/session.h"
#include "base/cancelled.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <iterator>

namespace matrix::detail {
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

QString randomPrefix()
{
    const quint64 value = QRandomGenerator::system()->generate64();
    return QString::number(value, 36);
}

} // namespace

EventSender::EventSender(Session& session, KnownRooms& rooms, const base::Lifeline& lifeline)
    : session_(session), rooms_(rooms), lifeline_(lifeline), transactionPrefix_(randomPrefix())
{
}

QCoro::Task<QString> EventSender::send(QString roomId, QString eventType, nlohmann::json message, QString transactionId)
{
    const Room* room = rooms_.find(roomId);
    if (!room)
        throw ClientError(ClientError::Kind::unknownRoom, roomId);
    const base::Lifeline::Witness alive = lifeline_.witness();
    QString type = eventType;
    nlohmann::json content = message;
    if (room->encryptionAlgorithm()) {
        // The relation stays readable for the homeserver, which aggregates edits and reactions by it;
        // receivers take it from there and ignore one inside the payload.
        const auto relation = message.find("m.relates_to");
        const nlohmann::json relatesTo = relation != message.end() ? *relation : nlohmann::json();
        if (!relatesTo.is_null())
            message.erase("m.relates_to");
        content = co_await session_.crypto().encrypt(*room, type, message);
        if (!alive)
            throw base::Cancelled();
        type = QStringLiteral("m.room.encrypted");
        if (!relatesTo.is_null())
            content["m.relates_to"] = relatesTo;
    }
    // Refused here rather than by the homeserver, so the caller can shorten it and try again.
    if (content.dump().size() > Client::maxContentBytes)
        throw ContentTooLargeError();

    // One transaction ID for every attempt: the homeserver turns a repeated one into the first event.
    const QString txnId =
        transactionId.isEmpty() ? transactionPrefix_ + '.' + QString::number(++sent_) : transactionId;
    const QString path = "/rooms/" + segment(roomId) + "/send/" + segment(type) + '/' + segment(txnId);
    nlohmann::json answer;
    QElapsedTimer waited;
    waited.start();
    for (std::size_t attempt = 0;; ++attempt) {
        const std::chrono::milliseconds delay = retryDelays[std::min(attempt, std::size(retryDelays) - 1)];
        try {
            answer = co_await session_.api().call("PUT", path, content);
            break;
        } catch (const std::exception& error) {
            if (!alive || !worthRetrying(error) || waited.elapsed() + delay.count() > sendRetryBudget.count())
                throw;
        }
        co_await QCoro::sleepFor(delay);
        if (!alive)
            throw base::Cancelled();
    }
    const std::optional<QString> eventId = stringAt(answer, "event_id");
    if (!eventId)
        throw ClientError(ClientError::Kind::badSendAnswer);
    if (alive) {
        Event echo;
        echo.roomId = roomId;
        echo.eventId = *eventId;
        echo.sender = session_.userId();
        echo.type = eventType;
        echo.content = message;
        echo.originServerTs = QDateTime::currentMSecsSinceEpoch();
        echo.unsignedData = {{"transaction_id", txnId.toStdString()}};
        rooms_.keepEcho(std::move(echo));
    }
    co_return *eventId;
}

} // namespace matrix::detail
