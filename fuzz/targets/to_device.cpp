// A to-device event for our device, through OlmChannel::receive and, when it carries a room key,
// RoomKeys::receiveRoomKey, as the Machine handles every to-device event of a sync response.
//
// The first byte picks what the rest is:
//   'P'  the plaintext of an Olm message: the fixture's peer encrypts it to us as a pre-key message
//   'N'  the same over the peer's established session (a normal message)
//   else the whole input is the event as the homeserver delivers it
// Ciphertext that the fuzzer changes no longer decrypts, so without the first two the payload checks
// would only ever see the seeds' payloads.
//
// Every run starts from the same store (a transaction never committed) and the same account.

#include "fuzz_crypto.h"
#include "fuzz_support.h"

#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/olm_account.h"
#include "matrix/crypto/olm_channel.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "base/bounded_json.h"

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
    nlohmann::json event;
    if (!input.empty() && (input[0] == 'P' || input[0] == 'N'))
        event = zelvo::fuzz::peerToDevice(world, input.substr(1), input[0] == 'N');
    else
        event = base::parseJson(input, nullptr, base::DeepJson::prune);

    matrix::Store::Transaction run(*world.store); // never committed
    matrix::crypto::OwnDevice device(matrix::crypto::Account::fromPickle(world.accountPickle), world.userId,
                                     world.deviceId);
    matrix::crypto::OlmChannel olm(device, *world.store);
    matrix::crypto::RoomKeys roomKeys(*world.store, device);
    // What Machine::processSyncExtras does with each event; the failures it catches are expected.
    try {
        const std::optional<matrix::crypto::OlmPayload> received = olm.receive(event);
        if (received && received->payload.value("type", "") == "m.room_key")
            roomKeys.receiveRoomKey(*received);
    } catch (const matrix::crypto::CryptoError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
