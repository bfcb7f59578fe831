/*
 * Words durations and sizes for German messages, using the larger unit only when it divides
 * evenly, so nothing is rounded: 1500 ms stays "1500 Millisekunden".
 */
#include "common/amount_text.h"

namespace zelvo {

QString durationText(std::chrono::milliseconds duration)
{
    const auto ms = duration.count();
    if (ms % 1000 != 0)
        return QString::number(ms) + QStringLiteral(" Millisekunden");
    return ms == 1000 ? QStringLiteral("1 Sekunde") : QString::number(ms / 1000) + QStringLiteral(" Sekunden");
}

QString byteCountText(qint64 bytes)
{
    constexpr qint64 mebibyte = 1024 * 1024;
    // Zero divides evenly too; excluding it gives "0 Bytes".
    if (bytes > 0 && bytes % mebibyte == 0)
        return QString::number(bytes / mebibyte) + QStringLiteral(" MB");
    return bytes == 1 ? QStringLiteral("1 Byte") : QString::number(bytes) + QStringLiteral(" Bytes");
}

} // namespace zelvo
