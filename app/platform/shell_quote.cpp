/*
 * Turns words into POSIX shell text by quoting each one and joining them with blanks.
 */
#include "platform/shell_quote.h"

namespace zelvo::detail {

QString shQuote(const QString& word)
{
    QString quoted = word;
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString shCommand(const QString& command, const QStringList& args)
{
    QStringList words{shQuote(command)};
    for (const QString& arg : args)
        words.append(shQuote(arg));
    return words.join(QLatin1Char(' '));
}

} // namespace zelvo::detail
