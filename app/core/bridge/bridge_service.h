#pragma once

#include "core/backends/backend.h"
#include "core/bridge/bridge_status.h"
#include "core/bridge/owner_notices.h"
#include "core/bridge/owner_verification.h"
#include "core/bridge/progress_pace.h"
#include "common/errors.h"
#include "core/settings/bridge_settings.h"

#include "matrix/device_identity.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace zelvo {

class SecureStore;

namespace detail {
struct Run;
}

// The AI account's token may still be valid after a sign-out; the message is meant for the user.
class SignOutError : public Error {
public:
    using Error::Error;
};

// The one bridge of the process: starts and stops runs that connect the provisioned AI account to the
// homeserver, signs the account out, and reports what it does as a series of statuses. Each run keeps
// the owner's direct chat in place (OwnerChat) and answers the owner's messages through the backend
// (ReplyPipeline). start, stop and the stream handlers never fail towards their callers; every failure
// ends as a status or a diagnostic line.
class BridgeService : public QObject {
    Q_OBJECT
public:
    static inline const QString storeFileName = QStringLiteral("zelvo_bridge_sync.db");
    static inline const QString storeName = QStringLiteral("zelvo_bridge");

    // What the program and a test set up differently.
    struct Environment {
        QString storeDirectory;
        std::function<QString()> gatewayKey;
        std::function<std::unique_ptr<Backend>(const BridgeSettings&)> makeBackend;
        // Whether the client may run end-to-end encryption; none means it may not.
        std::function<bool()> encryptionAvailable;
        // How a long backend run shows its progress in the chat.
        ProgressPace progressPace = {};

        // The application-support directory, the deployment's gateway key, createBackend and
        // whether the Olm library was initialised.
        static Environment standard();
    };

    static BridgeService& instance();

    // The program uses instance(); tests make services of their own.
    explicit BridgeService(Environment environment, QObject* parent = nullptr);
    ~BridgeService() override;

    // The status emitted last; already updated when statusChanged is delivered.
    const BridgeStatus& current() const { return current_; }

    // Runs with a copy of `settings`: what changes in the record afterwards waits for the next start.
    QCoro::Task<void> start(const BridgeSettings& settings);
    // Also ends a start under way, which then gives up without a further status.
    QCoro::Task<void> stop();
    // The settings the current run was started with; null while no run is there.
    const BridgeSettings* runSettings() const;
    // While the owner's cross-signing identity is no longer the one the bridge trusts: the pinned and
    // the served master key. The bridge then answers nothing and shares no room key until
    // trustNewOwnerIdentity, or until the server serves the pinned key again.
    std::optional<matrix::IdentityChange> ownerIdentityChange() const;
    bool ownerIdentityChanged() const { return ownerIdentityChange().has_value(); }
    // Trusts `shownMasterKey`, the served key the owner was shown and confirmed, and answers again.
    // False, trusting nothing, when the server serves another key by now, or none, or nothing changed.
    bool trustNewOwnerIdentity(const QString& shownMasterKey);
    // The owner's emoji verification; the window and the headless driver follow and answer it here.
    OwnerVerification& ownerVerification() { return ownerVerification_; }
    // The status while the server serves another identity for the owner — for an owner verified by
    // emoji, whose new identity only a new verification confirms, the second — and while it serves none.
    static const QString identityChangedText;
    static const QString verifiedIdentityChangedText;
    static const QString identityMissingText;
    // Posted in the chat when an owner's message stayed undecryptable because its key never came.
    static inline const QString& undecryptableText = detail::undecryptableText;
    // Posted, in the clear, once per run into an unencrypted room where the owner wrote.
    static inline const QString& onlyEncryptedText = detail::onlyEncryptedText;
    // Posted in the owner's chat, and shown as the status detail, when a room key of an owner's session
    // that is not cross-signed was refused.
    static QString refusedSessionText(const matrix::DeviceIdentity& device) { return detail::refusedSessionText(device); }
    // Posted once a run has caught up, for the owner's messages written while no run answered them.
    static QString missedWhileStoppedText(int count) { return detail::missedWhileStoppedText(count); }

    // Stops the bridge, then logs the AI account's token out at the homeserver (a few seconds at
    // most) and removes the store's rows and its key item: no usable secret of the account stays
    // behind. `settings` must still hold that account. Throws SignOutError when the logout may have
    // left the token valid (no answer, an error status other than 401 M_UNKNOWN_TOKEN): then nothing
    // is removed, the token stays where it was kept, and signing out can be tried again. What could
    // not be removed after a logout is named in a diagnostic line.
    QCoro::Task<void> signOut(const BridgeSettings& settings);
    // Leaves and forgets every direct chat with the owner and creates a new one. Throws StateError
    // when the bridge has no client or no owner, and the failure of the chat's creation.
    QCoro::Task<void> resetOwnerChat();

    // Whether the backend is working on an owner's message; „Antwort abbrechen“ offers stopAnswer then.
    bool answerRunning() const;
    // Stops it as the owner's 🛑 in the chat does: no answer, nothing in the history, the next message
    // answered as usual. Does nothing while no answer is running.
    void stopAnswer();

Q_SIGNALS:
    // Delivered after the emitting step has finished, in emission order.
    void statusChanged(zelvo::BridgeStatus status);
    // answerRunning() changed, to `running`.
    void answerRunningChanged(bool running);

private:
    friend class BridgeServiceProbe; // tests reach the current run and the owner's identity check

    QCoro::Task<bool> openStore_(detail::Run& run, const BridgeSettings& settings);
    void createClient_(detail::Run& run, const BridgeSettings& settings);
    void createParts_(const std::shared_ptr<detail::Run>& run, const BridgeSettings& settings,
                      std::shared_ptr<Backend> backend);
    void subscribe_(detail::Run& run);
    void attachVerification_(detail::Run& run, const BridgeSettings& settings);
    static QCoro::Task<void> release_(std::shared_ptr<detail::Run> run);
    QCoro::Task<void> releaseCurrent_();
    QCoro::Task<void> removeStore_(SecureStore& secureStore);

    // False, with the error status set once for each change seen, while the owner's identity is not the
    // trusted one; after a change, the running status again.
    bool ownerIdentityTrusted_();
    void ownerIdentityTrustedAgain_();
    void emit_(BridgeStatus status);

    Environment environment_;
    std::optional<BridgeSettings> settings_;
    // Counts starts and stops: a start that sees it change while it waits has been stopped.
    quint64 startsAndStops_ = 0;
    BridgeStatus current_;
    std::shared_ptr<detail::Run> run_;
    OwnerVerification ownerVerification_;
};

} // namespace zelvo
