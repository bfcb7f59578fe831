// A room event from a sync response's timeline, read as the sync applier reads it and, when it is
// m.room.encrypted, decrypted by RoomKeys::decrypt with the room's Megolm session of the fixture.
//
// The first byte picks what the rest is:
//   'P'  the plaintext of a Megolm message: the fixture's peer encrypts it into the room
//   'K'  an m.room_key content for RoomKeys::addRoomKey, as the peer's device sent it
//   else the whole input is the event
// Every run starts from the same store (a transaction never committed): replay protection sees each
// input's message indices alone.

#include "fuzz_crypto.h"
#include "fuzz_support.h"

#include "matrix/event.h"
#include "matrix/crypto/olm_account.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "base/bounded_json.h"

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvo::fuzz::quietLogs();
    zelvo::fuzz::cryptoWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvo::fuzz::CryptoWorld& world = zelvo::fuzz::cryptoWorld();
    const std::string_view input = zelvo::fuzz::textOf(data, size);
    matrix::Store::Transaction run(*world.store); // never committed
    const matrix::crypto::OwnDevice device(matrix::crypto::Account::fromPickle(world.accountPickle), world.userId,
                                           world.deviceId);
    matrix::crypto::RoomKeys roomKeys(*world.store, device);

    if (!input.empty() && input[0] == 'K') {
        const nlohmann::json content = base::parseJson(input.substr(1), nullptr, base::DeepJson::prune);
        roomKeys.addRoomKey(content, world.peer);
        return 0;
    }
    const nlohmann::json json = !input.empty() && input[0] == 'P'
        ? zelvo::fuzz::peerRoomEvent(world, input.substr(1))
        : base::parseJson(input, nullptr, base::DeepJson::prune);
    matrix::Event event;
    try {
        event = matrix::Event::fromJson(json, world.roomId);
    } catch (const std::invalid_argument&) {
        return 0; // the applier skips it
    } catch (const nlohmann::json::exception&) {
        return 0; // skipped as well
    }
    if (event.type != QLatin1String("m.room.encrypted"))
        return 0;
    const std::optional<matrix::Event> plain = roomKeys.decrypt(event).event;
    if (plain && (plain->type.isEmpty() || !plain->content.is_object() || plain->roomId != event.roomId
                  || plain->eventId != event.eventId))
        zelvo::fuzz::broken("a decrypted event lost its room, ID, type or content", plain->type.toStdString());
    return 0;
}
