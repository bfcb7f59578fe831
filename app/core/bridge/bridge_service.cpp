#include "core/bridge/bridge_service.h"

#include "core/bridge/account_logout.h"
#include "core/bridge/bridge_run.h"
#include "core/bridge/open_exchanges.h"
#include "core/bridge/owner_chat.h"
#include "core/bridge/reply_pipeline.h"
#include "core/bridge/short_code.h"
#include "core/bridge/store_key.h"
#include "core/bridge/timing_log.h"
#include "core/bridge/zelvo_http_client.h"
#include "common/diagnostics.h"
#include "common/errors.h"
#include "core/settings/bridge_settings.h"
#include "core/settings/deployment_settings.h"
#include "core/settings/secure_store.h"

#include "matrix/client.h"
#include "matrix/crypto/crypto_factory.h"
#include "matrix/crypto/olm_library.h"
#include "matrix/http/socket_http_client.h"
#include "matrix/store/store.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace zelvo {

using detail::Run;

BridgeService::Environment BridgeService::Environment::standard()
{
    return {QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
            [] { return DeploymentSettings::load().requireGatewayKey(); },
            [](const BridgeSettings& settings) { return createBackend(settings); },
            [] { return matrix::crypto::libraryReady(); }};
}

// Never destroyed: tasks of the last run may still resume while the process winds down.
BridgeService& BridgeService::instance()
{
    static BridgeService* service = new BridgeService(Environment::standard());
    return *service;
}

BridgeService::BridgeService(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment))
{
    // A verification of the owner's new identity makes it the trusted one: answers resume at once.
    connect(&ownerVerification_, &OwnerVerification::changed, this, [this](const VerificationState& state) {
        if (state.phase == VerificationState::Phase::done && run_)
            ownerIdentityTrusted_();
    });
}

// Tasks of the run may outlive the service: they drop what they would still do.
BridgeService::~BridgeService()
{
    if (run_)
        run_->lifeline.end();
}

