// Room events kept until their keys arrive, across a restart. A sync response from the homeserver is
// applied by the real SyncApplier with the real encryption (Machine) on a real store file and
// committed; the store is closed and opened again, as after a restart, and a second sync brings the
// room's key from the owner's device, so every kept event is read back and retried. Around each sync
// the loop's own steps run as the sync loop runs them: the senders' device keys before, then the key
// upkeep and key requests, the waits that are over and the time of the next poll.
//
// Each run starts from a copy of one template file: the committed crypto fixture without the room's
// Megolm session, so the fixture's room events of the first response wait for it. So a crash
// reproduces from its input alone.
//
// Rules checked beyond "no crash": a response with a string next_batch is never refused; the second
// sync never fails, whatever the first one kept; every event the first sync kept reads back; once the
// room's session is in the store, none of that room's events of it still waits; an event handed on
// late has a usable ID and a positive time.

#include "fuzz_crypto.h"
#include "fuzz_support.h"
#include "keys_only_homeserver.h"

#include "matrix/client/api.h"
#include "matrix/client/room_list.h"
#include "matrix/client/sync_applier.h"
#include "matrix/crypto/machine.h"
#include "base/bounded_json.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/sqlite.h"
#include "matrix/store/undecrypted_event_store.h"

#include <QFile>
#include <QSet>

namespace {

using zelvo::fuzz::broken;
using zelvo::fuzz::CryptoWorld;

const QString storeName = QStringLiteral("fuzz");

QString templatePath() { return zelvo::fuzz::scratchDir() + QStringLiteral("/kept-template.db"); }
QString runPath() { return zelvo::fuzz::scratchDir() + QStringLiteral("/kept-run.db"); }

// The world's committed store as one file, without the room's Megolm session and with the device
// keys counted as published (a set-up then sends nothing).
void makeTemplate(const CryptoWorld& world)
{
    QFile::remove(templatePath());
    {
        matrix::sqlite::Database db(world.storePath);
        matrix::sqlite::Statement(db, "VACUUM INTO ?1").bindAll(templatePath()).run();
    }
    matrix::sqlite::Database(templatePath()).exec("DELETE FROM inbound_group_sessions");
    matrix::Store store(templatePath(), storeName, world.storeKey);
    matrix::CryptoStore(store).markDeviceKeysPublished();
}

void copyTemplate()
{
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(runPath() + QLatin1String(suffix));
    if (!QFile::copy(templatePath(), runPath()))
        broken("the template store could not be copied");
}

// One client session on the run's store: the Machine set up from it and the rooms it holds.
class Session {
public:
    Session(matrix::Store& store, const CryptoWorld& world)
        : store_(store), undecryptedEventStore_(store), world_(world)
    {
        static zelvo::fuzz::KeysOnlyHomeserver http;
        static matrix::Api api(http);
        machine_ = zelvo::fuzz::completeNow(
            matrix::crypto::Machine::setUp(api, store, world.userId, world.deviceId, zelvo::fuzz::noMembers));
        for (matrix::Room& room : store.rooms())
            rooms_.obtain(room.id) = std::move(room);
    }

    // One turn of the sync loop; throws what the loop would report as a sync error.
    QList<matrix::Event> sync(const nlohmann::json& response)
    {
        zelvo::fuzz::completeNow(machine_->beforeSync(response));
        const QList<matrix::Event> timeline =
            matrix::detail::SyncApplier({rooms_, accountData_, store_, *machine_, world_.userId, createdHere_})
                .apply(response);
        // Before anything else reads them: what this sync kept must read back whole.
        const int kept = undecryptedEventStore_.undecryptedEventCount();
        if (undecryptedEventStore_.undecryptedEvents().size() != kept)
            broken("an event kept for its key does not read back");
        zelvo::fuzz::completeNow(machine_->afterSync());
        machine_->takeUndecryptable();
        machine_->nextDue();
        return timeline;
    }

private:
    matrix::Store& store_;
    matrix::UndecryptedEventStore undecryptedEventStore_;
    const CryptoWorld& world_;
    std::unique_ptr<matrix::crypto::Machine> machine_;
    matrix::detail::RoomList rooms_;
    QMap<QString, nlohmann::json> accountData_;
    const QSet<QString> createdHere_;
};

void requireSessionUsed(matrix::Store& store, const CryptoWorld& world)
{
    const QString senderKey = QString::fromStdString(world.peerCurve25519);
    const QString sessionId = QString::fromStdString(world.roomKey.value("session_id", ""));
    if (!matrix::CryptoStore(store).inboundGroupSession(world.roomId, senderKey, sessionId))
        return; // refused (a first response may have changed what is known of the owner's devices)
    for (const matrix::UndecryptedEvent& kept : matrix::UndecryptedEventStore(store).undecryptedEvents()) {
        const nlohmann::json& content = kept.event.content;
        if (kept.event.roomId == world.roomId && content.value("sender_key", "") == world.peerCurve25519
            && content.value("session_id", "") == sessionId.toStdString())
            broken("an event still waits for a session that is in the store", kept.event.eventId.toStdString());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvo::fuzz::quietLogs();
    makeTemplate(zelvo::fuzz::cryptoWorld());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const CryptoWorld& world = zelvo::fuzz::cryptoWorld();
    const nlohmann::json response = base::parseJson(zelvo::fuzz::textOf(data, size), nullptr,
                                                      base::DeepJson::prune);
    if (response.is_discarded())
        return 0;
    const auto nextBatch = response.is_object() ? response.find("next_batch") : response.end();
    if (nextBatch == response.end() || !nextBatch->is_string())
        return 0; // refused whole before anything is kept: the sync_response target checks that

    copyTemplate();
    {
        matrix::Store store(runPath(), storeName, world.storeKey);
        Session first(store, world);
        try {
            first.sync(response);
        } catch (const matrix::StoreError& error) {
            broken("the store failed", error.what());
        } catch (const std::exception& error) {
            broken("a response with next_batch was refused", error.what());
        }
    }
    matrix::Store store(runPath(), storeName, world.storeKey);
    Session restarted(store, world);
    // One-time keys beyond what the account holds read as full, so this sync's upkeep makes none.
    const nlohmann::json second{{"next_batch", "kept-2"},
                                {"to_device", {{"events", {zelvo::fuzz::peerRoomKey(world)}}}},
                                {"device_one_time_keys_count", {{"signed_curve25519", 1000000}}}};
    QList<matrix::Event> late;
    try {
        late = restarted.sync(second);
    } catch (const std::exception& error) {
        broken("the sync after a restart failed", error.what());
    }
    for (const matrix::Event& event : late)
        if (!matrix::usableEventId(event.eventId) || event.originServerTs <= 0)
            broken("an event handed on late has no usable ID or time", event.eventId.toStdString());
    requireSessionUsed(store, world);
    return 0;
}
