#include "matrix/client/mentions.h"

#include <QRegularExpression>

namespace matrix::detail {

Mentions findMentions(const QString& text, const QString& ownUserId)
{
    // "@" + local part + ":" + server name (host name, IPv4 or [IPv6]) + optional port, not glued to
    // a preceding word (so an e-mail address is no mention).
    static const QRegularExpression userId(QStringLiteral(
        R"((?<![\w@.])@[A-Za-z0-9._=\-/+]+:(?:\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*)(?::\d{1,5})?)"));
    static const QRegularExpression roomWord(QStringLiteral(R"((?<![\w@.])@room(?!\w|:[\w\[]))"));

    Mentions mentions;
    for (const QRegularExpressionMatch& match : userId.globalMatch(text)) {
        const QString id = match.captured();
        if (id != ownUserId && !mentions.userIds.contains(id))
            mentions.userIds.append(id);
    }
    mentions.room = roomWord.match(text).hasMatch();
    return mentions;
}

} // namespace matrix::detail
