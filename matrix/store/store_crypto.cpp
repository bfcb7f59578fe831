/*
 * Keeps the end-to-end encryption state: the account, one-to-one and group sessions, the record of
 * which event used which message index, identities and cross-signing seeds. Pickles and seeds are
 * sealed under a field text that names their row, and the loader rebuilds that text from its
 * lookup keys, so save and load must build it alike. The columns beside them, such as counters,
 * sender details and identity JSON, are stored unsealed. A missing row gives an empty result,
 * while a value that does not open throws, so callers can tell "not there" from "not readable".
 */
#include "matrix/store/store_private.h"
#include "base/bounded_json.h"

namespace matrix {
namespace {

// Each sealed pickle is bound to its row, so a pickle copied to another row does not open there.
QString olmSessionField(const QString& senderKey, const QString& sessionId)
{
    // The separator keeps the parts apart: sender key "ab" with session "c" gives
    // "olm_session:ab|c", while "a" with "bc" gives "olm_session:a|bc". Changing this format makes
    // the pickles already stored unreadable.
    return "olm_session:" + senderKey + '|' + sessionId;
}

QString inboundField(const QString& roomId, const QString& senderKey, const QString& sessionId)
{
    return "inbound_group_session:" + roomId + '|' + senderKey + '|' + sessionId;
}

QString outboundField(const QString& roomId) { return "outbound_group_session:" + roomId; }

const QString accountField = QStringLiteral("olm_account");
// Used both as the key in the session table and as the sealed field.
const QString crossSigningField = QStringLiteral("cross_signing");

// With its default settings dump() throws on strings that are not valid UTF-8, so such a value
// fails before anything is written.
QString textOf(const nlohmann::json& json) { return QString::fromStdString(json.dump()); }

// Lets callers look up members without checking the type first: a JSON null, saved by textOf as
// "null", comes back as an empty object.
nlohmann::json objectOf(const QString& text)
{
    nlohmann::json json = base::parseJson(text.toStdString());
    return json.is_object() ? json : nlohmann::json::object();
}

} // namespace

std::optional<QByteArray> Store::olmAccount() const
{
    auto query = d_->db.cached("SELECT pickle FROM olm_account WHERE store = ?1");
    query.bindAll(d_->name);
    if (!query.step())
        return std::nullopt;
    return d_->open(accountField, query.blob(0));
}

void Store::saveOlmAccount(const QByteArray& pickle)
{
    // There is one account per store name; a new pickle replaces the old one, and no earlier state
    // is kept.
    d_->db.cached("INSERT INTO olm_account (store, pickle) VALUES (?1, ?2) "
                  "ON CONFLICT (store) DO UPDATE SET pickle = excluded.pickle")
        .bindAll(d_->name, d_->seal(accountField, pickle))
        .run();
}

// Only the presence of the row counts; its content is not looked at.
bool Store::deviceKeysPublished() const { return d_->sessionValue(QStringLiteral("device_keys_published")).has_value(); }

void Store::markDeviceKeysPublished() { d_->setSessionValue(QStringLiteral("device_keys_published"), "1"); }

QList<StoredOlmSession> Store::olmSessions(const QString& senderKey) const
{
    QList<StoredOlmSession> sessions;
    // The most recently used session comes first, and the id settles ties so that the order is
    // stable: sessions b, c and a with last_used 20, 30 and 20 come out as c, a, b.
    auto rows = d_->db.cached("SELECT session_id, pickle, last_used FROM olm_sessions "
                              "WHERE store = ?1 AND sender_key = ?2 ORDER BY last_used DESC, session_id");
    rows.bindAll(d_->name, senderKey);
    while (rows.step()) {
        // Read first because the id is part of the field the pickle was sealed under. One pickle
        // that does not open fails the whole call, so no partial list is returned.
        const QString sessionId = rows.text(0);
        sessions.append({sessionId, d_->open(olmSessionField(senderKey, sessionId), rows.blob(1)), rows.integer(2)});
    }
    return sessions;
}

void Store::saveOlmSession(const QString& senderKey, const StoredOlmSession& session)
{
    d_->db.cached("INSERT INTO olm_sessions (store, sender_key, session_id, pickle, last_used) "
                  "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (store, sender_key, session_id) "
                  "DO UPDATE SET pickle = excluded.pickle, last_used = excluded.last_used")
        .bindAll(d_->name, senderKey, session.sessionId,
                 d_->seal(olmSessionField(senderKey, session.sessionId), session.pickle), session.lastUsed)
        .run();
}

std::optional<StoredInboundGroupSession> Store::inboundGroupSession(const QString& roomId, const QString& senderKey,
                                                                    const QString& sessionId) const
{
    // The room is part of the lookup, so a session saved for one room is not found when asked for
    // under another.
    auto query = d_->db.cached("SELECT signing_key, pickle, sender_user, sender_device FROM inbound_group_sessions "
                               "WHERE store = ?1 AND room_id = ?2 AND sender_key = ?3 AND session_id = ?4");
    query.bindAll(d_->name, roomId, senderKey, sessionId);
    if (!query.step())
        return std::nullopt;
    return StoredInboundGroupSession{query.text(0), d_->open(inboundField(roomId, senderKey, sessionId), query.blob(1)),
                                     query.text(2), query.text(3)};
}

void Store::saveInboundGroupSession(const QString& roomId, const QString& senderKey, const QString& sessionId,
                                    const StoredInboundGroupSession& session)
{
    // Overwrites a session stored under the same keys without comparing the two, so a caller that
    // must not lose the better one has to load it and decide before saving.
    d_->db.cached("INSERT INTO inbound_group_sessions (store, room_id, sender_key, session_id, signing_key, pickle, "
                  "sender_user, sender_device) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                  "ON CONFLICT (store, room_id, sender_key, session_id) DO UPDATE SET "
                  "signing_key = excluded.signing_key, pickle = excluded.pickle, "
                  "sender_user = excluded.sender_user, sender_device = excluded.sender_device")
        .bindAll(d_->name, roomId, senderKey, sessionId, session.signingKey,
                 d_->seal(inboundField(roomId, senderKey, sessionId), session.pickle), session.senderUser,
                 session.senderDevice)
        .run();
}

std::optional<StoredOutboundGroupSession> Store::outboundGroupSession(const QString& roomId) const
{
    auto query = d_->db.cached("SELECT pickle, created_at, message_count, shared_with "
                               "FROM outbound_group_sessions WHERE store = ?1 AND room_id = ?2");
    query.bindAll(d_->name, roomId);
    if (!query.step())
        return std::nullopt;
    StoredOutboundGroupSession session;
    session.pickle = d_->open(outboundField(roomId), query.blob(0));
    session.createdAt = query.integer(1);
    session.messageCount = int(query.integer(2));
    session.sharedWith = base::parseJson(query.text(3).toStdString());
    // Callers can rely on sharedWith being an object, even if the column holds some other JSON
    // value.
    if (!session.sharedWith.is_object())
        session.sharedWith = nlohmann::json::object();
    return session;
}

void Store::saveOutboundGroupSession(const QString& roomId, const StoredOutboundGroupSession& session)
{
    // The pickle and its message count sit in one row and change in one statement, so they cannot
    // drift apart if a write fails.
    d_->db.cached("INSERT INTO outbound_group_sessions "
                  "(store, room_id, pickle, created_at, message_count, shared_with) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (store, room_id) DO UPDATE SET "
                  "pickle = excluded.pickle, created_at = excluded.created_at, "
                  "message_count = excluded.message_count, shared_with = excluded.shared_with")
        .bindAll(d_->name, roomId, d_->seal(outboundField(roomId), session.pickle), session.createdAt,
                 session.messageCount, QString::fromStdString(session.sharedWith.dump()))
        .run();
}

void Store::deleteOutboundGroupSession(const QString& roomId)
{
    d_->db.cached("DELETE FROM outbound_group_sessions WHERE store = ?1 AND room_id = ?2")
        .bindAll(d_->name, roomId)
        .run();
}

// Tells which event was first recorded for this message index, so a caller can notice a second
// event that claims the same one. The room is not part of the key.
std::optional<QString> Store::groupMessageEvent(const QString& senderKey, const QString& sessionId,
                                                quint32 index) const
{
    auto query = d_->db.cached("SELECT event_id FROM group_message_indices WHERE store = ?1 AND "
                               "sender_key = ?2 AND session_id = ?3 AND message_index = ?4");
    // Widened explicitly because bind has no overload for quint32 and the call would be ambiguous;
    // 4294967295 also stays positive this way.
    query.bindAll(d_->name, senderKey, sessionId, qint64(index));
    if (!query.step())
        return std::nullopt;
    return query.text(0);
}

void Store::saveGroupMessageEvent(const QString& senderKey, const QString& sessionId, quint32 index,
                                  const QString& eventId, qint64 timestamp)
{
    // The first event keeps the index: if $a was recorded at index 5, saving $b at index 5 changes
    // nothing and groupMessageEvent still returns $a. Updating on conflict would hide the reuse.
    d_->db.cached("INSERT INTO group_message_indices "
                  "(store, sender_key, session_id, message_index, event_id, origin_ts) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING")
        .bindAll(d_->name, senderKey, sessionId, qint64(index), eventId, timestamp)
        .run();
}

// Returns true once per recorded event. A second call finds handled already 1 and returns false,
// as does a call for an index that was not recorded or belongs to another event, so
// saveGroupMessageEvent has to come first.
bool Store::markGroupMessageHandled(const QString& senderKey, const QString& sessionId, quint32 index,
                                    const QString& eventId)
{
    // Test and change are one statement, so no other writer can get in between. RETURNING yields a
    // row only if one was updated, and SQLite finishes the update before handing out that row, so
    // a single step is enough.
    auto update = d_->db.cached("UPDATE group_message_indices SET handled = 1 WHERE store = ?1 AND sender_key = ?2 "
                                "AND session_id = ?3 AND message_index = ?4 AND event_id = ?5 AND handled = 0 "
                                "RETURNING 1");
    update.bindAll(d_->name, senderKey, sessionId, qint64(index), eventId);
    return update.step();
}

std::optional<StoredIdentity> Store::identity(const QString& userId) const
{
    auto query = d_->db.cached("SELECT master, self_signing, pinned_master, changed FROM identities "
                               "WHERE store = ?1 AND user_id = ?2");
    query.bindAll(d_->name, userId);
    if (!query.step())
        return std::nullopt;
    return StoredIdentity{objectOf(query.text(0)), objectOf(query.text(1)), query.text(2), query.integer(3) != 0};
}

void Store::saveIdentity(const QString& userId, const StoredIdentity& identity)
{
    // Replaces the whole record, pinned_master and changed included. To alter one part, load the
    // identity, change it and save it back, or the other parts are lost.
    d_->db.cached("INSERT INTO identities (store, user_id, master, self_signing, pinned_master, changed) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (store, user_id) DO UPDATE SET "
                  "master = excluded.master, self_signing = excluded.self_signing, "
                  "pinned_master = excluded.pinned_master, changed = excluded.changed")
        .bindAll(d_->name, userId, textOf(identity.master), textOf(identity.selfSigning), identity.pinnedMaster,
                 identity.changed)
        .run();
}

std::optional<QByteArray> Store::crossSigningSeeds() const
{
    // The session table returns the bytes still sealed, so they are opened here under the same
    // field that saveCrossSigningSeeds used.
    const std::optional<QByteArray> sealed = d_->sessionValue(crossSigningField);
    if (!sealed)
        return std::nullopt;
    return d_->open(crossSigningField, *sealed);
}

void Store::saveCrossSigningSeeds(const QByteArray& seeds)
{
    d_->setSessionValue(crossSigningField, d_->seal(crossSigningField, seeds));
}

} // namespace matrix
