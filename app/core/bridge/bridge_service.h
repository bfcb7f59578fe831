#pragma once

#include "core/backends/backend.h"
#include "core/bridge/bridge_status.h"
#include "core/bridge/reply_kind.h"
#include "common/errors.h"
#include "core/settings/bridge_settings.h"

#include "matrix/device_identity.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace matrix {
struct Event;
struct DeviceIdentity;
}

namespace zelvo {

class SecureStore;

// The AI account's token may still be valid after a sign-out; the message is meant for the user.
class SignOutError : public Error {
public:
    using Error::Error;
};

// The one bridge of the process: connects the provisioned AI account to the homeserver, keeps the
// owner's direct chat in place, answers the owner's messages through the backend and reports what
// it does as a series of statuses. start, stop and the stream handlers never fail towards their
// callers; every failure ends as a status or a diagnostic line.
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
    // The status while the server serves another identity for the owner, and while it serves none.
    static const QString identityChangedText;
    static const QString identityMissingText;
    // Posted in the chat when an owner's message stayed undecryptable because its key never came.
    static const QString undecryptableText;
    // Posted, in the clear, once per run into an unencrypted room where the owner wrote.
    static const QString onlyEncryptedText;
    // Posted in the owner's chat, and shown as the status detail, when a room key of an owner's session
    // that is not cross-signed was refused.
    static QString refusedSessionText(const matrix::DeviceIdentity& device);
    // Posted once a run has caught up, for the owner's messages written while no run answered them.
    static QString missedWhileStoppedText(int count);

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

Q_SIGNALS:
    // Delivered after the emitting step has finished, in emission order.
    void statusChanged(zelvo::BridgeStatus status);

private:
    friend class BridgeServiceProbe; // tests hand it timeline events as the client would

    struct Run;
    class RunRef;

    QCoro::Task<bool> openStore_(Run& run, const BridgeSettings& settings);
    void createClient_(Run& run, const BridgeSettings& settings);
    void subscribe_(const std::shared_ptr<Run>& run);
    static QCoro::Task<void> release_(std::shared_ptr<Run> run);
    // Why the logout may have left the token valid; absent once it works no more.
    QCoro::Task<std::optional<QString>> logOutAiAccount_(QString homeserverUrl, QString token);
    QCoro::Task<void> removeStore_(SecureStore& secureStore);

    QCoro::Task<void> acceptInvites_();
    QCoro::Task<void> ensureOwnerDirectChat_();
    QCoro::Task<bool> ownerChatPass_(RunRef ref, QString owner);
    QCoro::Task<void> ensureRoomName_(RunRef ref, QString roomId, QString name);

    void onEvent_(const matrix::Event& event);
    static bool authenticated_(const Run& run, const matrix::Event& event);
    void tellOnlyEncrypted_(const QString& roomId);
    void tellMissed_();
    void onRefusedSharer_(const matrix::DeviceIdentity& device);
    QCoro::Task<void> onUndecryptable_(matrix::Event event);
    // False, with the error status set once for each change seen, while the owner's identity is not the
    // trusted one; after a change, the running status again.
    bool ownerIdentityTrusted_();
    void ownerIdentityTrustedAgain_();
    QCoro::Task<void> dispatch_(QString roomId, QString eventId, QString text);
    // True once the owner has heard back: the text, or that it was too large to send. A reply to
    // the owner's `repliesTo` goes out under that message's transaction IDs for `kind`.
    QCoro::Task<bool> reply_(RunRef ref, QString roomId, QString text, QString repliesTo = {},
                             detail::ReplyKind kind = detail::ReplyKind::answer);
    QCoro::Task<void> reportInterruptedExchanges_();
    QCoro::Task<void> reportInterrupted_(RunRef ref, QString roomId, QString eventId);
    static QCoro::Task<void> prepareRoomKeys_(std::shared_ptr<Run> run, QString roomId, QString owner);
    static QCoro::Task<void> setTyping_(RunRef ref, QString roomId, bool typing);

    void emit_(BridgeStatus status);

    Environment environment_;
    std::shared_ptr<Backend> backend_;
    std::optional<BridgeSettings> settings_;
    // Counts starts and stops: a start that sees it change while it waits has been stopped.
    quint64 startsAndStops_ = 0;
    BridgeStatus current_;
    std::shared_ptr<Run> run_;
};

} // namespace zelvo
