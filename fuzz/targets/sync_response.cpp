// A sync response from the homeserver, parsed as the client's API layer parses it, applied by the
// real SyncApplier with the real encryption (Machine) on a real store: to-device Olm messages, room
// keys and Megolm room events of the committed fixture decrypt.
//
// Every run starts from the same store: it runs inside a transaction that is never committed, and the
// Machine and the room list are made afresh. So a crash reproduces from its input alone, and the
// store never grows; SQLite sees every write but nothing reaches the disk.
//
// Around it the Machine's steps before (the senders' device keys) and after a sync (the key upkeep) run
// as the sync loop runs them, against a homeserver stand-in that answers keys/query, keys/upload and
// keys/claim.
//
// Rules checked beyond "no crash": a response with a string next_batch is never refused (malformed
// parts are skipped) and moves the stored position to it; the upkeep after it does not fail; what the
// applier keeps of the rooms is what the store gives back.

#include "fuzz_crypto.h"
#include "fuzz_support.h"
#include "keys_only_homeserver.h"

#include "matrix/client/api.h"
#include "matrix/client/room_list.h"
#include "matrix/client/sync_applier.h"
#include "matrix/crypto/machine.h"
#include "base/bounded_json.h"

#include <QSet>

#include <algorithm>

namespace {

using zelvo::fuzz::broken;

QStringList stateKeys(const matrix::Room& room)
{
    QStringList keys;
    for (auto it = room.state.begin(); it != room.state.end(); ++it)
        keys << it.key().first + QChar(0) + it.key().second;
    keys.sort();
    return keys;
}

void requireStoredAsKept(const matrix::detail::RoomList& rooms, const matrix::Store& store)
{
    const std::vector<matrix::Room> stored = store.rooms();
    const QList<const matrix::Room*> kept = rooms.all();
    if (stored.size() != std::size_t(kept.size()))
        broken("the store holds another number of rooms than the applier kept");
    for (const matrix::Room* room : kept) {
        const auto found = std::find_if(stored.begin(), stored.end(),
                                        [&](const matrix::Room& candidate) { return candidate.id == room->id; });
        if (found == stored.end())
            broken("a room the applier kept is not in the store", room->id.toStdString());
        if (found->membership != room->membership)
            broken("a room's stored membership differs from the applier's", room->id.toStdString());
        if (stateKeys(*found) != stateKeys(*room))
            broken("a room's stored state differs from the applier's", room->id.toStdString());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvo::fuzz::quietLogs();
    zelvo::fuzz::cryptoWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvo::fuzz::CryptoWorld& world = zelvo::fuzz::cryptoWorld();
    matrix::Store& store = *world.store;

    // What Api::call hands the sync loop: parts nested too deep cut off, a body that is no JSON refused.
    const nlohmann::json response = base::parseJson(zelvo::fuzz::textOf(data, size), nullptr,
                                                      base::DeepJson::prune);
    if (response.is_discarded())
        return 0;
    const auto nextBatch = response.is_object() ? response.find("next_batch") : response.end();
    const bool positioned = response.is_object() && nextBatch != response.end() && nextBatch->is_string();

    matrix::Store::Transaction run(store); // never committed
    static zelvo::fuzz::KeysOnlyHomeserver http;
    static matrix::Api api(http);
    const std::unique_ptr<matrix::crypto::Machine> machine = zelvo::fuzz::completeNow(
        matrix::crypto::Machine::setUp(api, store, world.userId, world.deviceId, zelvo::fuzz::noMembers));
    matrix::detail::RoomList rooms;
    QMap<QString, nlohmann::json> accountData;
    const QSet<QString> createdHere;
    matrix::detail::SyncApplier applier({rooms, accountData, store, *machine, world.userId, createdHere});
    // The position is stored with anything to keep; a response of typing notices alone leaves it.
    const std::optional<matrix::Store::Session> before = store.session();
    const bool keeps = positioned && matrix::detail::holdsAnythingToKeep(response, rooms, createdHere);
    bool applied = false;
    try {
        zelvo::fuzz::completeNow(machine->beforeSync(response));
        applier.apply(response);
        applied = true;
        // What the sync loop does next: the key upkeep the response's counts ask for.
        zelvo::fuzz::completeNow(machine->afterSync());
    } catch (const matrix::StoreError& error) {
        broken("the store failed", error.what());
    } catch (const std::exception& error) {
        if (applied)
            broken("the key upkeep after a sync failed", error.what());
        if (positioned)
            broken("a response with next_batch was refused", error.what());
        return 0;
    }
    if (!positioned)
        broken("a response without next_batch was applied");
    const std::optional<matrix::Store::Session> session = store.session();
    const QString expected = keeps ? QString::fromStdString(nextBatch->get<std::string>())
                                   : (before ? before->nextBatch : QString());
    if (!session || session->nextBatch != expected)
        broken(keeps ? "the stored sync position is not the response's next_batch"
                     : "a response with nothing to keep moved the stored sync position");
    requireStoredAsKept(rooms, store);
    return 0;
}
