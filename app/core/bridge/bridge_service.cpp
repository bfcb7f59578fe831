#include "core/bridge/bridge_service.h"

#include "core/bridge/bridge_run.h"
#include "core/bridge/short_code.h"
#include "core/bridge/store_key.h"
#include "core/bridge/timing_log.h"
#include "core/bridge/zelvo_http_client.h"
#include "common/errors.h"
#include "core/settings/bridge_settings.h"
#include "core/settings/deployment_settings.h"

#include "matrix/crypto/crypto_factory.h"
#include "matrix/crypto/olm_library.h"
#include "matrix/http/socket_http_client.h"
#include "matrix/store/store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace zelvo {

BridgeService::Run::Run() = default;
BridgeService::Run::~Run() = default;

std::shared_ptr<BridgeService::Run> BridgeService::Run::make()
{
    return std::shared_ptr<Run>(new Run, [](Run* run) {
        QObject* loop = QCoreApplication::instance();
        if (!loop || !QMetaObject::invokeMethod(loop, [run] { delete run; }, Qt::QueuedConnection))
            delete run;
    });
}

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
}

BridgeService::~BridgeService() = default;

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
        co_await release_(std::exchange(run_, nullptr));
        backend_ = environment_.makeBackend(settings);

        fresh = Run::make();
        const bool reusable = co_await openStore_(*fresh, settings);
        // Read before this run owes any replies of its own.
        fresh->owed = std::make_unique<detail::OwedReplies>(*fresh->store);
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

        fresh->startedAt = QDateTime::currentDateTime();
        const bool e2ee = fresh->client->encryptionEnabled();
        co_await release_(std::exchange(run_, fresh));

        try {
            co_await fresh->client->setDisplayName(shortCode(settings.backend));
        } catch (...) {
        }
        if (run_ != fresh)
            co_return; // stopped meanwhile: that stop has ended this run and said so

        subscribe_(fresh);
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
    co_await release_(std::exchange(run_, nullptr));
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

void BridgeService::subscribe_(const std::shared_ptr<Run>& run)
{
    matrix::Client* client = run->client.get();
    run->timelineSub.onEvent = connect(client, &matrix::Client::timelineEvent, this,
                                       [this](const matrix::Event& event) { onEvent_(event); });
    run->undecryptableSub = connect(client, &matrix::Client::undecryptableEvent, this,
                                    [this](const matrix::Event& event) { onUndecryptable_(event); });
    run->refusedSharerSub = connect(client, &matrix::Client::untrustedSharerRefused, this,
                                    [this](const matrix::DeviceIdentity& device) { onRefusedSharer_(device); });
    run->timelineSub.onError = connect(client, &matrix::Client::timelineError, this, [this](const QString& text) {
        emit_({BridgeState::error, QStringLiteral("Timeline-Fehler: ") + text, std::nullopt});
    });
    // Both passes start without waiting for each other or for an earlier sync's passes.
    run->syncSub.onEvent = connect(client, &matrix::Client::synced, this, [this] {
        // Only after the first sync: a reply an earlier run sent, if the homeserver took it, came back
        // in it. An owner whose identity is in doubt hears nothing until it is trusted again.
        if (run_ && !std::exchange(run_->caughtUp, true) && !ownerIdentityChanged())
            reportInterruptedExchanges_();
        ownerIdentityTrusted_();
        if (run_)
            tellMissed_();
        acceptInvites_();
        ensureOwnerDirectChat_();
    });
    run->syncSub.onError = connect(client, &matrix::Client::syncError, this, [this](std::exception_ptr failure) {
        emit_({BridgeState::error, QStringLiteral("Sync-Fehler: ") + errorText(failure), std::nullopt});
    });
}

// Ends a run: no more stream events reach the service, then the client ends its sync loop (aborting
// what is under way) and closes the store. The session stays stored for the next start.
QCoro::Task<void> BridgeService::release_(std::shared_ptr<Run> run)
{
    if (!run || !run->client)
        co_return;
    run->timelineSub.cancel();
    run->syncSub.cancel();
    disconnect(run->undecryptableSub);
    disconnect(run->refusedSharerSub);
    try {
        co_await run->client->dispose();
    } catch (...) {
    }
}

const QString BridgeService::identityChangedText =
    QStringLiteral("Die Sicherheitsidentität deines Kontos hat sich geändert — die Brücke antwortet nicht mehr. "
                   "Warst du das selbst (neue Sicherheitsschlüssel), bestätige die neue Identität hier; sonst "
                   "melde dich ab und ändere dein Passwort.");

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
    const QString& text = change->servedMaster ? identityChangedText : identityMissingText;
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
        reportInterruptedExchanges_();
}

// Listeners hear of a status on the next turn of the loop, never inside the step that emitted it.
void BridgeService::emit_(BridgeStatus status)
{
    current_ = status;
    QMetaObject::invokeMethod(
        this, [this, status] { Q_EMIT statusChanged(status); }, Qt::QueuedConnection);
}

} // namespace zelvo
