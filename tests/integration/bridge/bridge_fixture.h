#pragma once

#include "core/backends/backend.h"
#include "core/bridge/bridge_run.h"
#include "core/bridge/bridge_service.h"
#include "core/bridge/reply_pipeline.h"
#include "common/diagnostics.h"
#include "core/settings/bridge_settings.h"

#include "encrypted_device.h"
#include "homeserver_test.h"
#include "memory_secure_store.h"
#include "qt_printers.h"
#include "run_task.h"

#include "matrix/client.h"
#include "matrix/event.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvo {

// Readable failure messages for history turns.
inline void PrintTo(const ChatTurn& turn, std::ostream* out)
{
    *out << turn.role.toStdString() << ": \"" << turn.text.toStdString() << '"';
}

// Hands the service a timeline event the way its client does, and shows the client of its run.
class BridgeServiceProbe {
public:
    static void deliver(BridgeService& service, const matrix::Event& event) { service.run_->replies->accept(event); }
    static matrix::Client& client(BridgeService& service) { return *service.run_->client; }
};

} // namespace zelvo

namespace zelvo::test {

// What the bridge's backend was asked and how it answers; shared by every backend the service builds.
struct BackendScript {
    struct Call {
        QString prompt;
        QList<ChatTurn> history;
    };
    QList<Call> calls;
    QList<BackendKind> builtFor; // settings.backend at each build
    int returned = 0;            // runs that have answered or failed
    bool hold = false;           // runs wait while it is set
    QStringList steps;           // reported one by one while a followed run waits
    bool honoursStop = true;     // a followed run that waits ends as stopped when asked to
    // The answer to a prompt; throwing fails the run.
    std::function<QString(const QString&)> answer = [](const QString& prompt) {
        return QStringLiteral("Antwort: ") + prompt;
    };

    QStringList prompts() const;
};

// A backend that records each run and answers, fails or waits as its script says.
class ScriptedBackend : public Backend {
public:
    explicit ScriptedBackend(std::shared_ptr<BackendScript> script) : script_(std::move(script)) {}
    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;
    QCoro::Task<QString> runFollowed(QString prompt, QList<ChatTurn> history, RunControl& control) override;

private:
    std::shared_ptr<BackendScript> script_;
};

using Account = TestHomeserver::Account;

// "state|detail|time" of a status, so a failed comparison of status lists reads plainly.
std::string describe(const BridgeStatus& status);
std::vector<std::string> describe(const QList<BridgeStatus>& statuses);

// One homeserver per suite; per test an owner with a provisioned AI account, a store directory, a
// keychain in memory and a bridge service with a scripted backend.
class BridgeTest : public HomeserverTest {
public:
    static void SetUpTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // A request of the homeserver's client API; fails the test unless it answers 200.
    static nlohmann::json call(const QByteArray& method, const QString& path, const nlohmann::json& body,
                               const QString& token);

    // A person with a fresh name, logged in once.
    static Account newPerson(const QString& prefix = QStringLiteral("owner"));

    // The bridge.
    std::unique_ptr<BridgeService> makeService(std::function<QString()> gatewayKey = {});
    // A run of the AI account without the service, for its parts alone: a client with the owner as its
    // reader on a store of its own, its session set up, not yet syncing. Ended at the test's end.
    std::shared_ptr<detail::Run> makeRun();
    void start();
    void stop();
    QString storeFile() const;
    // The session the bridge left in its store, read with the key the keychain holds.
    std::optional<matrix::Store::Session> storedSession() const;
    // Lets the loop run until the last status reported has `state`.
    bool waitForState(BridgeState state);

    // Rooms, as seen and changed through the homeserver.
    static QString createRoom(const Account& by, nlohmann::json body);
    // An encrypted (or unencrypted) direct chat the owner opens with the AI account, once the bridge has
    // joined it and the owner's device knows it.
    QString ownerChat(bool encrypted = true);
    // The owner's device, signed in and syncing (started on first use).
    EncryptedDevice& ownerDevice();
    // An event as `by` sends it: the owner through the owner's device (encrypted where the room is),
    // anyone else as plain text with the token.
    QString send(const Account& by, const QString& roomId, const nlohmann::json& content,
                 const QString& type = QStringLiteral("m.room.message"));
    // Plain, with the token alone: what a holder of that token or the homeserver can post.
    static QString sendPlain(const Account& by, const QString& roomId, const nlohmann::json& content,
                             const QString& type = QStringLiteral("m.room.message"));
    QString say(const QString& roomId, const QString& text);
    static nlohmann::json room(const QString& roomId);
    static nlohmann::json user(const QString& userId);
    static QString membership(const QString& roomId, const QString& userId);
    static QString roomName(const QString& roomId);
    static nlohmann::json directChats(const QString& userId);
    static void join(const Account& who, const QString& roomId);
    // The bodies of the AI account's messages in the room that the owner can read, oldest first:
    // decrypted by the owner's device where the room is encrypted.
    // Progress messages (m.notice) are none of them.
    QStringList replies(const QString& roomId);
    // The AI account's progress messages and their edits in the room, as the owner's device got them.
    std::vector<matrix::Event> progressEvents(const QString& roomId);
    QStringList waitForReplies(const QString& roomId, qsizetype count);
    // Asks the owner's question and waits for the bridge's answer to it.
    QString exchange(const QString& roomId, const QString& text);

    // Requests sent with `token` (every request when it is empty) since the log was last cleared,
    // paths percent-decoded and without their query.
    struct Request {
        QString method;
        QString path;
        nlohmann::json body;
        QString token;
    };
    static QList<Request> requests(const QString& token);
    QList<Request> aiRequests() const { return requests(ai.token); }
    static QStringList lines(const QList<Request>& list);
    static void fault(const nlohmann::json& rule);
    // The owner starts typing in a room shared with the AI account: its pending sync returns, while
    // the room's timeline and last event stay as they were.
    void nudgeSync(const QString& roomId) const;
    // Until the AI account has sent `count` sync requests since the log was cleared.
    bool waitForSyncs(qsizetype count) const;

    QTemporaryDir storeDir;
    MemorySecureStore keychain;
    BridgeSettings settings{keychain, server().url()};
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    Account owner;
    Account ai;
    DiagnosticCapture diagnostics;
    QList<BridgeStatus> statuses;
    // Whether the bridge may run end-to-end encryption; read at each start.
    bool encryption = true;
    // The progress messages' pace of the services makeService makes.
    ProgressPace pace;
    std::unique_ptr<BridgeService> service;

private:
    std::unique_ptr<EncryptedDevice> ownerDevice_;
    std::vector<std::shared_ptr<detail::Run>> runs_;
};

} // namespace zelvo::test
