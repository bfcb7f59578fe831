// Runs the bridge without a window, from settings given on the command line, with an in-memory
// secure store (or a file, to survive a restart): the peer of interoperability tests and benchmarks.
// Secrets come from the environment (ZELVO_AI_TOKEN, ZELVO_API_KEY), never from the command line,
// where `ps` shows them. Commands arrive on stdin, one per line: "reset" (a new owner chat; answers
// "RESET ok" or "RESET error <text>"), "trust-identity" (the master key the server serves now for the
// owner's changed identity confirmed, as the settings window does; answers "TRUST ok", "TRUST refused"
// when there is none to confirm, or "TRUST unchanged"), the owner's emoji verification and "stop". The
// end of stdin is no stop: a test may close it.
//
// Verification: a request from the owner is taken up at once; "verify-request" asks the owner in the
// chat ("VERIFY error <text>" when it cannot). Then "VERIFY waiting", "VERIFY emoji <the seven emoji,
// separated by single spaces>" (or "VERIFY decimals <three numbers>" when the other side shows no emoji),
// answered with "verify-confirm" or "verify-mismatch" ("verify-cancel" ends it), and at the end
// "VERIFY done" or "VERIFY cancelled <cancel code>". "verify-status" answers "VERIFY owner verified",
// "VERIFY owner first-use" or "VERIFY owner none": how the bridge trusts the owner's identity.

#include "core/backends/backend.h"
#include "core/bridge/bridge_service.h"
#include "common/errors.h"
#include "core/settings/bridge_settings.h"

#include "file_secure_store.h"
#include "memory_secure_store.h"

#include "matrix/crypto/olm_library.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2];

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

const char* stateName(zelvo::BridgeState state)
{
    switch (state) {
    case zelvo::BridgeState::stopped: return "stopped";
    case zelvo::BridgeState::starting: return "starting";
    case zelvo::BridgeState::running: return "running";
    case zelvo::BridgeState::error: return "error";
    }
    return "?";
}

