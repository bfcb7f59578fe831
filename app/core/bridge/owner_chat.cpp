/*
 * Keeps one named direct chat with the owner, by coroutines that work on the current run's Matrix
 * client. acceptInvites joins rooms the owner invites to and declines other invitations; ensure
 * reuses or creates the chat through pass_; reset drops the old chats and creates a fresh one.
 * Since a run may end during a wait, run_ is locked anew before further steps, and the work stops
 * when that yields nothing. ensure stands back while work_ counts a task or once ready_ is set.
 */
#include "core/bridge/owner_chat.h"

#include "common/errors.h"

#include "matrix/client.h"

namespace zelvo::detail {

// Counts a task in work_ for as long as it is in scope, so the count also falls when the task ends
// by an exception. A copy would lower the count without having raised it, hence none are allowed.
class OwnerChat::Work {
public:
    explicit Work(int& counter) : counter_(counter) { ++counter_; }
    ~Work() { --counter_; }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

private:
    int& counter_;
};

const QString OwnerChat::notRunningMessage = QStringLiteral("Brücke läuft nicht / nicht angemeldet.");

OwnerChat::OwnerChat(RunHandle run, std::optional<QString> owner, QString name)
    : run_(std::move(run)), owner_(std::move(owner)), name_(std::move(name))
{
}

// Every task below holds its run, and with it this part, until it ends.
QCoro::Task<void> OwnerChat::acceptInvites()
{
    std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return;
    // Only IDs are collected, because the room list may change during the waits below; each room
    // is looked up again when its turn comes.
    QStringList invited;
    for (const matrix::Room* room : run->client->rooms())
        if (room->membership == matrix::Membership::invite)
            invited << room->id;

    for (const QString& roomId : invited) {
        if (!run_.lock())
            co_return;
        const QString ownId = run->client->userId();
        const matrix::Room* room = run->client->room(roomId);
        // An invitation that an earlier sync's pass is answering right now is left to it.
        if (!room || room->membership != matrix::Membership::invite || answeringInvites_.contains(roomId))
            continue;
        // Without an own user ID, a member event or a configured owner, the invitation counts as a
        // stranger's and is declined.
        const matrix::Event* invite = ownId.isEmpty() ? nullptr : room->memberEvent(ownId);
        const bool fromOwner = invite && owner_ && invite->sender == *owner_;
        answeringInvites_.insert(roomId);
        try {
            if (fromOwner)
                co_await run->client->joinRoom(roomId);
            else
                co_await run->client->leaveRoom(roomId);
        } catch (...) {
        }
        // Reached after a failure too, so a later pass can try an invitation that is still open.
        answeringInvites_.remove(roomId);
    }
}

QCoro::Task<void> OwnerChat::ensure()
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run || ready_ || work_ > 0 || !owner_)
        co_return;
    const Work work(work_);
    const bool ready = co_await pass_();
    // A failed pass leaves ready_ unset, and the next call tries again.
    if (ready && run_.lock())
        ready_ = true;
}

QCoro::Task<bool> OwnerChat::pass_()
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return false;
    matrix::Client& client = *run->client;
    const QString owner = *owner_;
    try {
        const std::optional<QString> found = client.directChatWith(owner);
        const matrix::Room* room = found ? client.room(*found) : nullptr;
        if (room && room->membership == matrix::Membership::join) {
            // Copied because the room pointer may not outlast the waits below.
            const QString roomId = room->id;
            const std::optional<QString> ownerMembership = room->membershipOf(owner);
            // Only an owner who left or was banned is invited. If that fails, the pass ends as
            // failed instead of going on to create a second chat.
            if (ownerMembership == QStringLiteral("leave") || ownerMembership == QStringLiteral("ban")) {
                co_await client.inviteUser(roomId, owner);
                if (!run_.lock())
                    co_return false;
            }
            co_await ensureName_(roomId);
            co_return true;
        }
        const QString created = co_await client.createDirectChat(owner, true);
        co_await ensureName_(created);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> OwnerChat::ensureName_(QString roomId)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return;
    const matrix::Room* room = run->client->room(roomId);
    // Saves the request when the name is already right; a room the client does not list stays as
    // it is.
    if (!room || room->name() == name_)
        co_return;
    try {
        // A chat without its name is still usable, so a failure here does not make the pass fail.
        co_await run->client->setRoomName(roomId, name_);
    } catch (...) {
    }
}

QCoro::Task<void> OwnerChat::reset()
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run || !owner_)
        throw StateError(notRunningMessage);
    const QString owner = *owner_;
    // Keeps ensure from creating a chat of its own while the old ones are being taken down.
    const Work work(work_);
    matrix::Client& client = *run->client;

    QStringList roomIds;
    const nlohmann::json direct = client.directChats();
    const auto listed = direct.find(owner.toStdString());
    if (listed != direct.end() && listed->is_array())
        for (const nlohmann::json& id : *listed)
            if (id.is_string())
                roomIds << QString::fromStdString(id.get<std::string>());
    // Adds rooms the client counts as chats with the owner, which may repeat listed ones;
    // duplicates go so that each room is handled once.
    for (const matrix::Room* room : client.rooms())
        if (client.directChatPartner(room->id) == owner)
            roomIds << room->id;
    roomIds.removeDuplicates();

    for (const QString& roomId : roomIds) {
        if (!run_.lock())
            throw StateError(notRunningMessage);
        const matrix::Room* room = client.room(roomId);
        if (!room)
            continue;
        // A room already left is only unlisted and forgotten. Otherwise leaving comes before
        // forgetting, as Matrix requires. Each step has its own catch, so one refusal stops
        // neither the next step nor the next room.
        const bool left = room->membership == matrix::Membership::leave;
        try {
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

    if (!run_.lock())
        throw StateError(notRunningMessage);
    // Not caught here: the caller learns when no new chat could be created.
    const QString created = co_await client.createDirectChat(owner, true);
    co_await ensureName_(created);
    if (run_.lock())
        ready_ = true;
}

} // namespace zelvo::detail
