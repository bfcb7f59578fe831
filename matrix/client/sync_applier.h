#pragma once

#include "matrix/client/crypto_hooks.h"
#include "matrix/client/room_list.h"
#include "matrix/event.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

namespace matrix {
class Store;
}

namespace matrix::detail {

// Folds one sync response into the client's rooms and account data and persists all of it, with the
// response's next_batch, in one transaction; a response with nothing to keep but typing notices,
// receipts and key counts leaves the stored position as it was. A malformed event or room is skipped; a store failure
// throws and leaves the stored position where it was, so the same response is fetched again.
class SyncApplier {
public:
    struct Target {
        RoomList& rooms;
        QMap<QString, nlohmann::json>& accountData;
        Store& store;
        CryptoHooks& crypto;
        QString ownUserId;
        // Rooms this client created: their member lists are complete from the start.
        const QSet<QString>& createdHere;
        // Whether an earlier response gave a position; the first one's is stored whatever it holds.
        bool positioned = true;
    };

    explicit SyncApplier(Target target) : t_(std::move(target)) {}

    // Returns the timeline events of joined rooms, in order, decrypted where the hooks could; events of
    // the key verification framework go to the hooks instead (CryptoHooks::verificationEvent).
    QList<Event> apply(const nlohmann::json& response);

private:
    void invited_(const QString& roomId, const nlohmann::json& section);
    void left_(const QString& roomId, const nlohmann::json& section);
    // State, then timeline; returns the timeline events read.
    QList<Event> applyEvents_(Room& room, const nlohmann::json& section);
    // Hands a verification event to the encryption layer instead of the timeline; false for any other.
    bool diverted_(const Event& event);
    void setState_(Room& room, Event event);
    void applyAccountData_(const nlohmann::json& response);
    void applyDeviceLists_(const SyncExtras& extras);

    Target t_;
};

// Whether the response holds anything the store keeps, judged before it is applied. Typing notices,
// receipts and key counts do not: a long-poll woken only by them costs no write to the disk, and its
// position is stored with the next response that does hold something (fetched again after a crash,
// such a response changes nothing).
bool holdsAnythingToKeep(const nlohmann::json& response, const RoomList& rooms, const QSet<QString>& createdHere);

} // namespace matrix::detail
