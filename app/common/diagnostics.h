#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace zelvo {

// Writes one plain diagnostic line (no level, no time stamp) to the program's debug output.
// Callers are responsible for keeping secrets out of the line.
void diagnostic(const QString& line);

// While alive, every diagnostic line is also collected here (tests assert on the exact lines).
class DiagnosticCapture {
public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    const QStringList& lines() const { return lines_; }
    QStringList linesStartingWith(const QString& prefix) const;
    void clear() { lines_.clear(); }

private:
    friend void diagnostic(const QString& line);
    QStringList lines_;
    DiagnosticCapture* previous_;
};

} // namespace zelvo
