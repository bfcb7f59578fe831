#include "crypto_peer.h"

#include "log_capture.h"
#include "run_task.h"

#include "base/cancelled.h"
#include "matrix/client/api.h"
#include "matrix/crypto/machine.h"
#include "matrix/room.h"

#include <QCoroTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace matrix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Peer = testkit::CryptoPeer;

// A homeserver that answers every request with an empty object at once, except the one whose path
// contains `heldAt`: that one waits until the test lets it go. The room's member list ("members")
// can be held the same way.
class HeldHomeserver : public HttpClient {
public:
    explicit HeldHomeserver(QString heldAt) : heldAt(std::move(heldAt)) {}

    QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request) override
    {
        if (request.url.path().contains(heldAt))
            co_await hold();
        auto response = std::make_unique<BufferedHttpResponse>("{}");
        response->status = 200;
        co_return response;
    }
    void abortAll() override {}

    QCoro::Task<void> hold()
    {
        holding = true;
        while (holding)
            co_await QCoro::sleepFor(5ms);
    }

    const QString heldAt;
    bool holding = false;
};

// Not a lambda coroutine: the lister lives in the machine, and its captures would go with it.
QCoro::Task<QStringList> aliceAndBob(HeldHomeserver& server)
{
    if (server.heldAt == QLatin1String("members"))
        co_await server.hold();
    co_return QStringList{QStringLiteral("@alice:localhost"), QStringLiteral("@bob:localhost")};
}

QCoro::Task<void> sendMessage(crypto::Machine& machine)
{
    Room room;
    room.id = QStringLiteral("!chat:localhost");
    json content{{"msgtype", "m.text"}, {"body", "hallo"}};
    co_await machine.encrypt(room, QStringLiteral("m.room.message"), std::move(content));
}

QCoro::Task<void> fetchChangedKeys(crypto::Machine& machine)
{
    const json response{{"device_lists", {{"changed", {"@bob:localhost"}}}}};
    co_await machine.beforeSync(response);
}

QCoro::Task<void> upkeep(crypto::Machine& machine) { co_await machine.afterSync(); }

// An Olm message from `from` that no session of `to` decrypts: their session counts as wedged.
json wedgedMessage(const Peer& from, const Peer& to)
{
    return {{"type", "m.room.encrypted"},
            {"sender", from.device.userId().toStdString()},
            {"content",
             {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
              {"sender_key", from.device.keys().curve25519},
              {"ciphertext", {{to.device.keys().curve25519, {{"type", 1}, {"body", "AwogAAAA"}}}}}}}};
}

// Alice's machine on her store, talking to `server`; her room holds her and Bob.
std::unique_ptr<crypto::Machine> machineOf(Peer& alice, HeldHomeserver& server, Api& api)
{
    CryptoStore cryptoStore(*alice.store);
    alice.device.save(cryptoStore);
    cryptoStore.markDeviceKeysPublished();
    return zelvo::test::runTask(crypto::Machine::setUp(api, *alice.store, alice.device.userId(), alice.device.deviceId(),
                                                       [&server](QString) { return aliceAndBob(server); }));
}

// The machine goes away (the client disposed at a stop) while one of its tasks waits for the
// homeserver. Once the wait ends, the task must touch nothing of the machine: it ends as cancelled.
// A task that went on would work on a freed machine (ASan reports it).
TEST(MachineLifetime, ATaskWhoseMachineWentAwayWhileItWaitedEndsCancelled)
{
    enum class Before { nothing, keysUsedUp, wedgedSession, olmSession };
    enum class Ends { cancelled, loggedAsCancelledUpload };
    struct Case {
        const char* name;
        const char* heldAt;
        Before before; // what the machine knew when the task began
        QCoro::Task<void> (*work)(crypto::Machine&);
        int tasks; // two: the second send waits for the first to let go of the key-sharing lock
        Ends ends;
    };
    const Case cases[] = {
        {"device keys asked before a sync", "/keys/query", Before::nothing, fetchChangedKeys, 1, Ends::cancelled},
        {"room members listed for a send", "members", Before::nothing, sendMessage, 1, Ends::cancelled},
        {"one-time keys claimed for a send", "/keys/claim", Before::nothing, sendMessage, 1, Ends::cancelled},
        {"a send waiting for the one before it", "/keys/claim", Before::nothing, sendMessage, 2, Ends::cancelled},
        {"room key sent over an Olm session", "/sendToDevice/m.room.encrypted/", Before::olmSession, sendMessage, 1,
         Ends::cancelled},
        {"wedged session renewed after a sync", "/keys/claim", Before::wedgedSession, upkeep, 1, Ends::cancelled},
        // The upkeep reports a failed upload and goes on; the upload itself ended as cancelled.
        {"one-time keys uploaded after a sync", "/keys/upload", Before::keysUsedUp, upkeep, 1,
         Ends::loggedAsCancelledUpload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        Peer alice{dir.path(), "@alice:localhost", "ALICEDEV"};
        Peer bob{dir.path(), "@bob:localhost", "BOBDEV"};
        alice.knows(bob);
        if (c.before == Before::olmSession)
            alice.sendTo(bob, "m.dummy", json::object());

        HeldHomeserver server(QString::fromLatin1(c.heldAt));
        Api api(server);
        std::unique_ptr<crypto::Machine> machine = machineOf(alice, server, api);
        SyncExtras extras;
        // A full server unless the case wants an upload: the upkeep then uploads nothing.
        extras.oneTimeKeyCounts = {{"signed_curve25519", c.before == Before::keysUsedUp ? 0 : 1 << 20}};
        if (c.before == Before::wedgedSession)
            extras.toDeviceEvents.push_back(wedgedMessage(bob, alice));
        machine->processSyncExtras(extras);

        const zelvo::test::LogCapture log;
        std::vector<QCoro::Task<void>> tasks;
        for (int i = 0; i < c.tasks; ++i)
            tasks.push_back(c.work(*machine));
        ASSERT_TRUE(zelvo::test::waitUntil([&] { return server.holding; }, 5s)) << "never waited there";
        machine.reset();
        server.holding = false;

        for (QCoro::Task<void>& task : tasks) {
            if (c.ends == Ends::cancelled) {
                EXPECT_THROW(zelvo::test::runTask(std::move(task), 5s), base::Cancelled);
            } else {
                zelvo::test::runTask(std::move(task), 5s);
                EXPECT_EQ(log.count("Uploading one-time keys failed: cancelled"), 1);
            }
        }
    }
}

} // namespace
} // namespace matrix::test
