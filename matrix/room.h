#pragma once

#include "matrix/event.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <optional>

namespace matrix {

// What the client knows of one room: the own membership, the current state and the last event.
class Room {
public:
    QString id;
    Membership membership = Membership::join;
    // Current state by (type, state_key); for invitations the stripped invite_state.
    QMap<QPair<QString, QString>, Event> state;
    std::optional<Event> lastEvent;
    // True once the full member list was loaded from the homeserver (or the room was created here).
    bool membersComplete = false;

    const Event* stateEvent(const QString& type, const QString& stateKey = QString()) const;
    // The m.room.member event of `userId`, if the state holds one.
    const Event* memberEvent(const QString& userId) const;
    // "membership" of that event; absent when missing or not a string.
    std::optional<QString> membershipOf(const QString& userId) const;
    // "name" of m.room.name; absent when missing or not a string.
    std::optional<QString> name() const;
    // "algorithm" of m.room.encryption; absent for an unencrypted room.
    std::optional<QString> encryptionAlgorithm() const;
    // Users whose membership is join or invite, in state order.
    QList<QString> joinedAndInvitedMembers() const;
};

} // namespace matrix
