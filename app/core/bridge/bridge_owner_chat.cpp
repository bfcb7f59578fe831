/*
 * Keeps the bridge's chat with the owner in order: invitations are answered, and the direct chat
 * is found or created, named, and replaced on request. ensureOwnerDirectChat_ runs ownerChatPass_
 * and notes success in the run's ownerChatReady; resetOwnerChat does its own work and sets the
 * same flag. Both count themselves in ownerChatWork, which holds back further ensure passes but
 * not a reset. The coroutines keep a share in the run while they wait, and lock the ref again
 * before further steps, so that work ends once the run can no longer be locked.
 */
#include "core/bridge/bridge_run.h"
#include "core/bridge/short_code.h"
#include "common/errors.h"
#include "core/settings/bridge_settings.h"

namespace zelvo {
namespace {

const QString notRunningMessage = QStringLiteral("Brücke läuft nicht / nicht angemeldet.");

// Marks owner-chat work under way in a run for as long as it lives.
class OwnerChatWork {
public:
    explicit OwnerChatWork(int& counter) : counter_(counter) { ++counter_; }
    ~OwnerChatWork() { --counter_; }
    OwnerChatWork(const OwnerChatWork&) = delete;
    OwnerChatWork& operator=(const OwnerChatWork&) = delete;

private:
    // A count rather than a flag, because a reset may start while an ensure pass still waits: 1
    // becomes 2, and new passes stay out until both have ended.
    int& counter_;
};

} // namespace

QCoro::Task<void> BridgeService::acceptInvites_()
{
    const RunRef ref(this);
    std::shared_ptr<Run> run = ref.lock();
    if (!run || !settings_)
        co_return;
    // Ids are collected before the first wait, and each room is looked up again by id in the loop,
    // because rooms can change while an answer is pending.
    QStringList invited;
    for (const matrix::Room* room : run->client->rooms())
        if (room->membership == matrix::Membership::invite)
            invited << room->id;

    for (const QString& roomId : invited) {
        run = ref.lock();
        if (!run)
            co_return;
        const QString ownId = run->client->userId();
        const matrix::Room* room = run->client->room(roomId);
        // An invitation that an earlier sync's pass is answering right now is left to it.
        if (!room || room->membership != matrix::Membership::invite || run->answeringInvites.contains(roomId))
            continue;
        const matrix::Event* invite = ownId.isEmpty() ? nullptr : room->memberEvent(ownId);
        // Without an own id, a member event or a configured owner this is false, so the invitation
        // is declined.
        const bool fromOwner = invite && settings_->parentUserId && invite->sender == *settings_->parentUserId;
        run->answeringInvites.insert(roomId);
        try {
            if (fromOwner)
                co_await run->client->joinRoom(roomId);
            else
                co_await run->client->leaveRoom(roomId);
        } catch (...) {
        }
        // Reached after a failure too, since the catch swallows it; a later pass can then retry an
        // invitation that is still open.
        run->answeringInvites.remove(roomId);
    }
}

QCoro::Task<void> BridgeService::ensureOwnerDirectChat_()
{
    const RunRef ref(this);
    const std::shared_ptr<Run> run = ref.lock();
    if (!run || run->ownerChatReady || run->ownerChatWork > 0)
        co_return;
    if (!settings_ || !settings_->parentUserId)
        co_return;
    // Declared after run, so it is destroyed first and the counter it refers to still exists when
    // it is decremented.
    const OwnerChatWork work(run->ownerChatWork);
    const bool ready = co_await ownerChatPass_(ref, *settings_->parentUserId);
    if (ready && ref.lock())
        run->ownerChatReady = true;
}

// Finds the owner's chat and puts it in order, or creates it; true once it is in place. Any failure
// leaves it to the next sync's pass.
QCoro::Task<bool> BridgeService::ownerChatPass_(RunRef ref, QString owner)
{
    const std::shared_ptr<Run> run = ref.lock();
    if (!run)
        co_return false;
    matrix::Client& client = *run->client;
    const QString name = shortCode(settings_->backend);
    try {
        const std::optional<QString> found = client.directChatWith(owner);
        const matrix::Room* room = found ? client.room(*found) : nullptr;
        if (room && room->membership == matrix::Membership::join) {
            const QString roomId = room->id;
            const std::optional<QString> ownerMembership = room->membershipOf(owner);
            // An unknown membership equals neither string, so only an owner known to have left or
            // been banned is invited again.
            if (ownerMembership == QStringLiteral("leave") || ownerMembership == QStringLiteral("ban")) {
                co_await client.inviteUser(roomId, owner);
                if (!ref.lock())
                    co_return false;
            }
            co_await ensureRoomName_(ref, roomId, name);
            co_return true;
        }
        // Also reached when a direct chat is listed but the bridge has not joined it.
        const QString created = co_await client.createDirectChat(owner, true);
        co_await ensureRoomName_(ref, created, name);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> BridgeService::ensureRoomName_(RunRef ref, QString roomId, QString name)
{
    const std::shared_ptr<Run> run = ref.lock();
    if (!run)
        co_return;
    const matrix::Room* room = run->client->room(roomId);
    if (!room || room->name() == name)
        co_return;
    // A failed rename stays here, so callers still count the chat as in place.
    try {
        co_await run->client->setRoomName(roomId, name);
    } catch (...) {
    }
}

QCoro::Task<void> BridgeService::resetOwnerChat()
{
    const RunRef ref(this);
    std::shared_ptr<Run> run = ref.lock();
    if (!run || !settings_ || !settings_->parentUserId)
        throw StateError(notRunningMessage);
    const QString owner = *settings_->parentUserId;
    const OwnerChatWork work(run->ownerChatWork);
    matrix::Client& client = *run->client;

    QStringList roomIds;
    const nlohmann::json direct = client.directChats();
    const auto listed = direct.find(owner.toStdString());
    if (listed != direct.end() && listed->is_array())
        for (const nlohmann::json& id : *listed)
            if (id.is_string())
                roomIds << QString::fromStdString(id.get<std::string>());
    // Adds rooms the client pairs with the owner: a list of A and B plus partner rooms B and C
    // gives A, B, C once duplicates go.
    for (const matrix::Room* room : client.rooms())
        if (client.directChatPartner(room->id) == owner)
            roomIds << room->id;
    roomIds.removeDuplicates();

    for (const QString& roomId : roomIds) {
        if (!ref.lock())
            throw StateError(notRunningMessage);
        const matrix::Room* room = client.room(roomId);
        if (!room)
            continue;
        // Read before the first wait, so the room pointer is not used after it.
        const bool left = room->membership == matrix::Membership::leave;
        try {
            // Each step has its own catch, so one failure stops neither the next step nor the new
            // chat.
            co_await client.removeFromDirectChats(roomId);
        } catch (...) {
        }
        if (!left) {
            try {
                co_await client.leaveRoom(roomId);
            } catch (...) {
            }
        }
        try {
            co_await client.forgetRoom(roomId);
        } catch (...) {
        }
    }

    if (!ref.lock())
        throw StateError(notRunningMessage);
    const QString name = shortCode(settings_->backend);
    // Unlike the steps above, a failure here reaches the caller.
    const QString created = co_await client.createDirectChat(owner, true);
    co_await ensureRoomName_(ref, created, name);
    if (ref.lock())
        run->ownerChatReady = true;
}

} // namespace zelvo
