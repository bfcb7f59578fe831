#pragma once

// What one run of the bridge owns, from a successful start to the next stop, and how its tasks hold
// it. Private to the bridge's own sources.

#include "base/lifeline.h"
#include "matrix/device_identity.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace matrix {
class Client;
class Store;
}

namespace zelvo {
class OwnerVerification;
}

namespace zelvo::detail {

class OwnerChat;
class ReplyPipeline;

struct Run {
    Run();
    ~Run();

    // The store outlives the client that writes to it, and the client the parts that use it.
    std::unique_ptr<matrix::Store> store;
    std::unique_ptr<matrix::Client> client;
    std::unique_ptr<OwnerChat> ownerChat;
    std::unique_ptr<ReplyPipeline> replies;
    // The bridge's handlers on the client's signals.
    QList<QMetaObject::Connection> subscriptions;
    // Set by the first sync: from then on a reply an earlier run sent has come back if it was taken.
    bool caughtUp = false;
    // The change of the owner's identity the last status told of, so a further change is told too.
    std::optional<matrix::IdentityChange> reportedIdentityChange;
    // Follows this run's verifier until the run is let go of.
    QPointer<OwnerVerification> verification;
    // Ended once the bridge has let go of the run (see RunHandle).
    base::Lifeline lifeline;

    // Runs are shared by the tasks working in them; the last holder may let go inside a signal of
    // the client's own HTTP traffic, so the run is destroyed on the next turn of the event loop.
    static std::shared_ptr<Run> make();
};

// The run's parts and their tasks hold it through this. lock() is empty once the run's lifeline has
// ended (the bridge stopped, started another, or was itself destroyed), even while tasks still keep
// the run alive: whatever a task would still do for it then is dropped. A part lives as long as its
// run, so a task of a part that lets go of its run while it waits locks it again through a copy of
// its handle before it touches the part.
class RunHandle {
public:
    explicit RunHandle(const std::shared_ptr<Run>& run) : run_(run), alive_(run->lifeline.witness()) {}

    std::shared_ptr<Run> lock() const { return alive_ ? run_.lock() : nullptr; }

private:
    std::weak_ptr<Run> run_; // for a share in the run while a task works in it
    base::Lifeline::Witness alive_;
};

} // namespace zelvo::detail
