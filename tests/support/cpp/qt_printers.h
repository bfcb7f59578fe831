#pragma once

#include <QString>

#include <ostream>

// Readable failure messages for texts (also inside lists) instead of raw UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
