#pragma once

#include "matrix/crypto/room_keys.h"
#include "matrix/event.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/undecrypted_event_store.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

namespace matrix::crypto {

// Room events that came before their Megolm session. They are kept in the store, decrypted once the
// session arrives (in a later sync, or after a restart), their session is asked for after a short wait
// and they are given up after a long one. See docs/trust-model.md for how the waits were chosen.
class LateKeys {
public:
    static constexpr std::chrono::milliseconds requestAfter{5000};
    static constexpr std::chrono::milliseconds giveUpAfter{60000};
    // Beyond this many kept events of one sender, that sender's next one is given up at once: no sender
    // can fill the store, nor use up the room of another (the owner's events still wait).
    static constexpr int maxKept = 500;

    // An m.room_key_request to send, and to whom.
    struct KeyRequest {
        QString userId; // all of that user's devices are asked
        nlohmann::json content;
        QStringList eventIds; // the kept events it asks for; none for a cancellation
    };

    LateKeys(Store& store, RoomKeys& roomKeys, QString ownDeviceId)
        : undecryptedEventStore_(store), cryptoStore_(store), roomKeys_(roomKeys),
          ownDeviceId_(std::move(ownDeviceId))
    {
    }

    // The event's decryption; when it failed for want of its session (or of its earlier part), the
    // event is kept.
    std::optional<Event> decrypt(const Event& event, qint64 now);
    // Whether the event is kept: it will come out of retry() or takeExpired().
    bool keeps(const QString& eventId) const;
    // Whether a forwarded session with these IDs is one we asked for.
    bool asked(const nlohmann::json& forwardedContent) const;
    // A session arrived: the next retry() looks at the kept events.
    void sessionArrived() { sessionArrived_ = true; }
    // The kept events whose session is here now, decrypted, oldest first. Kept events that now fail
    // for another reason are dropped. Sessions that had been asked for get a cancellation.
    QList<Event> retry();

    // Requests due now, one per session, and cancellations of answered ones.
    QList<KeyRequest> dueRequests(qint64 now);
    // The request went out: its events are not asked for again, and a forward of its session is taken.
    void markAsked(const KeyRequest& request, qint64 now);
    // The kept events whose wait is over, removed; and those that found no room at all.
    QList<Event> takeExpired(qint64 now);
    // How long until the next request or expiry is due; absent when nothing is kept.
    std::optional<std::chrono::milliseconds> nextDue(qint64 now) const;

private:
    KeyRequest request_(const UndecryptedEvent& kept, const char* action) const;

    // Reading the kept events deletes rows that no longer read, also from the const methods: a repair,
    // not a change of what is kept.
    mutable UndecryptedEventStore undecryptedEventStore_;
    CryptoStore cryptoStore_;
    RoomKeys& roomKeys_;
    QString ownDeviceId_;
    bool sessionArrived_ = false;
    QList<KeyRequest> cancellations_;
    QList<Event> overflow_;
};

} // namespace matrix::crypto