void printLine(const QByteArray& line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// One line per status on stdout, so a driving test can wait for "STATUS running".
void printStatus(const zelvo::BridgeStatus& status)
{
    const QByteArray detail = status.detail ? " " + status.detail->toUtf8() : QByteArray();
    printLine(QByteArray("STATUS ") + stateName(status.state) + detail);
}

// The lines a driving test waits for, one per step of the owner's verification.
void printVerification(const zelvo::VerificationState& state)
{
    using Phase = zelvo::VerificationState::Phase;
    switch (state.phase) {
    case Phase::waiting: printLine("VERIFY waiting"); break;
    case Phase::comparing: {
        QStringList words;
        for (const matrix::VerificationEmoji& emoji : state.code->emoji)
            words << emoji.symbol;
        if (words.isEmpty())
            for (const int number : state.code->decimals)
                words << QString::number(number);
        printLine((state.code->emoji.isEmpty() ? "VERIFY decimals " : "VERIFY emoji ") + words.join(' ').toUtf8());
        break;
    }
    case Phase::done: printLine("VERIFY done"); break;
    case Phase::cancelled: printLine("VERIFY cancelled " + state.cancelCode.toUtf8()); break;
    case Phase::none:
    case Phase::confirmed: break;
    }
}

const char* trustName(matrix::IdentityTrust trust)
{
    switch (trust) {
    case matrix::IdentityTrust::verified: return "verified";
    case matrix::IdentityTrust::firstUse: return "first-use";
    case matrix::IdentityTrust::none: return "none";
    }
    return "?";
}

QCoro::Task<void> requestVerification(zelvo::OwnerVerification* verification)
{
    try {
        co_await verification->request();
    } catch (...) {
        printLine("VERIFY error " + zelvo::errorText(std::current_exception()).toUtf8());
    }
}

QCoro::Task<void> resetOwnerChat(zelvo::BridgeService* service)
{
    try {
        co_await service->resetOwnerChat();
        printLine("RESET ok");
    } catch (...) {
        printLine("RESET error " + zelvo::errorText(std::current_exception()).toUtf8());
    }
}

// Splits what arrives on stdin into lines; end of input only stops the reading.
class CommandReader : public QObject {
public:
    CommandReader(std::function<void(const QByteArray&)> onCommand, QObject* parent)
        : QObject(parent), onCommand_(std::move(onCommand))
    {
        if (::fcntl(STDIN_FILENO, F_GETFD) == -1)
            return;
        notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &CommandReader::readAvailable_);
    }

private:
    void readAvailable_()
    {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (count <= 0) {
            notifier_->setEnabled(false);
            return;
        }
        pending_.append(buffer, count);
        for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
            const QByteArray line = pending_.left(end).trimmed();
            pending_.remove(0, end + 1);
            if (!line.isEmpty())
                onCommand_(line);
        }
    }

    std::function<void(const QByteArray&)> onCommand_;
    QSocketNotifier* notifier_ = nullptr;
    QByteArray pending_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Runs the ZELVO bridge headless (test support).");
    parser.addHelpOption();
    const QCommandLineOption homeserver("homeserver", "Homeserver base URL.", "url");
    const QCommandLineOption gatewayKey("gateway-key", "Gateway key of the homeserver.", "key");
    const QCommandLineOption aiUser("ai-user", "The AI account's user ID.", "id");
    const QCommandLineOption owner("owner", "The owner's user ID.", "id");
    const QCommandLineOption storeDir("store-dir", "Directory of the Matrix store.", "dir");
    const QCommandLineOption backend("backend", "Backend id (claude-cli, ollama, …).", "id", "claude-cli");
    const QCommandLineOption workingDir("working-dir", "Working directory of a command-line agent.", "dir");
    const QCommandLineOption model("model", "Model name.", "name");
    const QCommandLineOption ollamaUrl("ollama-url", "Base URL of the Ollama server.", "url");
    const QCommandLineOption secureStore("secure-store", "JSON file kept as the secure store (default: memory).",
                                         "file");
    const QCommandLineOption noEncryption("no-encryption", "Leave the Olm library uninitialised.");
    parser.addOptions({homeserver, gatewayKey, aiUser, owner, storeDir, backend, workingDir, model, ollamaUrl,
                       secureStore, noEncryption});
    parser.process(app);
    for (const auto& required : {homeserver, gatewayKey, aiUser, owner, storeDir}) {
        if (!parser.isSet(required)) {
            std::fprintf(stderr, "missing --%s\n", qPrintable(required.names().first()));
            return 2;
        }
    }
    const QByteArray token = qgetenv("ZELVO_AI_TOKEN");
    if (token.isEmpty()) {
        std::fprintf(stderr, "missing ZELVO_AI_TOKEN in the environment\n");
        return 2;
    }

    if (!parser.isSet(noEncryption)) {
        try {
            matrix::crypto::initialiseLibrary();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "E2EE unavailable: %s\n", zelvo::errorText(error).toUtf8().constData());
        }
    }

    std::unique_ptr<zelvo::SecureStore> store;
    if (parser.isSet(secureStore))
        store = std::make_unique<zelvo::test::FileSecureStore>(parser.value(secureStore));
    else
        store = std::make_unique<zelvo::test::MemorySecureStore>();
    zelvo::BridgeSettings settings(*store, parser.value(homeserver));
    settings.aiUserId = parser.value(aiUser);
    settings.parentUserId = parser.value(owner);
    settings.aiAccessToken = QString::fromUtf8(token);
    settings.backend = zelvo::BackendKindLabel::fromId(parser.value(backend));
    settings.workingDir = parser.value(workingDir);
    settings.model = parser.value(model);
    if (parser.isSet(ollamaUrl))
        settings.ollamaUrl = parser.value(ollamaUrl);
    if (const QByteArray apiKey = qgetenv("ZELVO_API_KEY"); !apiKey.isEmpty())
        settings.setCurrentApiKey(QString::fromUtf8(apiKey));

    zelvo::BridgeService::Environment environment = zelvo::BridgeService::Environment::standard();
    environment.storeDirectory = parser.value(storeDir);
    const QString key = parser.value(gatewayKey);
    environment.gatewayKey = [key] { return key; };
    zelvo::BridgeService bridge(std::move(environment));
    QObject::connect(&bridge, &zelvo::BridgeService::statusChanged, &app, &printStatus);
    zelvo::OwnerVerification& verification = bridge.ownerVerification();
    QObject::connect(&verification, &zelvo::OwnerVerification::changed, &app, &printVerification);

    if (::pipe(signalPipe) != 0)
        return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QSocketNotifier stopRequest(signalPipe[0], QSocketNotifier::Read);
    auto stopAndQuit = [](zelvo::BridgeService* service) -> QCoro::Task<void> {
        co_await service->stop();
        // Statuses are delivered queued: let "stopped" out before the loop ends.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };
    bool stopping = false;
    auto stopOnce = [&] {
        if (std::exchange(stopping, true))
            return;
        stopRequest.setEnabled(false);
        stopAndQuit(&bridge);
    };
    QObject::connect(&stopRequest, &QSocketNotifier::activated, &app, stopOnce);
    new CommandReader(
        [&](const QByteArray& command) {
            if (command == "stop")
                stopOnce();
            else if (command == "reset")
                resetOwnerChat(&bridge);
            else if (command == "trust-identity") {
                // Confirms the key served now, as an owner who compared it would.
                const std::optional<matrix::IdentityChange> change = bridge.ownerIdentityChange();
                if (!change)
                    printLine("TRUST unchanged");
                else
                    printLine(bridge.trustNewOwnerIdentity(change->servedMaster.value_or(QString())) ? "TRUST ok"
                                                                                                     : "TRUST refused");
            }
            else if (command == "verify-request")
                requestVerification(&verification);
            else if (command == "verify-confirm")
                verification.confirmMatch();
            else if (command == "verify-mismatch")
                verification.reportMismatch();
            else if (command == "verify-cancel")
                verification.cancel();
            else if (command == "verify-status")
                printLine(QByteArray("VERIFY owner ") + trustName(verification.ownerTrust()));
            else
                std::fprintf(stderr, "unknown command: %s\n", command.constData());
        },
        &app);

    auto startBridge = [](zelvo::BridgeService* service, zelvo::BridgeSettings* record) -> QCoro::Task<void> {
        co_await service->start(*record);
    };
    startBridge(&bridge, &settings);
    return app.exec();
}
