#pragma once

// What one run of the bridge owns, from a successful start to the next stop. Private to the
// bridge's own sources.

#include "core/bridge/bridge_service.h"
#include "core/bridge/owed_replies.h"

#include "matrix/client.h"
#include "matrix/store/store.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

#include <memory>

namespace zelvo {

namespace detail {

// A handler pair on one of the client's streams: its events and its errors.
struct Subscription {
    QMetaObject::Connection onEvent;
    QMetaObject::Connection onError;

    void cancel()
    {
        QObject::disconnect(onEvent);
        QObject::disconnect(onError);
    }
};

} // namespace detail

struct BridgeService::Run {
    Run();
    ~Run();

    // The store outlives the client that writes to it.
    std::unique_ptr<matrix::Store> store;
    std::unique_ptr<matrix::Client> client;
    detail::Subscription timelineSub;
    detail::Subscription syncSub;
    QMetaObject::Connection undecryptableSub;
    QMetaObject::Connection refusedSharerSub;

    // Owner messages from this moment on are answered.
    QDateTime startedAt;
    bool ownerChatReady = false;
    // Owner-chat passes and resets under way; a pass starts only while none is, so overlapping
    // syncs can never create two chats.
    int ownerChatWork = 0;
    QSet<QString> answeringInvites;
    QSet<QString> busyRooms;
    // Unencrypted rooms whose owner was told this run that only the encrypted chat is answered.
    QSet<QString> toldPlainRooms;
    // The owner's sessions whose refusal as not cross-signed was reported this run.
    QSet<QString> toldRefusedSessions;
    // Owner messages per room written before this run started, not yet told of.
    QHash<QString, int> missedWhileStopped;
    QHash<QString, QList<ChatTurn>> histories;
    std::unique_ptr<detail::OwedReplies> owed;
    // Set by the first sync: from then on a reply an earlier run sent has come back if it was taken.
    bool caughtUp = false;
    // The change of the owner's identity the last status told of, so a further change is told too.
    std::optional<matrix::IdentityChange> reportedIdentityChange;

    // Runs are shared by the tasks working in them; the last holder may let go inside a signal of
    // the client's own HTTP traffic, so the run is destroyed on the next turn of the event loop.
    static std::shared_ptr<Run> make();
};

// A task's hold on the run it began in. lock() is empty once that run is no longer the service's
// current one or the service is gone: whatever the task would still do then is dropped.
class BridgeService::RunRef {
public:
    explicit RunRef(BridgeService* service) : service_(service), run_(service->run_) {}

    std::shared_ptr<Run> lock() const
    {
        if (!service_)
            return nullptr;
        std::shared_ptr<Run> run = run_.lock();
        return run && run == service_->run_ ? run : nullptr;
    }

private:
    QPointer<BridgeService> service_;
    std::weak_ptr<Run> run_;
};

} // namespace zelvo
