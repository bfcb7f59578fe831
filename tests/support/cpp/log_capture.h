#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>

namespace zelvo::test {

// Collects the lines Qt's logging receives while it lives (one at a time).
struct LogCapture {
    LogCapture() { previous = qInstallMessageHandler(&LogCapture::handle); }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        lines.clear();
    }
    qsizetype count(const QString& text) const
    {
        return std::count_if(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(text); });
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) { lines.append(message); }

    static inline QStringList lines;
    QtMessageHandler previous = nullptr;
};

} // namespace zelvo::test
