#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zelvo::test {

// Folders of the stub programs in tests/support.
QString stubAgentsDir();     // claude, codex, gemini
QString stubOsascriptDir();  // osascript
QString stubTerminalPath();  // a terminal emulator stand-in
QString loginRecorderPath(); // records each login session that runs it from a profile

// Writes a login profile into `home` that puts `dirs` first on PATH. A login shell re-reads it
// after /etc/profile has reset PATH, so this is the only way to reach the stubs through "-lc".
void writeLoginProfile(const QString& home, const QStringList& dirs);

// A record file of a stub: its text, or the NUL-separated arguments it holds.
QString readRecord(const QString& path);
QStringList readArguments(const QString& path);

// Whether `pid` names a process that has not yet ended (a zombie counts as ended).
bool processAlive(qint64 pid);

} // namespace zelvo::test
