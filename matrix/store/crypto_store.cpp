/*
 * Keeps the encryption state of one Store in SQLite: the account, the pairwise and group sessions,
 * the record of decrypted group messages and the cross-signing seeds. The statements written here
 * are restricted to name_, so several stores can share a database. Pickles and seeds pass through
 * Store::seal() on the way in and Store::open() on the way out, under a field name built from the
 * row's key; the other columns are written as given. The published flag and the seeds are session
 * values of the Store instead of rows in tables of their own.
 */
#include "matrix/store/crypto_store.h"

#include "base/bounded_json.h"
#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"

namespace matrix {
namespace {

// Each sealed pickle is bound to its row, so a pickle copied to another row does not open there.
QString olmSessionField(const QString& senderKey, const QString& sessionId)
{
    // Saving and loading must build the identical text, for example "olm_session:" followed by K|S
    // for sender key K and session S. A change of the format would leave pickles already stored
    // impossible to open.
    return "olm_session:" + senderKey + '|' + sessionId;
}

QString inboundField(const QString& roomId, const QString& senderKey, const QString& sessionId)
{
    return "inbound_group_session:" + roomId + '|' + senderKey + '|' + sessionId;
}

QString outboundField(const QString& roomId) { return "outbound_group_session:" + roomId; }

// A store has one account and one set of seeds, so fixed names are enough. The second name is also
// the key of the session value.
const QString accountField = QStringLiteral("olm_account");
const QString crossSigningField = QStringLiteral("cross_signing");

} // namespace

CryptoStore::CryptoStore(Store& store) : store_(store), db_(store.database()), name_(store.name()) {}

std::optional<QByteArray> CryptoStore::olmAccount() const
{
    auto query = db_.cached("SELECT pickle FROM olm_account WHERE store = ?1");
    query.bindAll(name_);
    if (!query.step())
        return std::nullopt;
    return store_.open(accountField, query.blob(0));
}

void CryptoStore::saveOlmAccount(const QByteArray& pickle)
{
    // One row per store: a later save replaces the pickle. The conflict clause relies on a unique
    // key over the store column, as the other upserts here do on theirs.
    db_.cached("INSERT INTO olm_account (store, pickle) VALUES (?1, ?2) "
               "ON CONFLICT (store) DO UPDATE SET pickle = excluded.pickle")
        .bindAll(name_, store_.seal(accountField, pickle))
        .run();
}

bool CryptoStore::deviceKeysPublished() const
{
    // Only the presence of the value counts; its content is not looked at.
    return store_.sessionValue(QStringLiteral("device_keys_published")).has_value();
}

void CryptoStore::markDeviceKeysPublished() { store_.setSessionValue(QStringLiteral("device_keys_published"), "1"); }

QList<StoredOlmSession> CryptoStore::olmSessions(const QString& senderKey) const
{
    QList<StoredOlmSession> sessions;
    // The most recently used session comes first, so a caller trying them in turn starts with the
    // likeliest. The session id breaks ties and keeps the order stable when two share a last_used.
    auto rows = db_.cached("SELECT session_id, pickle, last_used FROM olm_sessions "
                           "WHERE store = ?1 AND sender_key = ?2 ORDER BY last_used DESC, session_id");
    rows.bindAll(name_, senderKey);
    while (rows.step()) {
        const QString sessionId = rows.text(0);
        sessions.append({sessionId, store_.open(olmSessionField(senderKey, sessionId), rows.blob(1)), rows.integer(2)});
    }
    return sessions;
}

void CryptoStore::saveOlmSession(const QString& senderKey, const StoredOlmSession& session)
{
    // Saving a known session replaces both the pickle and last_used, which can move it within the
    // order of olmSessions().
    db_.cached("INSERT INTO olm_sessions (store, sender_key, session_id, pickle, last_used) "
               "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (store, sender_key, session_id) "
               "DO UPDATE SET pickle = excluded.pickle, last_used = excluded.last_used")
        .bindAll(name_, senderKey, session.sessionId,
                 store_.seal(olmSessionField(senderKey, session.sessionId), session.pickle), session.lastUsed)
        .run();
}

std::optional<StoredInboundGroupSession> CryptoStore::inboundGroupSession(const QString& roomId,
                                                                          const QString& senderKey,
                                                                          const QString& sessionId) const
{
    // The room and the sender key are part of the lookup, so a session id known from another room
    // or sender gives no match.
    auto query = db_.cached("SELECT signing_key, pickle, sender_user, sender_device FROM inbound_group_sessions "
                            "WHERE store = ?1 AND room_id = ?2 AND sender_key = ?3 AND session_id = ?4");
    query.bindAll(name_, roomId, senderKey, sessionId);
    if (!query.step())
        return std::nullopt;
    return StoredInboundGroupSession{query.text(0),
                                     store_.open(inboundField(roomId, senderKey, sessionId), query.blob(1)),
                                     query.text(2), query.text(3)};
}

void CryptoStore::saveInboundGroupSession(const QString& roomId, const QString& senderKey, const QString& sessionId,
                                          const StoredInboundGroupSession& session)
{
    // The last save wins for the whole row: signing key, sender user and sender device are
    // replaced along with the pickle. A caller that wants to keep an existing session has to look
    // it up first.
    db_.cached("INSERT INTO inbound_group_sessions (store, room_id, sender_key, session_id, signing_key, pickle, "
               "sender_user, sender_device) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
               "ON CONFLICT (store, room_id, sender_key, session_id) DO UPDATE SET "
               "signing_key = excluded.signing_key, pickle = excluded.pickle, "
               "sender_user = excluded.sender_user, sender_device = excluded.sender_device")
        .bindAll(name_, roomId, senderKey, sessionId, session.signingKey,
                 store_.seal(inboundField(roomId, senderKey, sessionId), session.pickle), session.senderUser,
                 session.senderDevice)
        .run();
}

std::optional<StoredOutboundGroupSession> CryptoStore::outboundGroupSession(const QString& roomId) const
{
    auto query = db_.cached("SELECT pickle, created_at, message_count, shared_with "
                            "FROM outbound_group_sessions WHERE store = ?1 AND room_id = ?2");
    query.bindAll(name_, roomId);
    if (!query.step())
        return std::nullopt;
    // The columns are read by position, so their order in the SELECT has to match the indices
    // here.
    StoredOutboundGroupSession session;
    session.pickle = store_.open(outboundField(roomId), query.blob(0));
    session.createdAt = query.integer(1);
    session.messageCount = int(query.integer(2));
    session.sharedWith = base::parseJson(query.text(3).toStdString());
    // Text that does not yield an object, an array for instance, becomes an empty one. Callers can
    // then rely on an object, and the session counts as shared with nobody.
    if (!session.sharedWith.is_object())
        session.sharedWith = nlohmann::json::object();
    return session;
}

void CryptoStore::saveOutboundGroupSession(const QString& roomId, const StoredOutboundGroupSession& session)
{
    // The pickle and its message count are written in one statement, so a stored count belongs to
    // the pickle beside it.
    db_.cached("INSERT INTO outbound_group_sessions "
               "(store, room_id, pickle, created_at, message_count, shared_with) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (store, room_id) DO UPDATE SET "
               "pickle = excluded.pickle, created_at = excluded.created_at, "
               "message_count = excluded.message_count, shared_with = excluded.shared_with")
        .bindAll(name_, roomId, store_.seal(outboundField(roomId), session.pickle), session.createdAt,
                 session.messageCount, QString::fromStdString(session.sharedWith.dump()))
        .run();
}

void CryptoStore::deleteOutboundGroupSession(const QString& roomId)
{
    // Without a row for the room this does nothing; afterwards outboundGroupSession() gives
    // nullopt until the next save.
    db_.cached("DELETE FROM outbound_group_sessions WHERE store = ?1 AND room_id = ?2")
        .bindAll(name_, roomId)
        .run();
}

// Tells which event a message index of a group session was recorded for. An index is used for one
// message only, so a different event id under the same index points to a replay; the comparison is
// left to the caller.
std::optional<QString> CryptoStore::groupMessageEvent(const QString& senderKey, const QString& sessionId,
                                                      quint32 index) const
{
    auto query = db_.cached("SELECT event_id FROM group_message_indices WHERE store = ?1 AND "
                            "sender_key = ?2 AND session_id = ?3 AND message_index = ?4");
    // Widened to 64 bits, so that the upper half of the quint32 range, up to 4294967295, stays
    // positive in the signed column value.
    query.bindAll(name_, senderKey, sessionId, qint64(index));
    if (!query.step())
        return std::nullopt;
    return query.text(0);
}

void CryptoStore::saveGroupMessageEvent(const QString& senderKey, const QString& sessionId, quint32 index,
                                        const QString& eventId, qint64 timestamp)
{
    // On a conflict the earlier row stays. If index 7 is already held by event A, saving it for
    // event B changes nothing and groupMessageEvent() goes on answering A.
    db_.cached("INSERT INTO group_message_indices "
               "(store, sender_key, session_id, message_index, event_id, origin_ts) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING")
        .bindAll(name_, senderKey, sessionId, qint64(index), eventId, timestamp)
        .run();
}

bool CryptoStore::markGroupMessageHandled(const QString& senderKey, const QString& sessionId, quint32 index,
                                          const QString& eventId)
{
    // Test and mark are one statement, so no other write can come between them. The first call for
    // a recorded event changes handled from 0 to 1 and returns a row, hence true. A second call
    // matches nothing and gives false, as does an index that is not recorded or belongs to another
    // event.
    auto update = db_.cached("UPDATE group_message_indices SET handled = 1 WHERE store = ?1 AND sender_key = ?2 "
                             "AND session_id = ?3 AND message_index = ?4 AND event_id = ?5 AND handled = 0 "
                             "RETURNING 1");
    update.bindAll(name_, senderKey, sessionId, qint64(index), eventId);
    // step() is what carries out the update; the row it reports is the one from RETURNING.
    return update.step();
}

std::optional<QByteArray> CryptoStore::crossSigningSeeds() const
{
    // No value means that no seeds were saved yet, which is kept apart from a value that has to be
    // opened.
    const std::optional<QByteArray> sealed = store_.sessionValue(crossSigningField);
    if (!sealed)
        return std::nullopt;
    return store_.open(crossSigningField, *sealed);
}

void CryptoStore::saveCrossSigningSeeds(const QByteArray& seeds)
{
    // The same name serves as key and as seal field, so crossSigningSeeds() has to use it for both
    // as well.
    store_.setSessionValue(crossSigningField, store_.seal(crossSigningField, seeds));
}

} // namespace matrix
