/*
 * Answers questions about a room from its state map, without changing it. The lookups go through
 * stateEvent(), and stringMember() turns a missing event, a missing key and a value of another
 * type into the same empty result.
 */
#include "matrix/room.h"

namespace matrix {
namespace {

const QString memberType = QStringLiteral("m.room.member");

std::optional<QString> stringMember(const Event* event, const char* key)
{
    if (!event)
        return std::nullopt;
    const auto it = event->content.find(key);
    if (it == event->content.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

const Event* Room::stateEvent(const QString& type, const QString& stateKey) const
{
    // The result points into the map, so it must not be kept across a change of state.
    const auto it = state.constFind(qMakePair(type, stateKey));
    return it == state.constEnd() ? nullptr : &*it;
}

const Event* Room::memberEvent(const QString& userId) const { return stateEvent(memberType, userId); }

std::optional<QString> Room::membershipOf(const QString& userId) const
{
    return stringMember(memberEvent(userId), "membership");
}

std::optional<QString> Room::name() const { return stringMember(stateEvent(QStringLiteral("m.room.name")), "name"); }

std::optional<QString> Room::encryptionAlgorithm() const
{
    return stringMember(stateEvent(QStringLiteral("m.room.encryption")), "algorithm");
}

QList<QString> Room::joinedAndInvitedMembers() const
{
    QList<QString> members;
    for (auto it = state.constBegin(); it != state.constEnd(); ++it) {
        if (it.key().first != memberType)
            continue;
        const std::optional<QString> membership = stringMember(&it.value(), "membership");
        // An absent membership equals neither string, so a damaged member event is left out just
        // as leave and ban are.
        if (membership == QLatin1String("join") || membership == QLatin1String("invite"))
            members.append(it.key().second);
    }
    return members;
}

} // namespace matrix
