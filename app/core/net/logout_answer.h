#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace zelvo {

// The most of a logout answer's body that is read: an error object is a few dozen bytes.
inline constexpr qsizetype logoutAnswerLimit = 64 * 1024;

// Why the answer to a logout may leave its token valid, for the user; absent when the token works no
// more: a 2xx, or 401 M_UNKNOWN_TOKEN (it was dead already). Anything else — a 5xx, 429, another 4xx,
// a redirect — ends nothing for sure.
std::optional<QString> logoutRefusal(int status, const QByteArray& body);

} // namespace zelvo
