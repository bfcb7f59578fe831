#pragma once

#include "core/backends/backend.h"
#include "core/bridge/bridge_run.h"
#include "core/bridge/owed_replies.h"
#include "core/bridge/progress_pace.h"
#include "core/bridge/reply_kind.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace matrix {
class Client;
class Room;
class Store;
struct DeviceIdentity;
struct Event;
}

namespace zelvo {
class RunControl;
}

namespace zelvo::detail {

class ProgressMessage;

// The owner's messages in one run, from arrival to reply: which are accepted and which the owner
// hears about once instead (unencrypted rooms, refused sessions, messages missed while stopped,
// undecryptable ones), the backend's run with the room's history, the reply, and the replies owed
// across crashes and stops (OwedReplies): what an earlier run left owed is told of as interrupted,
// never run again. Nothing is done once the run has ended.
class ReplyPipeline {
public:
    // How the pipeline reaches the bridge's status.
    struct StatusHooks {
        // False, with the status saying why, while the owner's cross-signing identity is not the
        // trusted one.
        std::function<bool()> ownerTrusted;
        // The backend answered and the answer went its way, whether or not the send succeeded.
        std::function<void()> answered;
        // A room key of an owner's session was refused; `text` tells the owner.
        std::function<void(const QString& text)> sessionRefused;
        // A backend run began, or the last one under way ended (see answerRunning); may be left empty.
        std::function<void()> answerRunningChanged = {};
    };

    // Answers `owner`'s messages (none: nothing is answered) from now on through `backend`, and takes
    // over what earlier runs left owed in `store`. A backend run that takes long shows its progress in
    // the chat at `pace`.
    ReplyPipeline(RunHandle run, matrix::Store& store, std::optional<QString> owner, std::shared_ptr<Backend> backend,
                  StatusHooks hooks, ProgressPace pace = {}, ProgressKind progressKind = ProgressKind::agent);
    ~ReplyPipeline();

    // The second gate, apart from the client's decryption: `event` was decrypted from a session that a
    // device of its sender shared, that device is among `senderDevices` (the sender's trusted ones,
    // asked for only when the rest holds), its `room` is encrypted, and it is no state event. Plain
    // text — which the homeserver or a holder of the owner's token can post — never passes.
    static bool authenticated(const matrix::Event& event, const matrix::Room* room,
                              const std::function<QList<matrix::DeviceIdentity>()>& senderDevices);

    // A timeline event of the run's client.
    void accept(const matrix::Event& event);
    // An owner's message whose key never came: lost for good, but the owner learns of it.
    QCoro::Task<void> undecryptable(matrix::Event event);
    // A room key of `device` was refused because the device is not trusted.
    void sharerRefused(const matrix::DeviceIdentity& device);
    // One notice per room for the owner's messages the last sync brought from before the start.
    void tellMissed();
    // Each message an earlier run left unanswered gets one notice in its room.
    QCoro::Task<void> reportInterruptedExchanges();

    // Whether a backend run is under way, and the stop of every one: each ends as stopped, and the
    // owner's message that started it stays unanswered.
    bool answerRunning() const { return !followed_.isEmpty(); }
    void stopAnswers();

    // The diagnostic line of the devices that hold the key of a message into `roomId`.
    static void logRoomKeyHolders(const QString& roomId, const QList<matrix::DeviceIdentity>& devices);

private:
    // A backend run under way in a room, with what follows it; both live in dispatch_'s frame.
    struct FollowedRun {
        RunControl* control;
        ProgressMessage* progress;
        qint64 startedAtMs;
    };

    // The owner's 🛑 on a run's progress message stops that run.
    void stopOnReaction_(const matrix::Event& event, matrix::Client& client);
    void tellOnlyEncrypted_(const QString& roomId);
    QCoro::Task<void> dispatch_(QString roomId, QString eventId, QString text);
    // True once the owner has heard back: the text, or that it was too large to send. A reply to
    // the owner's `repliesTo` goes out under that message's transaction IDs for `kind`.
    QCoro::Task<bool> reply_(QString roomId, QString text, QString repliesTo = {}, ReplyKind kind = ReplyKind::answer);
    QCoro::Task<void> reportInterrupted_(QString roomId, QString eventId);
    QCoro::Task<void> refreshOwnerDevices_(QString owner);
    QCoro::Task<void> setTyping_(QString roomId, bool typing);

    RunHandle run_;
    std::optional<QString> owner_;
    std::shared_ptr<Backend> backend_;
    StatusHooks hooks_;
    // Owner messages from this moment on are answered.
    QDateTime startedAt_;
    OwedReplies owed_;
    ProgressPace pace_;
    ProgressKind progressKind_;
    // One backend run at a time per room; another message meanwhile is told to wait.
    QHash<QString, FollowedRun> followed_;
    QHash<QString, QList<ChatTurn>> histories_;
    // Unencrypted rooms whose owner was told that only the encrypted chat is answered.
    QSet<QString> toldPlainRooms_;
    // The owner's sessions whose refusal as not cross-signed was reported.
    QSet<QString> toldRefusedSessions_;
    // Owner messages per room written before the run started, not yet told of.
    QHash<QString, int> missedWhileStopped_;
};

} // namespace zelvo::detail
