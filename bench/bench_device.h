#pragma once

#include "crypto_peer.h"

#include "matrix/crypto/outbound_sessions.h"
#include "matrix/event.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace matrix::bench {

inline const QString benchRoom = QStringLiteral("!bench:localhost");

// A chat message of typical length, as the bridge sends and receives them.
nlohmann::json sampleMessage();

// The store files live on the disk the client would use (the system temporary folder), so every
// commit pays its real fsync.
class BenchDir {
public:
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

using BenchDevice = testkit::CryptoPeer;

// Sends the key of `current` to `to` over Olm and lets it take the key in, as a sync would.
void shareRoomKey(BenchDevice& from, BenchDevice& to, crypto::OutboundSessions::Current& current);

// The messages `from` sends into the room, as the homeserver delivers them to `to`: a new session
// every hundred messages, as the default rotation policy makes one.
class IncomingMessages {
public:
    IncomingMessages(BenchDevice& from, BenchDevice& to) : from_(from), to_(to) {}
    std::vector<Event> nextSession();

private:
    BenchDevice& from_;
    BenchDevice& to_;
    int sent_ = 0;
};

} // namespace matrix::bench
