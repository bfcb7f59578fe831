#pragma once

#include <QString>
#include <QStringList>

namespace matrix::detail {

struct Mentions {
    QStringList userIds; // in order of first appearance, without repetition
    bool room = false;   // the text says "@room"
};

// The Matrix user IDs and the word "@room" in `text`; `ownUserId` is never listed.
Mentions findMentions(const QString& text, const QString& ownUserId);

} // namespace matrix::detail
