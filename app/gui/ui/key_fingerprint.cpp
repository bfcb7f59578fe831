/*
 * Inserts separators between a key's characters without changing or dropping any of them.
 */
#include "gui/ui/key_fingerprint.h"

namespace zelvo {
namespace {

constexpr int groupLength = 4;
constexpr int groupsPerLine = 4;

} // namespace

QString keyFingerprint(const QString& key)
{
    QString text;
    for (qsizetype i = 0; i < key.size(); ++i) {
        // Indexes 4, 8 and 12 get a space, index 16 a line break, index 0 nothing.
        if (i > 0 && i % groupLength == 0)
            text += i % (groupLength * groupsPerLine) == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
        text += key[i];
    }
    return text;
}

} // namespace zelvo
