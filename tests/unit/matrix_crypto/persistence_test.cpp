/*
 * Checks that what the crypto classes write to a store file can be read back after the file is
 * closed and reopened, and that a sealed value is bound to both the store's key and its row. The
 * first test fills a store, destroys it, and compares what a second store on the same file returns
 * with the objects still in memory. It then opens the file with a new key, where the reads must
 * throw. The second test edits the database through plain SQLite between two openings.
 */
#include "crypto_fixture.h"

#include "matrix/crypto/group_session.h"
#include "matrix/store/sqlite.h"

#include <QFile>

namespace matrix::test {
namespace {

// A file that cannot be opened gives an empty array, so an absent "-wal" file simply adds nothing
// to the bytes searched.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST_F(CryptoTest, EverythingSurvivesAReopenedStoreButOpensOnlyWithItsKey)
{
    const QString path = dir_.filePath("alice.db");
    const QByteArray key = Store::generateKey();
    auto store = std::make_unique<Store>(path, "test", key);
    crypto::OwnDevice device(crypto::Account::create(), "@alice:localhost", "ALICEDEV");
    CryptoStore cryptoStore(*store);
    device.save(cryptoStore);
    crypto::OlmChannel olm(device, *store);
    crypto::RoomKeys roomKeys(*store, device);
    crypto::OutboundSessions outbound(device, *store, roomKeys);
    crypto::OutboundSessions::Current current = outbound.current("!r:localhost", {}, 1000);
    // This changes only the in-memory session. The encrypt call below writes it to the store
    // together with the new message count, so the mark has to come first to be found after
    // reopening.
    crypto::OutboundSessions::markSharedWith(current, "@bob:localhost", "BOBDEV");
    outbound.encrypt(current, "m.room.message", {{"body", "eins"}});
    crypto::Session session = device.account().outboundSession(bob_.device.keys().curve25519, bob_.claimOneTimeKey());
    olm.encryptFor(session, bob_.published(), "m.dummy", json::object());
    // cryptoStore, olm, roomKeys and outbound were built on this store and must not be used from
    // here on. Only device, session and current are still read, as the values to compare with.
    store.reset();

    // Reopened with the right key: the same identity, sessions and sharing state.
    store = std::make_unique<Store>(path, "test", key);
    const std::optional<QByteArray> accountPickle = CryptoStore(*store).olmAccount();
    ASSERT_TRUE(accountPickle);
    const crypto::Account reloaded = crypto::Account::fromPickle(accountPickle->toStdString());
    EXPECT_EQ(reloaded.identityKeys().ed25519, device.keys().ed25519);
    const QList<StoredOlmSession> sessions =
        CryptoStore(*store).olmSessions(QString::fromStdString(bob_.device.keys().curve25519));
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(crypto::Session::fromPickle(sessions[0].pickle.toStdString()).id(), session.id());
    const std::optional<StoredOutboundGroupSession> kept = CryptoStore(*store).outboundGroupSession("!r:localhost");
    ASSERT_TRUE(kept);
    // One message was encrypted, so the count is 1 and the ratchet below has moved from index 0 to
    // 1; 1000 is the time given to current().
    EXPECT_EQ(kept->messageCount, 1);
    EXPECT_EQ(kept->createdAt, 1000);
    EXPECT_EQ(kept->sharedWith, json({{"@bob:localhost", {"BOBDEV"}}}));
    const crypto::OutboundGroupSession outboundSession = crypto::OutboundGroupSession::fromPickle(kept->pickle.toStdString());
    EXPECT_EQ(outboundSession.id(), current.session.id());
    EXPECT_EQ(outboundSession.messageIndex(), 1u);
    EXPECT_TRUE(CryptoStore(*store).inboundGroupSession(
        "!r:localhost", QString::fromStdString(device.keys().curve25519), QString::fromStdString(current.session.id())));

    // The file holds none of the pickles as they are.
    const QByteArray bytes = fileBytes(path) + fileBytes(path + "-wal");
    for (const QByteArray& pickle : {*accountPickle, sessions[0].pickle, kept->pickle})
        EXPECT_FALSE(bytes.contains(pickle.left(40)));

    // Another key opens nothing.
    store.reset();
    // Opening with the wrong key does not throw by itself; the error comes with the first read of
    // a sealed value. The reads below therefore ask for rows that are known to exist.
    Store wrongStore(path, "test", Store::generateKey());
    const CryptoStore wrong(wrongStore);
    EXPECT_THROW(wrong.olmAccount(), StoreKeyError);
    EXPECT_THROW(wrong.olmSessions(QString::fromStdString(bob_.device.keys().curve25519)), StoreKeyError);
    EXPECT_THROW(wrong.outboundGroupSession("!r:localhost"), StoreKeyError);
    EXPECT_THROW(wrong.inboundGroupSession("!r:localhost", QString::fromStdString(device.keys().curve25519),
                                           QString::fromStdString(current.session.id())),
                 StoreKeyError);
}

TEST_F(CryptoTest, ASealedPickleOpensOnlyInItsOwnRow)
{
    // Both rows have the same session ID and differ in sender key, so moving a pickle between them
    // tests that the seal covers the sender key.
    CryptoStore(*bob_.store).saveOlmSession("curveA", {"s1", "pickle-one", 1});
    CryptoStore(*bob_.store).saveOlmSession("curveB", {"s1", "pickle-two", 1});
    bob_.store.reset();
    {
        // Behind the store's back: row B gets row A's sealed value.
        sqlite::Database db(dir_.filePath("BOBDEV.db"));
        db.exec("UPDATE olm_sessions SET pickle = (SELECT pickle FROM olm_sessions WHERE sender_key = 'curveA') "
                "WHERE sender_key = 'curveB'");
    }
    Store reopenedStore(dir_.filePath("BOBDEV.db"), Peer::storeName, bob_.key);
    const CryptoStore reopened(reopenedStore);
    // Row A still opens, which shows that the store key is right and that row B fails only because
    // its value was sealed for another row.
    EXPECT_EQ(reopened.olmSessions("curveA").value(0).pickle, "pickle-one");
    EXPECT_THROW(reopened.olmSessions("curveB"), StoreKeyError);
}

} // namespace
} // namespace matrix::test
