/*
 * Shortens long replies to a fixed count of UTF-16 units; the appended note comes on top of it.
 */
#include "bridge/reply_length.h"

namespace zelvo::detail {

QString cutToReplyLength(const QString& text)
{
    if (text.size() <= maxReplyUnits)
        return text;
    qsizetype kept = maxReplyUnits;
    // Cutting inside a surrogate pair would leave half a character, so the whole pair goes.
    if (text.at(kept - 1).isHighSurrogate() && text.at(kept).isLowSurrogate())
        --kept;
    return text.left(kept) + cutNote;
}

} // namespace zelvo::detail
