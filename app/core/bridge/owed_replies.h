#pragma once

#include "core/bridge/open_exchanges.h"
#include "core/bridge/reply_kind.h"

#include "matrix/event.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace zelvo::detail {

// The owner's messages the bridge owes a reply, kept in the store so that no crash, kill or stop
// loses one silently. Replies go out under transaction IDs derived from the message: the bridge
// recognises a reply the homeserver took even when it never heard the answer to its send, and a
// reply sent again after a restart stays one event.
class OwedReplies {
public:
    // Takes over what earlier runs left owed in `store`.
    explicit OwedReplies(matrix::Store& store);

    // The transaction ID of the `attempt`th send of a reply of `kind` to the owner's `eventId`.
    static QString transactionId(const QString& eventId, ReplyKind kind, int attempt);

    void owe(const QString& roomId, const QString& eventId);
    // A reply to it reached the room, or it turned out to need none.
    void settle(const QString& eventId);
    // One of our own events came back through sync: whatever it replies to is settled.
    void settleEcho(const matrix::Event& ownEvent);
    bool owes(const QString& eventId) const;
    bool owedByEarlierRun(const QString& eventId) const;
    // Owed by earlier runs, oldest first: this run does not answer them.
    QList<OpenExchange> owedByEarlierRuns() const;

private:
    struct Debt {
        OpenExchange exchange;
        bool earlierRun = false;
    };

    OpenExchanges table_;
    QHash<QString, Debt> debts_; // by event ID
    QStringList earlierRuns_;    // their event IDs as the store lists them, oldest first
};

} // namespace zelvo::detail
