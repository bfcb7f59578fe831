/*
 * Cuts an overlong reply between whole characters and appends the note, which comes on top of
 * `units`.
 */
#include "core/bridge/reply_length.h"

namespace zelvo::detail {

QString cutToReplyLength(const QString& text, qsizetype units)
{
    if (text.size() <= units)
        return text;
    qsizetype kept = units;
    if (text.at(kept - 1).isHighSurrogate() && text.at(kept).isLowSurrogate())
        --kept;
    return text.left(kept) + cutNote;
}

} // namespace zelvo::detail
