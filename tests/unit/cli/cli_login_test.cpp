#include "agent_fixture.h"
#include "backends/cli_login.h"
#include "platform/child_process.h"

#include <QFile>
#include <QStandardPaths>

using namespace zelvo;
using test::failureOf;
using test::runTask;

namespace {

// A working directory whose name a shell would otherwise expand, split or end a quote at.
const QString trickyName = QStringLiteral("a\"b\\c$HOME`id`d'e!f g");

class TerminalAppLogin : public test::AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        env_.set("PATH", test::stubOsascriptDir().toUtf8() + ':' + qgetenv("PATH"));
        env_.unset("ZELVO_STUB_OSASCRIPT_EXIT");
        env_.unset("ZELVO_STUB_OSASCRIPT_STDERR");
    }

    QString script() const
    {
        const QStringList args = test::readArguments(record_.filePath("osascript.1"));
        EXPECT_EQ(args.size(), 2);
        EXPECT_EQ(args.value(0), "-e");
        EXPECT_FALSE(QFile::exists(record_.filePath("osascript.2")));
        return args.value(1);
    }

    // The shell command inside "do script", with the AppleScript literal's escapes undone.
    static QString terminalCommand(const QString& script)
    {
        const QString opening = QStringLiteral("do script \"");
        QString command;
        for (qsizetype i = script.indexOf(opening) + opening.size(); i < script.size(); ++i) {
            if (script[i] == '"')
                return command;
            if (script[i] == '\\' && ++i == script.size())
                break;
            command += script[i];
        }
        ADD_FAILURE() << "unterminated string literal";
        return command;
    }
};

TEST_F(TerminalAppLogin, ScriptOpensTerminalInTheDirectory)
{
    const auto expected = [](const QString& directory, const QString& login) {
        return "tell application \"Terminal\"\n  activate\n  do script \"cd '" + directory + "' && " + login
               + "\"\nend tell";
    };
    struct Case {
        const char* name;
        const CliInfo* info;
        QString workingDir;
        bool withHome;
        QString script;
    };
    const Case cases[] = {
        {"existing directory", &claudeCliInfo, workDir(), true, expected(workDir(), "claude")},
        {"empty directory: HOME", &codexCliInfo, "", true, expected(home_.path(), "codex login")},
        {"missing directory: HOME", &geminiCliInfo, workDir() + "/fehlt", true, expected(home_.path(), "gemini")},
        {"no HOME: /", &claudeCliInfo, "", false, expected("/", "claude")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetRecords();
        test::ScopedEnv caseEnv;
        if (!c.withHome)
            caseEnv.unset("HOME");
        runTask(launchCliLoginInTerminalApp(*c.info, c.workingDir));
        EXPECT_EQ(script(), c.script);
    }
}

TEST_F(TerminalAppLogin, DirectoryStaysLiteralForAppleScriptAndShell)
{
    const QString dir = workDir() + '/' + trickyName;
    ASSERT_TRUE(QDir().mkpath(dir));
    runTask(launchCliLoginInTerminalApp(claudeCliInfo, dir));

    const QString escaped = workDir() + QStringLiteral("/a\\\"b\\\\c$HOME`id`d'\\\\''e!f g");
    const QString sent = script();
    EXPECT_EQ(sent, "tell application \"Terminal\"\n  activate\n  do script \"cd '" + escaped
                        + "' && claude\"\nend tell");

    // What Terminal's shell would run really enters that directory.
    forgetRecords();
    test::ScopedEnv pathEnv;
    pathEnv.set("PATH", test::stubAgentsDir().toUtf8() + ':' + qgetenv("PATH"));
    ProcessSpec terminal{"/bin/sh", {"-c", terminalCommand(sent)}, {}};
    const std::optional<ProcessResult> result = runTask(runProcess(terminal));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0) << result->standardError.toStdString();
    EXPECT_EQ(recorded("cwd"), dir);
}

TEST_F(TerminalAppLogin, OsascriptFailure)
{
    env_.set("ZELVO_STUB_OSASCRIPT_EXIT", QByteArray("1"));
    env_.set("ZELVO_STUB_OSASCRIPT_STDERR", QByteArray("36:80: execution error: Nicht erlaubt. (-1743)\n"));
    EXPECT_EQ(failureOf<BackendError>(launchCliLoginInTerminalApp(codexCliInfo, workDir())),
              "Konnte Terminal für den Login nicht öffnen: 36:80: execution error: Nicht erlaubt. (-1743)\n. Öffne "
              "stattdessen manuell ein Terminal und führe „codex login\" aus.");
}

TEST_F(TerminalAppLogin, MissingOsascriptIsAnUntranslatedStartFailure)
{
    QTemporaryDir emptyBin;
    env_.set("PATH", emptyBin.path());
    const QString message = failureOf<ProcessStartError>(launchCliLoginInTerminalApp(claudeCliInfo, workDir()));
    EXPECT_TRUE(message.contains("osascript")) << message.toStdString();
}

