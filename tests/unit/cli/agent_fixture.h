#pragma once

#include "core/errors.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scoped_env.h"
#include "stub_programs.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zelvo::test {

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
        for (const char* name : {"ZELVO_STUB_STDOUT", "ZELVO_STUB_STDERR", "ZELVO_STUB_READ_STDIN", "ZELVO_STUB_HANG",
                                 "ZELVO_STUB_SIGNAL", "ZELVO_STUB_EXIT", "TERMINAL"})
            env_.unset(name);
        writeLoginProfile(home_.path(), {stubAgentsDir()});
    }

    QString workDir() const { return QDir(work_.path()).canonicalPath(); }
    QString recorded(const QString& name) const { return readRecord(record_.filePath(name)); }
    QStringList recordedArgs() const { return readArguments(record_.filePath(QStringLiteral("argv"))); }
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
