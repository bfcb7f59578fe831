#pragma once

#include "matrix/client/backoff.h"
#include "matrix/client/sleeper.h"
#include "matrix/device_identity.h"
#include "matrix/event.h"
#include "base/lifeline.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <exception>

namespace matrix::detail {

class KnownRooms;
class Session;

// The long-poll sync loop: from the sync position on, each response goes through the encryption layer
// into the known rooms and its events out through the signals; a failed sync is reported and tried
// again after a capped, jittered back-off. It ends with the client's lifeline, emitting nothing after.
class SyncLoop : public QObject {
    Q_OBJECT
public:
    SyncLoop(Session& session, KnownRooms& rooms, const base::Lifeline& lifeline);

    // Where the next sync goes on from: the stored position of the session ("" for none yet).
    void resumeFrom(QString nextBatch) { nextBatch_ = std::move(nextBatch); }
    // Starts the loop once; further calls, and calls after the lifeline ended, do nothing.
    void start();
    // Ends a back-off pause at once, so that a loop whose lifeline ended sees it without delay.
    void wake() { sleeper_.wake(); }
    // Done when the loop has ended, or at once when it never started.
    QCoro::Task<void> finished();

Q_SIGNALS:
    // The signals of the same names of Client.
    void timelineEvent(const matrix::Event& event);
    void undecryptableEvent(const matrix::Event& event);
    void untrustedSharerRefused(const matrix::DeviceIdentity& device);
    void synced();
    void syncError(std::exception_ptr failure);

private:
    QCoro::Task<void> run_();
    void process_(const nlohmann::json& response);

    Session& session_;
    KnownRooms& rooms_;
    const base::Lifeline& lifeline_;
    QString nextBatch_;
    bool started_ = false;
    QCoro::Task<void> loop_;
    Sleeper sleeper_;
    Backoff backoff_{std::chrono::seconds(1), std::chrono::seconds(30)};
};

} // namespace matrix::detail