QCoro::Task<void> BridgeService::start(const BridgeSettings& given)
{
    if (current_.state == BridgeState::running || current_.state == BridgeState::starting)
        co_return;
    if (!given.isProvisioned()) {
        emit_({BridgeState::error, QStringLiteral("Nicht angemeldet"), std::nullopt});
        co_return;
    }
    const quint64 attempt = ++startsAndStops_;
    settings_ = given;
    const BridgeSettings settings = given; // this start's own, whatever later starts put in settings_
    detail::timingMark("start", {});
    emit_({BridgeState::starting, std::nullopt, std::nullopt});

    std::shared_ptr<Run> fresh;
    std::exception_ptr failure;
    try {
        // After a stream error the earlier run is still connected; it ends before the store reopens.
        co_await releaseCurrent_();
        std::shared_ptr<Backend> backend = environment_.makeBackend(settings);

        fresh = Run::make();
        const bool reusable = co_await openStore_(*fresh, settings);
        createClient_(*fresh, settings);
        std::optional<matrix::Client::Credentials> credentials;
        if (!reusable)
            credentials = matrix::Client::Credentials{QUrl(settings.homeserverUrl), *settings.aiAccessToken,
                                                      *settings.aiUserId};
        co_await fresh->client->setUpSession(credentials);
        if (attempt != startsAndStops_) {
            co_await release_(std::exchange(fresh, nullptr));
            co_return; // that stop has said so
        }

        if (fresh->client->userId() != *settings.aiUserId) {
            co_await release_(std::exchange(fresh, nullptr));
            emit_({BridgeState::error, QStringLiteral("Token ungültig — bitte neu anmelden"), std::nullopt});
            co_return;
        }

        // Owner messages from this moment on are answered.
        createParts_(fresh, settings, std::move(backend));
        const bool e2ee = fresh->client->encryptionEnabled();
        co_await release_(std::exchange(run_, fresh));

        try {
            co_await fresh->client->setDisplayName(shortCode(settings.backend));
        } catch (...) {
        }
        if (run_ != fresh)
            co_return; // stopped meanwhile: that stop has ended this run and said so

        subscribe_(*fresh);
        attachVerification_(*fresh, settings);
        // Only now: the first sync's events must find the subscriptions in place.
        fresh->client->startSync();
        detail::timingMark("running", {});
        emit_({BridgeState::running,
               e2ee ? QStringLiteral("Ende-zu-Ende verschlüsselt") : QStringLiteral("⚠️ unverschlüsselt"),
               QDateTime::currentDateTime()});
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (fresh && fresh != run_)
        co_await release_(std::move(fresh));
    if (attempt == startsAndStops_)
        emit_({BridgeState::error, errorText(failure), std::nullopt});
}

QCoro::Task<void> BridgeService::stop()
{
    ++startsAndStops_;
    co_await releaseCurrent_();
    emit_({BridgeState::stopped, std::nullopt, std::nullopt});
}

const BridgeSettings* BridgeService::runSettings() const { return run_ && settings_ ? &*settings_ : nullptr; }

// Opens the store file and decides whether its session can be taken as it stands. Whatever it holds
// that cannot be used — another account's session, data sealed with a lost key — is cleared first.
QCoro::Task<bool> BridgeService::openStore_(Run& run, const BridgeSettings& settings)
{
    if (!QDir().mkpath(environment_.storeDirectory))
        throw GeneralError(QStringLiteral("Verzeichnis nicht anlegbar: ") + environment_.storeDirectory);
    const QString path = QDir(environment_.storeDirectory).filePath(storeFileName);
    const bool existed = QFile::exists(path);
    const detail::StoreKey key = co_await detail::loadOrCreateStoreKey(settings.store());
    run.store = std::make_unique<matrix::Store>(path, storeName, key.bytes);
    // Before anything is cleared, so clearing takes the bridge's own table with it.
    detail::OpenExchanges::attachTo(*run.store);

    bool clear = key.created && existed;
    std::optional<matrix::Store::Session> session;
    if (!clear) {
        try {
            session = run.store->session();
        } catch (const matrix::StoreKeyError&) {
            clear = true;
        }
    }
    const bool reusable =
        session && session->accessToken == *settings.aiAccessToken && session->userId == *settings.aiUserId;
    if (clear || (session && !reusable))
        run.store->clear();
    co_return reusable;
}

void BridgeService::createClient_(Run& run, const BridgeSettings& settings)
{
    matrix::Client::Options options;
    options.clientName = QStringLiteral("zelvo-bridge");
    options.store = run.store.get();
    options.http = std::make_unique<detail::ZelvoHttpClient>(std::make_unique<matrix::SocketHttpClient>(),
                                                             environment_.gatewayKey());
    options.supportedLoginTypes = {QStringLiteral("m.login.password")};
    options.encryption =
        matrix::crypto::cryptoFactory(environment_.encryptionAvailable && environment_.encryptionAvailable());
    // Answers are for the owner's eyes: another member of the chat, or another device of the AI
    // account, gets no key to them.
    if (settings.parentUserId)
        options.readers = {*settings.parentUserId};
    run.client = std::make_unique<matrix::Client>(std::move(options));
    run.client->setHomeserver(QUrl(settings.homeserverUrl));
}

void BridgeService::createParts_(const std::shared_ptr<Run>& run, const BridgeSettings& settings,
                                 std::shared_ptr<Backend> backend)
{
    run->ownerChat = std::make_unique<detail::OwnerChat>(detail::RunHandle(run), settings.parentUserId,
                                                         shortCode(settings.backend));
    detail::ReplyPipeline::StatusHooks hooks{
        [this] { return ownerIdentityTrusted_(); },
        [this] { emit_({BridgeState::running, std::nullopt, QDateTime::currentDateTime()}); },
        [this](const QString& text) {
            if (current_.state == BridgeState::running)
                emit_({BridgeState::running, text, QDateTime::currentDateTime()});
        }};
    hooks.answerRunningChanged = [this] { Q_EMIT answerRunningChanged(answerRunning()); };
    const bool agent = settings.backend == BackendKind::claudeCli || settings.backend == BackendKind::codexCli
                    || settings.backend == BackendKind::geminiCli;
    run->replies = std::make_unique<detail::ReplyPipeline>(
        detail::RunHandle(run), *run->store, settings.parentUserId, std::move(backend), std::move(hooks),
        environment_.progressPace, agent ? ProgressKind::agent : ProgressKind::request);
}

void BridgeService::subscribe_(Run& run)
{
    matrix::Client* client = run.client.get();
    detail::ReplyPipeline* replies = run.replies.get();
    detail::OwnerChat* ownerChat = run.ownerChat.get();
    run.subscriptions = {
        connect(client, &matrix::Client::timelineEvent, this,
                [replies](const matrix::Event& event) { replies->accept(event); }),
        connect(client, &matrix::Client::undecryptableEvent, this,
                [replies](const matrix::Event& event) { replies->undecryptable(event); }),
        connect(client, &matrix::Client::untrustedSharerRefused, this,
                [replies](const matrix::DeviceIdentity& device) { replies->sharerRefused(device); }),
        connect(client, &matrix::Client::roomKeyShared, this, &detail::ReplyPipeline::logRoomKeyHolders),
        connect(client, &matrix::Client::timelineError, this,
                [this](const QString& text) {
                    emit_({BridgeState::error, QStringLiteral("Timeline-Fehler: ") + text, std::nullopt});
                }),
        // Both passes start without waiting for each other or for an earlier sync's passes.
        connect(client, &matrix::Client::synced, this,
                [this, replies, ownerChat] {
                    // Only after the first sync: a reply an earlier run sent, if the homeserver took it,
                    // came back in it. An owner whose identity is in doubt hears nothing until it is
                    // trusted again.
                    if (!std::exchange(run_->caughtUp, true) && !ownerIdentityChanged())
                        replies->reportInterruptedExchanges();
                    ownerIdentityTrusted_();
                    replies->tellMissed();
                    ownerChat->acceptInvites();
                    ownerChat->ensure();
                }),
        connect(client, &matrix::Client::syncError, this,
                [this](std::exception_ptr failure) {
                    emit_({BridgeState::error, QStringLiteral("Sync-Fehler: ") + errorText(failure), std::nullopt});
                }),
    };
}

void BridgeService::attachVerification_(Run& run, const BridgeSettings& settings)
{
    matrix::Verifier* verifier = run.client->verifier();
    if (!verifier || !settings.parentUserId)
        return;
    const QString owner = *settings.parentUserId;
    matrix::Client* client = run.client.get();
    ownerVerification_.attach(*verifier, owner, [client, owner] { return client->directChatWith(owner); });
    run.verification = &ownerVerification_;
}

// Ends a run: its tasks drop what they would still do, no more stream events reach the service, then
// the client ends its sync loop (aborting what is under way) and closes the store. The session stays
// stored for the next start.
QCoro::Task<void> BridgeService::release_(std::shared_ptr<Run> run)
{
    if (!run)
        co_return;
    run->lifeline.end();
    if (run->verification)
        run->verification->detach();
    if (!run->client)
        co_return;
    for (const QMetaObject::Connection& subscription : std::as_const(run->subscriptions))
        disconnect(subscription);
    try {
        co_await run->client->dispose();
    } catch (...) {
    }
}

QCoro::Task<void> BridgeService::signOut(const BridgeSettings& settings)
{
    const QString homeserverUrl = settings.homeserverUrl;
    const std::optional<QString> token = settings.aiAccessToken;
    SecureStore& secureStore = settings.store();
    // The run would otherwise go on syncing with a token that is about to stop working.
    co_await stop();
    if (token) {
        // Until the server confirms, the token stays in the keychain and the store stays sealed under
        // its key: removing either now would lose the token while it may still work.
        if (const std::optional<QString> refusal =
                co_await detail::logOutAccount(homeserverUrl, *token, environment_.gatewayKey()))
            throw SignOutError(QStringLiteral("Abmelden fehlgeschlagen: Der Server hat die Abmeldung des AI-Kontos "
                                              "nicht bestätigt (%1). Sein Zugang ist vielleicht noch gültig; die "
                                              "Brücke ist gestoppt. Bitte versuche es erneut.")
                                   .arg(*refusal));
    }
    co_await removeStore_(secureStore);
}

// The rows go, not the file: a run that stop() let go of may keep its connection open for another
// turn of the loop, and SQLite shares a file between connections safely but not a file deleted under
// one. The secrets among what the freed pages still hold were sealed with the key that goes too.
QCoro::Task<void> BridgeService::removeStore_(SecureStore& secureStore)
{
    const QString path = QDir(environment_.storeDirectory).filePath(storeFileName);
    try {
        if (QFile::exists(path)) {
            // Clearing opens no sealed value, so any key serves.
            matrix::Store store(path, storeName, matrix::Store::generateKey());
            detail::OpenExchanges::attachTo(store);
            store.clear();
        }
    } catch (...) {
        diagnostic(QStringLiteral("store removal failed: ") + errorText(std::current_exception()));
    }
    try {
        co_await secureStore.remove(detail::storeKeyItem);
    } catch (...) {
        diagnostic(QStringLiteral("store key removal failed: ") + errorText(std::current_exception()));
    }
}

// A window following the answer hears that none runs any more.
QCoro::Task<void> BridgeService::releaseCurrent_()
{
    const bool answering = answerRunning();
    co_await release_(std::exchange(run_, nullptr));
    if (answering)
        Q_EMIT answerRunningChanged(false);
}

bool BridgeService::answerRunning() const { return run_ && run_->replies && run_->replies->answerRunning(); }

void BridgeService::stopAnswer()
{
    if (run_ && run_->replies)
        run_->replies->stopAnswers();
}

QCoro::Task<void> BridgeService::resetOwnerChat()
{
    if (!run_)
        throw StateError(detail::OwnerChat::notRunningMessage);
    co_await run_->ownerChat->reset();
}

const QString BridgeService::identityChangedText =
    QStringLiteral("Die Sicherheitsidentität deines Kontos hat sich geändert — die Brücke antwortet nicht mehr. "
                   "Warst du das selbst (neue Sicherheitsschlüssel), bestätige die neue Identität hier; sonst "
                   "melde dich ab und ändere dein Passwort.");

const QString BridgeService::verifiedIdentityChangedText =
    QStringLiteral("Die Sicherheitsidentität deines Kontos hat sich geändert — die Brücke antwortet nicht mehr. "
                   "Du hattest die Brücke mit deinem Konto verifiziert: Warst du das selbst (neue "
                   "Sicherheitsschlüssel), verifiziere sie hier neu; sonst melde dich ab und ändere dein Passwort.");

const QString BridgeService::identityMissingText =
    QStringLiteral("Der Server liefert für dein Konto gerade keine Sicherheitsidentität — die Brücke antwortet "
                   "nicht mehr. Es gibt nichts zu bestätigen, bis wieder eine geliefert wird; bleibt sie aus, "
                   "melde dich ab und ändere dein Passwort.");

std::optional<matrix::IdentityChange> BridgeService::ownerIdentityChange() const
{
    if (!run_ || !settings_ || !settings_->parentUserId)
        return std::nullopt;
    return run_->client->identityChange(*settings_->parentUserId);
}

bool BridgeService::ownerIdentityTrusted_()
{
    const std::optional<matrix::IdentityChange> change = ownerIdentityChange();
    if (!change) {
        if (run_ && run_->reportedIdentityChange)
            ownerIdentityTrustedAgain_(); // the server serves the pinned key again
        return true;
    }
    const QString& text = !change->servedMaster ? identityMissingText
        : ownerVerification_.ownerTrust() == matrix::IdentityTrust::verified ? verifiedIdentityChangedText
                                                                             : identityChangedText;
    if (run_->reportedIdentityChange != change || current_.state != BridgeState::error || current_.detail != text) {
        run_->reportedIdentityChange = change;
        emit_({BridgeState::error, text, std::nullopt});
    }
    return false;
}

bool BridgeService::trustNewOwnerIdentity(const QString& shownMasterKey)
{
    if (!ownerIdentityChanged() || !run_->client->acceptNewIdentity(*settings_->parentUserId, shownMasterKey))
        return false;
    ownerIdentityTrustedAgain_();
    return true;
}

void BridgeService::ownerIdentityTrustedAgain_()
{
    run_->reportedIdentityChange.reset();
    emit_({BridgeState::running, QStringLiteral("Ende-zu-Ende verschlüsselt"), QDateTime::currentDateTime()});
    if (run_->caughtUp)
        run_->replies->reportInterruptedExchanges();
}

// Listeners hear of a status on the next turn of the loop, never inside the step that emitted it.
void BridgeService::emit_(BridgeStatus status)
{
    current_ = status;
    QMetaObject::invokeMethod(
        this, [this, status] { Q_EMIT statusChanged(status); }, Qt::QueuedConnection);
}

} // namespace zelvo
