#pragma once

#include <QString>
#include <QStringList>

namespace zelvo::detail {

// `word` as one single-quoted POSIX shell word; the empty word becomes ''.
QString shQuote(const QString& word);
// `command` and `args` as one shell command line, every word quoted.
QString shCommand(const QString& command, const QStringList& args);

} // namespace zelvo::detail
