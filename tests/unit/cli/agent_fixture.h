#pragma once

#include "common/errors.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scoped_env.h"
#include "stub_programs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zelvo::test {

// The login shells of Debian a user may have; each reads its own login files.
inline const char* const loginShells[] = {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh"};

// Writes into `home` the file that only a login session of `shell` reads, putting `dir` first on PATH
// and exporting ZELVO_LOGIN_SHELL=<its name>. It also greets on standard output, as profiles do, and
// runs `onLogin` when given (a program's path, a plain word in every shell's syntax).
inline void writeShellLoginProfile(const QString& home, const QString& shell, const QString& dir,
                                   const QString& onLogin = QString())
{
    const QByteArray name = QFileInfo(shell).fileName().toUtf8();
    const QByteArray path = dir.toUtf8();
    const QByteArray run = onLogin.isEmpty() ? QByteArray() : onLogin.toUtf8() + '\n';
    QString file;
    QByteArray text;
    if (name == "fish") {
        // fish reads config.fish in every session; only the login one may see the entry.
        file = "/.config/fish/config.fish";
        text = "if status is-login\n  set -gx PATH \"" + path + "\" $PATH\n  set -gx ZELVO_LOGIN_SHELL " + name
               + "\n  echo Willkommen\n" + run + "end\n";
    } else if (name == "tcsh") {
        file = "/.login";
        text = "setenv PATH \"" + path + ":$PATH\"\nsetenv ZELVO_LOGIN_SHELL " + name + "\necho Willkommen\n" + run;
    } else {
        file = name == "zsh" ? "/.zprofile" : name == "bash" ? "/.bash_profile" : "/.profile";
        text = "PATH=\"" + path + ":$PATH\"\nZELVO_LOGIN_SHELL=" + name
               + "\nexport PATH ZELVO_LOGIN_SHELL\necho Willkommen\n" + run;
    }
    ASSERT_TRUE(QDir().mkpath(QFileInfo(home + file).path()));
    QFile out(home + file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly)) << out.errorString().toStdString();
    out.write(text);
}

// A temporary HOME whose login profile puts the stub agents on PATH, a record folder for what the
// stubs saw, and a working directory. The environment is restored after each test.
class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid() && record_.isValid() && work_.isValid());
        env_.set("HOME", home_.path());
        env_.set("SHELL", QByteArray("/bin/sh"));
        env_.set("ZELVO_STUB_RECORD_DIR", record_.path());
        for (const char* name : {"XDG_CONFIG_HOME", "ZDOTDIR", "ZELVO_LOGIN_SHELL", "ZELVO_STUB_STDOUT", "ZELVO_STUB_STDERR",
                                 "ZELVO_STUB_FLOOD_STDOUT", "ZELVO_STUB_FLOOD_STDERR", "ZELVO_STUB_READ_STDIN",
                                 "ZELVO_STUB_HANG", "ZELVO_STUB_IGNORE_TERM", "ZELVO_STUB_SIGNAL", "ZELVO_STUB_EXIT", "TERMINAL",
                                 // npm's folder would be looked in for an agent missing from the PATH
                                 "NPM_CONFIG_PREFIX", "npm_config_prefix"})
            env_.unset(name);
        writeLoginProfile(home_.path(), {stubAgentsDir()});
    }

    QString workDir() const { return QDir(work_.path()).canonicalPath(); }
    QString recorded(const QString& name) const { return readRecord(record_.filePath(name)); }
    QStringList recordedArgs() const { return readArguments(record_.filePath(QStringLiteral("argv"))); }
    // The value of `name` in the environment the agent saw; empty when it was not set.
    QString recordedVariable(const QString& name) const
    {
        for (const QString& entry : readArguments(record_.filePath(QStringLiteral("environ"))))
            if (entry.startsWith(name + QLatin1Char('=')))
                return entry.mid(name.size() + 1);
        return {};
    }
    bool agentStarted() const { return QFile::exists(record_.filePath(QStringLiteral("recorded"))); }
    void forgetRecords() const
    {
        for (const QString& name : QDir(record_.path()).entryList(QDir::Files))
            QFile::remove(record_.filePath(name));
    }

    ScopedEnv env_;
    QTemporaryDir home_;
    QTemporaryDir record_;
    QTemporaryDir work_;
};

// The message of the `Failure` that `task` ends with; a test failure when it ends otherwise.
template <typename Failure, typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const Failure& failure) {
        return failure.message();
    }
    ADD_FAILURE() << "the task did not fail";
    return {};
}

} // namespace zelvo::test
