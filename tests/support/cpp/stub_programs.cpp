#include "stub_programs.h"

#include <QFile>
#include <QRegularExpression>

#include <csignal>

#include <gtest/gtest.h>

namespace zelvo::test {

QString stubAgentsDir() { return QStringLiteral(ZELVO_TEST_SUPPORT_DIR "/stub-agents"); }
QString stubOsascriptDir() { return QStringLiteral(ZELVO_TEST_SUPPORT_DIR "/stub-osascript"); }
QString stubTerminalPath() { return QStringLiteral(ZELVO_TEST_SUPPORT_DIR "/stub-terminal/stub-terminal"); }
QString loginRecorderPath() { return QStringLiteral(ZELVO_TEST_SUPPORT_DIR "/stub-terminal/record-login"); }

void writeLoginProfile(const QString& home, const QStringList& dirs)
{
    QByteArray profile;
    for (const QString& dir : dirs) {
        // The test's own folders: nothing in them that double quotes would not keep literal.
        ASSERT_FALSE(dir.contains(QRegularExpression(QStringLiteral("[\"$`\\\\]")))) << dir.toStdString();
        profile += "PATH=\"" + dir.toUtf8() + ":$PATH\"\n";
    }
    profile += "export PATH\n";
    QFile file(home + QStringLiteral("/.profile"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << file.errorString().toStdString();
    file.write(profile);
}

QString readRecord(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QStringList readArguments(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList args;
    for (const QByteArray& arg : file.readAll().split('\0'))
        args.append(QString::fromUtf8(arg));
    args.removeLast();  // every argument ends with NUL, so the last piece is empty
    return args;
}

bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // "pid (comm) S …": the state follows the last closing parenthesis.
        const QByteArray line = stat.readAll();
        const qsizetype end = line.lastIndexOf(')');
        return end >= 0 && end + 2 < line.size() && line.at(end + 2) != 'Z' && line.at(end + 2) != 'X';
    }
    return ::kill(pid_t(pid), 0) == 0;
}

} // namespace zelvo::test
