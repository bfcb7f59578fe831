/*
 * Tracks which of the owner's messages still await a reply, in a hash for quick answers and in the
 * OpenExchanges table for the next start. Rows found at construction become debts of earlier runs,
 * while owe adds debts of this run. A debt ends through settle, called directly or by settleEcho,
 * which recognises the message from the transaction ID of a reply coming back. The hash changes
 * before the table, so a failed write leaves this run's answers right.
 */
#include "core/bridge/owed_replies.h"

#include "common/diagnostics.h"
#include "common/errors.h"

#include <QCryptographicHash>
#include <QDateTime>


namespace zelvo::detail {
namespace {

const QString transactionPrefix = QStringLiteral("zelvo");

// Short enough for any homeserver's path, long enough that two messages never meet.
QString messageKey(const QString& eventId)
{
    // 32 hex digits keep 128 bits of the hash. They also contain no dot, which an event ID may, so
    // the transaction ID splits cleanly at its dots.
    return QString::fromLatin1(QCryptographicHash::hash(eventId.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

QLatin1StringView kindName(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::answer:
        return QLatin1StringView("answer");
    case ReplyKind::tooLarge:
        return QLatin1StringView("too-large");
    case ReplyKind::undecryptable:
        return QLatin1StringView("undecryptable");
    }
    return {};
}

// A store that fails costs the record (and so a notice after a crash), never the reply itself.
template <typename Write>
void tryWrite(Write write)
{
    try {
        write();
    } catch (...) {
        diagnostic(QStringLiteral("ZELVO-STORE offener Austausch: ") + errorText(std::current_exception()));
    }
}

} // namespace

OwedReplies::OwedReplies(matrix::Store& store) : table_(store)
{
    for (const OpenExchange& exchange : table_.all()) {
        // The hash has no order of its own, so the IDs are also listed in the order the table gave
        // them.
        debts_.insert(exchange.eventId, {exchange, true});
        earlierRuns_.append(exchange.eventId);
    }
}

QString OwedReplies::transactionId(const QString& eventId, ReplyKind kind, int attempt)
{
    // The second send of an answer gets "zelvo.", the 32 digits, then ".answer.1": four parts, the
    // number settleEcho insists on.
    return transactionPrefix + QLatin1Char('.') + messageKey(eventId) + QLatin1Char('.') + kindName(kind)
        + QLatin1Char('.') + QString::number(attempt);
}

void OwedReplies::owe(const QString& roomId, const QString& eventId)
{
    const OpenExchange exchange{roomId, eventId, QDateTime::currentMSecsSinceEpoch()};
    // Replaces a debt an earlier run left for the same message, which from here on counts as this
    // run's.
    debts_.insert(eventId, {exchange, false});
    tryWrite([&] { table_.save(exchange); });
}

void OwedReplies::settle(const QString& eventId)
{
    const auto debt = debts_.constFind(eventId);
    // Settling twice is harmless, so a finished send and its echo may both do it.
    if (debt == debts_.cend())
        return;
    // Copied first, since erasing the debt invalidates the iterator.
    const QString roomId = debt->exchange.roomId;
    debts_.erase(debt);
    tryWrite([&] { table_.remove(roomId, eventId); });
}

void OwedReplies::settleEcho(const matrix::Event& ownEvent)
{
    const auto transaction = ownEvent.unsignedData.find("transaction_id");
    if (debts_.isEmpty() || transaction == ownEvent.unsignedData.end() || !transaction->is_string())
        return;
    const QStringList parts = QString::fromStdString(transaction->get<std::string>()).split(QLatin1Char('.'));
    if (parts.size() != 4 || parts.first() != transactionPrefix)
        return;
    // The hash cannot be turned back into an event ID, so each debt's ID is hashed and compared.
    // Kind and attempt are ignored: whichever reply arrived settles the message.
    for (const Debt& debt : std::as_const(debts_)) {
        if (debt.exchange.roomId == ownEvent.roomId && messageKey(debt.exchange.eventId) == parts.at(1)) {
            const QString eventId = debt.exchange.eventId; // settling ends the debt and its ID with it
            settle(eventId);
            return;
        }
    }
}

bool OwedReplies::owes(const QString& eventId) const { return debts_.contains(eventId); }

bool OwedReplies::owedByEarlierRun(const QString& eventId) const
{
    const auto debt = debts_.constFind(eventId);
    return debt != debts_.cend() && debt->earlierRun;
}

QList<OpenExchange> OwedReplies::owedByEarlierRuns() const
{
    QList<OpenExchange> earlier;
    // The list is not shortened when debts end, so IDs settled or owed anew since the start are
    // filtered out here.
    for (const QString& eventId : earlierRuns_)
        if (const auto debt = debts_.constFind(eventId); debt != debts_.cend() && debt->earlierRun)
            earlier.append(debt->exchange);
    return earlier;
}

} // namespace zelvo::detail