class TerminalEmulatorLogin : public test::AgentFixture {
protected:
    // Waits until the stub terminal and then the agent it started have recorded their call.
    bool loginRan() const
    {
        return test::waitUntil([&] {
            return QFile::exists(record_.filePath("terminal-recorded")) && agentStarted();
        });
    }

    // A PATH folder that holds the stub terminal under each of `names`.
    void installTerminals(const QString& bin, const QStringList& names) const
    {
        for (const QString& name : names)
            ASSERT_TRUE(QFile::link(test::stubTerminalPath(), bin + '/' + name));
    }
};

TEST_F(TerminalEmulatorLogin, TerminalRunsTheLogInInTheLiteralDirectory)
{
    const QString dir = workDir() + '/' + trickyName;
    ASSERT_TRUE(QDir().mkpath(dir));
    env_.set("TERMINAL", test::stubTerminalPath());
    runTask(launchCliLoginInTerminalEmulator(claudeCliInfo, dir));
    ASSERT_TRUE(loginRan());

    const QString quotedDir = workDir() + QStringLiteral("/a\"b\\c$HOME`id`d'\\''e!f g");
    EXPECT_EQ(test::readArguments(record_.filePath("terminal-args")),
              (QStringList{"-e", "/bin/sh", "-lc", "cd '" + quotedDir + "' && claude; exec '/bin/sh' -l"}));
    EXPECT_EQ(recorded("name"), "claude");
    EXPECT_EQ(recorded("cwd"), dir);
    EXPECT_EQ(recordedArgs(), QStringList());
}

TEST_F(TerminalEmulatorLogin, PicksTheFirstInstalledTerminalWithItsRunOption)
{
    struct Case {
        const char* name;
        QString terminalVariable;
        bool variableIsAPathOutsidePath;
        QStringList installed;
        const char* chosen;
        const char* runOption;
    };
    const Case cases[] = {
        {"TERMINAL first", "mein-terminal", false, {"mein-terminal", "x-terminal-emulator"}, "mein-terminal", "-e"},
        {"TERMINAL as a path", "konsole", true, {"xterm"}, "konsole", "-e"},
        {"TERMINAL missing", "fehlt", false, {"x-terminal-emulator", "xterm"}, "x-terminal-emulator", "-e"},
        {"gnome-terminal before xterm", "", false, {"xterm", "gnome-terminal"}, "gnome-terminal", "--"},
        {"xfce4-terminal", "", false, {"xfce4-terminal", "xterm"}, "xfce4-terminal", "-x"},
        {"xterm last", "", false, {"xterm"}, "xterm", "-e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetRecords();
        QTemporaryDir bin;
        QTemporaryDir elsewhere;
        installTerminals(bin.path(), c.installed);
        // /etc/profile asks `id` who runs it; nothing else is needed on this narrow PATH.
        ASSERT_TRUE(QFile::link(QStandardPaths::findExecutable("id"), bin.path() + "/id"));
        QString terminal = c.terminalVariable;
        if (c.variableIsAPathOutsidePath) {
            installTerminals(elsewhere.path(), {terminal});
            terminal = elsewhere.path() + '/' + terminal;
        }
        test::ScopedEnv caseEnv;
        caseEnv.set("PATH", bin.path());
        caseEnv.set("TERMINAL", terminal);
        runTask(launchCliLoginInTerminalEmulator(geminiCliInfo, workDir()));
        ASSERT_TRUE(loginRan());
        EXPECT_EQ(recorded("terminal-name"), c.chosen);
        EXPECT_EQ(test::readArguments(record_.filePath("terminal-args")).value(0), c.runOption);
        EXPECT_EQ(recorded("name"), "gemini");
    }
}

TEST_F(TerminalEmulatorLogin, NoTerminalInstalled)
{
    QTemporaryDir emptyBin;
    env_.set("PATH", emptyBin.path());
    EXPECT_EQ(failureOf<BackendError>(launchCliLoginInTerminalEmulator(codexCliInfo, workDir())),
              "Konnte Terminal für den Login nicht öffnen: kein Terminalprogramm gefunden. Öffne stattdessen manuell "
              "ein Terminal und führe „codex login\" aus.");
}

TEST_F(TerminalEmulatorLogin, TerminalThatCannotStart)
{
    QTemporaryDir bin;
    const QString broken = bin.path() + "/xterm";
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/nicht/da/interpreter\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    env_.set("PATH", bin.path());
    const QString message = failureOf<BackendError>(launchCliLoginInTerminalEmulator(claudeCliInfo, workDir()));
    EXPECT_TRUE(message.startsWith("Konnte Terminal für den Login nicht öffnen: „" + broken
                                   + "“ ließ sich nicht starten ("))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith("). Öffne stattdessen manuell ein Terminal und führe „claude\" aus."))
        << message.toStdString();
}

} // namespace
