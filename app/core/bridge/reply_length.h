#pragma once

#include <QString>

namespace zelvo::detail {

// The longest reply text, in UTF-16 code units, that still fits one Matrix event.
inline constexpr qsizetype maxReplyUnits = 30720;
inline const QString cutNote =
    QStringLiteral("\n\n[... gekürzt — Output war zu lang für eine Matrix-Nachricht]");

// `text` unchanged when it fits, else its first `units` units and the cut note. A cut that would split
// a surrogate pair keeps one unit less, so no lone half of a character is sent.
QString cutToReplyLength(const QString& text, qsizetype units = maxReplyUnits);

} // namespace zelvo::detail
