#pragma once

#include <QString>

#include <chrono>

namespace zelvo {

// "1 Sekunde", "300 Sekunden", "250 Millisekunden": a limit as messages name it.
QString durationText(std::chrono::milliseconds duration);

// "4 MB" for whole mebibytes, else "1000 Bytes": a size limit as messages name it.
QString byteCountText(qint64 bytes);

} // namespace zelvo
