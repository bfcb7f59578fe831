/*
 * Launches an agent's log-in through the macOS Terminal app or through a terminal emulator and
 * checks what really ran. Stub programs stand in for osascript, the terminals and the agents; each
 * leaves files in the fixture's record folder, and the tests read name, folder and arguments back
 * from there. The Terminal half catches the AppleScript and feeds its shell command to a real
 * shell, while the emulator half lets the stub terminal start the agent and polls for its records.
 * Tests that launch repeatedly within one fixture must forget the old records first, or a stale
 * file could pass for a new result.
 */
#include "agent_fixture.h"
#include "core/platform/platform_texts.h"
#include "core/backends/cli_backend.h"
#include "core/backends/cli_login.h"
#include "core/platform/child_process.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

using namespace zelvo;
using test::failureOf;
using test::runTask;

namespace {

// A working folder whose name would break out of any quoting a shell might be given: quotes of both
// kinds and fish's \' escape, command substitutions, ";", "!", a variable, a line break and blanks,
// and a leading "-".
const QString hostileName =
    QStringLiteral("-n x'; touch PWNED; '\\'; touch PWNED #$(touch PWNED)`touch PWNED` \"d\" !! $HOME\nzweite Zeile");

// Whether a PWNED file turned up where an injected command would have run.
void expectNothingPwned(const QStringList& folders)
{
    // A relative "touch PWNED" lands in whatever folder its shell is in at that moment, so callers
    // pass the folders such a shell could plausibly stand in, the test's own current one included.
    for (const QString& folder : folders)
        EXPECT_FALSE(QFile::exists(folder + "/PWNED")) << folder.toStdString();
}

// Puts a stub in the place of osascript, so a launch records its AppleScript instead of opening a
// window. script() fetches that text, terminalCommand() unwraps the shell command in it, and
// runInTerminalShell() runs the command for real.
class TerminalAppLogin : public test::AgentFixture {
protected:
    void SetUp() override
    {
        // The fixture's own set-up goes first, so the settings below are laid over it and not the
        // other way round.
        AgentFixture::SetUp();
        // The stub's folder stands before the inherited PATH, so the stub wins even on a machine
        // that has a real osascript.
        env_.set("PATH", test::stubOsascriptDir().toUtf8() + ':' + qgetenv("PATH"));
        // Values inherited from outside would make the stub fail in tests that expect success;
        // only OsascriptFailure sets these two.
        env_.unset("ZELVO_STUB_OSASCRIPT_EXIT");
        env_.unset("ZELVO_STUB_OSASCRIPT_STDERR");
    }

    // Returns the AppleScript of the one osascript call since the records were last forgotten. The
    // number in the file name counts calls, so a file ending in 2 means the launch ran osascript
    // twice.
    QString script() const
    {
        const QStringList args = test::readArguments(record_.filePath("osascript.1"));
        EXPECT_EQ(args.size(), 2);
        // value() gives an empty string for an index that is out of range, so a short record fails
        // these checks instead of reading past the list.
        EXPECT_EQ(args.value(0), "-e");
        EXPECT_FALSE(QFile::exists(record_.filePath("osascript.2")));
        return args.value(1);
    }

    // The shell command inside "do script", with the AppleScript literal's escapes undone.
    static QString terminalCommand(const QString& script)
    {
        const QString opening = QStringLiteral("tell application \"Terminal\"\n  activate\n  do script \"");
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
        // returns a QString cannot do.
        EXPECT_TRUE(script.startsWith(opening)) << script.toStdString();
        EXPECT_TRUE(script.endsWith("\"\nend tell")) << script.toStdString();
        QString command;
        // Reads from just behind the opening quote to the first quote without a backslash. A
        // command with a quote left unescaped is cut off there, and the shell run that follows
        // then fails to match.
        for (qsizetype i = opening.size(); i < script.size(); ++i) {
            if (script[i] == '"')
                return command;
            if (script[i] == '\\' && ++i == script.size())
                break;
            command += script[i];
        }
        ADD_FAILURE() << "unterminated string literal";
        return command;
    }

    // Types the command into `shell` as Terminal does into a new window's interactive shell, with
    // the stub agents on its PATH.
    void runInTerminalShell(const QString& shell, const QString& command) const
    {
        // Reads the process environment anew on each call, so changes made through env_ up to this
        // point reach the shell.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", test::stubAgentsDir() + ':' + environment.value("PATH"));
        // The command arrives on standard input with a line break as its Enter key. "-i" makes the
        // shell treat it as typed, which is what brings history expansion of "!!" into play. At
        // the end of the input the shell exits with the status of its last command, hence the 0
        // expected below.
        ProcessSpec terminal{shell, {"-i"}, {}, environment, (command + '\n').toUtf8()};
        const std::optional<ProcessResult> result = runTask(runProcess(terminal, std::chrono::seconds(30)));
        // Leaves only this helper when it fails; the calling test goes on to its own checks.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 0) << result->standardError.toStdString();
    }
};

TEST_F(TerminalAppLogin, TerminalRunsTheLogInInTheChosenDirectory)
{
    // withHome says whether HOME is set during the launch, folder is where the agent must find
    // itself, and loginArgs is what it must be called with.
    struct Case {
        const char* name;
        const CliInfo* info;
        QString workingDir;
        bool withHome;
        QString folder;
        QStringList loginArgs;
    };
    // The fallbacks run from the chosen folder to HOME to "/". "fehlt" is never created, so its
    // row takes the same way out as the empty one. Codex logs in through a "login" argument;
    // Claude and Gemini are started without arguments.
    const Case cases[] = {
        {"existing directory", &claudeCliInfo, workDir(), true, workDir(), {}},
        {"empty directory: HOME", &codexCliInfo, "", true, home_.path(), {"login"}},
        {"missing directory: HOME", &geminiCliInfo, workDir() + "/fehlt", true, home_.path(), {}},
        {"no HOME: /", &claudeCliInfo, "", false, "/", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // script() reads call number 1 and rejects a second one, so the previous case's call must
        // be gone.
        forgetRecords();
        QString sent;
        {
            // The block confines the missing HOME to the launch. The folder must already be
            // settled in the command by then, as the shell below runs outside the block.
            test::ScopedEnv caseEnv;
            if (!c.withHome)
                caseEnv.unset("HOME");
            runTask(launchCliLoginInTerminalApp(*c.info, c.workingDir));
            sent = script();
        }
        // Drops the records of the launch too, so the name, folder and arguments checked next can
        // only stem from the agent that the shell started.
        forgetRecords();
        runInTerminalShell("/bin/sh", terminalCommand(sent));
        EXPECT_EQ(recorded("name"), c.info->command);
        EXPECT_EQ(recorded("cwd"), c.folder);
        EXPECT_EQ(recordedArgs(), c.loginArgs);
    }
}

TEST_F(TerminalAppLogin, HostileDirectoryStaysLiteralInEveryShell)
{
    const QString dir = workDir() + '/' + hostileName;
    // The name holds no "/", so this is one single folder, line break included.
    ASSERT_TRUE(QDir().mkpath(dir));
    runTask(launchCliLoginInTerminalApp(codexCliInfo, dir));
    // Launched once, then the same text goes to each shell: a single form of quoting has to hold
    // in all of them, as the launch cannot know which shell the window will open.
    const QString command = terminalCommand(script());
    for (const char* shell : test::loginShells) {
        SCOPED_TRACE(shell);
        forgetRecords();
        runInTerminalShell(QString::fromUtf8(shell), command);
        EXPECT_EQ(recorded("name"), "codex");
        EXPECT_EQ(recorded("cwd"), dir);
        EXPECT_EQ(recordedArgs(), QStringList{"login"});
        expectNothingPwned({dir, workDir(), home_.path(), record_.path(), QDir::currentPath()});
    }
}

// The stub's error text goes into the message unaltered. Its closing line break is kept, which is
// why the expected text has a period at the start of a line.
TEST_F(TerminalAppLogin, OsascriptFailure)
{
    env_.set("ZELVO_STUB_OSASCRIPT_EXIT", QByteArray("1"));
    env_.set("ZELVO_STUB_OSASCRIPT_STDERR", QByteArray("36:80: execution error: Nicht erlaubt. (-1743)\n"));
    EXPECT_EQ(failureOf<BackendError>(launchCliLoginInTerminalApp(codexCliInfo, workDir())),
              "Konnte Terminal für den Login nicht öffnen: 36:80: execution error: Nicht erlaubt. (-1743)\n. Öffne "
              "stattdessen manuell ein Terminal und führe "
                  + quoted("codex login") + " aus.");
}

TEST_F(TerminalAppLogin, MissingOsascriptIsAnUntranslatedStartFailure)
{
    // An empty folder as the whole PATH leaves no osascript to find. This failure surfaces as
    // ProcessStartError and not as the BackendError with advice that a failing osascript gives.
    QTemporaryDir emptyBin;
    env_.set("PATH", emptyBin.path());
    const QString message = failureOf<ProcessStartError>(launchCliLoginInTerminalApp(claudeCliInfo, workDir()));
    EXPECT_TRUE(message.contains("osascript")) << message.toStdString();
}

// Runs a stub terminal that in turn starts the agent. Both work in processes of their own, so the
// tests wait for their records with loginRan() before reading them.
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
        // One stub under many names: the link it was called by ends up in its "terminal-name"
        // record, which tells which terminal was picked.
        for (const QString& name : names)
            ASSERT_TRUE(QFile::link(test::stubTerminalPath(), bin + '/' + name));
    }

    // A login session as test::loginRecorderPath() saw it.
    struct LoginSession {
        QString program;
        QString arguments;
        QString folder;
        // Sets the shell that follows the agent apart from login shells recorded earlier.
        bool afterAgent = false;
    };
    QList<LoginSession> loginSessions() const
    {
        // The record is one flat list with four fields for each session, in the order of the
        // struct's members.
        const QStringList fields = test::readArguments(record_.filePath("logins"));
        QList<LoginSession> sessions;
        // A last session with fewer than four fields is left out: six fields give one session. The
        // list is read while shells may still be writing, so a half-written entry must not be
        // touched.
        for (qsizetype i = 0; i + 3 < fields.size(); i += 4)
            sessions.append({fields[i], fields[i + 1], fields[i + 2], fields[i + 3] == "after-agent"});
        return sessions;
    }
};

TEST_F(TerminalEmulatorLogin, EveryLoginShellRunsTheLogInInTheLiteralDirectoryThenItself)
{
    const QString dir = workDir() + '/' + hostileName;
    ASSERT_TRUE(QDir().mkpath(dir));
    env_.set("TERMINAL", test::stubTerminalPath());
    for (const char* shell : test::loginShells) {
        SCOPED_TRACE(shell);
        // A missing shell counts as a failure and not as a silent skip, and the remaining shells
        // are still tried.
        if (!QFileInfo(QString::fromUtf8(shell)).isExecutable()) {
            ADD_FAILURE() << shell << " is missing: scripts/install-deps installs it";
            continue;
        }
        forgetRecords();
        env_.set("SHELL", QByteArray(shell));
        // Only that shell's login files lead to the agents, and each of its sessions is recorded.
        QDir(home_.path()).removeRecursively();
        // The home is rebuilt for each shell, so login files of the previous one cannot lead to
        // the agents in place of the ones written next.
        ASSERT_TRUE(QDir().mkpath(home_.path()));
        test::writeShellLoginProfile(home_.path(), shell, test::stubAgentsDir(), test::loginRecorderPath());

        runTask(launchCliLoginInTerminalEmulator(codexCliInfo, dir));
        ASSERT_TRUE(loginRan());
        EXPECT_TRUE(test::readArguments(record_.filePath("terminal-args")).contains(dir)) << "one argument, as data";
        EXPECT_EQ(recorded("name"), "codex");
        EXPECT_EQ(recorded("cwd"), dir);
        EXPECT_EQ(recordedArgs(), QStringList{"login"});
        EXPECT_EQ(recordedVariable("ZELVO_LOGIN_SHELL"), QFileInfo(shell).fileName());

        // Then the user's login shell, as a login shell of its own, in that folder.
        ASSERT_TRUE(test::waitUntil([&] { return !loginSessions().isEmpty() && loginSessions().last().afterAgent; }));
        // Only the last session matters here; earlier ones are allowed.
        const LoginSession last = loginSessions().last();
        // The recorder reports the program with links resolved. Where /bin/sh is a link to dash,
        // the path of dash is expected here, while the arguments below still begin with "/bin/sh".
        EXPECT_EQ(last.program, QFileInfo(shell).canonicalFilePath());
        // tcsh blanks its arguments where /proc shows them; that its .login ran tells the "-l" there.
        const bool blanksArguments = QFileInfo(shell).fileName() == "tcsh";
        EXPECT_EQ(last.arguments.trimmed(), QString::fromUtf8(shell) + (blanksArguments ? "" : " -l"));
        EXPECT_EQ(last.folder, dir);
        expectNothingPwned({dir, workDir(), home_.path(), record_.path(), QDir::currentPath()});
    }
}

TEST_F(TerminalEmulatorLogin, WhatTheLoginSessionCannotGiveOpensNoTerminal)
{
    // shell becomes SHELL for the launch, and inLocalBin decides whether a gemini link is made in
    // the home folder.
    struct Case {
        const char* name;
        QByteArray shell;
        bool inLocalBin;          // the agent only in ~/.local/bin, off the login PATH
        bool asConnectionTest;    // the same text as "Verbindung testen" gives
        QString expected;         // "%HOME%" stands for the home folder
    };
    const Case cases[] = {
        {"agent installed nowhere", "/bin/sh", false, true,
         "Gemini CLI ist nicht installiert. Installiere es einmalig im Terminal: npm install -g @google/gemini-cli  — "
         "danach "
             + quoted("Bei Google anmelden") + "."},
        {"agent off the login PATH", "/bin/sh", true, true,
         "Gemini CLI ist unter %HOME%/.local/bin/gemini installiert, aber nicht im Suchpfad der Login-Shell. Füge in "
         "~/.profile diese Zeile hinzu: export PATH=\"$HOME/.local/bin:$PATH\""},
        {"login shell without environment", "/bin/false", false, false,
         "Konnte Terminal für den Login nicht öffnen: Die Login-Shell „/bin/false“ lieferte keine Umgebung (exit 1). "
         "Öffne stattdessen manuell ein Terminal und führe "
             + quoted("gemini") + " aus."},
    };
    // With an empty folder list the login PATH lacks the stub agents, which the first two cases
    // build on.
    test::writeLoginProfile(home_.path(), {});
    env_.set("TERMINAL", test::stubTerminalPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case leaves a link behind. It would contradict a later case that says the
        // agent is not there, and making it again would fail on the existing name.
        QFile::remove(home_.path() + "/.local/bin/gemini");
        if (c.inLocalBin) {
            ASSERT_TRUE(QDir().mkpath(home_.path() + "/.local/bin"));
            ASSERT_TRUE(QFile::link(test::stubAgentsDir() + "/gemini", home_.path() + "/.local/bin/gemini"));
        }
        env_.set("SHELL", c.shell);
        const QString message = failureOf<BackendError>(launchCliLoginInTerminalEmulator(geminiCliInfo, workDir()));
        // replace() changes its string in place, so it works on a copy of the const case.
        EXPECT_EQ(message, QString(c.expected).replace("%HOME%", home_.path()));
        // The third case is left out because its text speaks of opening a terminal, which the
        // connection test never does.
        if (c.asConnectionTest) {
            CliBackend backend(geminiCliInfo, workDir(), false, {}, false);
            EXPECT_EQ(message, failureOf<BackendError>(backend.verify()));
        }
        // The stub terminal would have left this file, so its absence shows that the launch gave
        // up before opening a window.
        EXPECT_FALSE(QFile::exists(record_.filePath("terminal-recorded")));
    }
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
    // xterm is listed before gnome-terminal in one row to show that the order of installing does
    // not decide. The option that introduces the command differs: "--" for gnome-terminal, "-x"
    // for xfce4-terminal and "-e" for the others here. A TERMINAL that cannot be found falls
    // through to the installed ones.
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
        // New folders in each round, so terminals of an earlier case cannot be picked in this one.
        QTemporaryDir bin;
        QTemporaryDir elsewhere;
        installTerminals(bin.path(), c.installed);
        // /etc/profile asks `id` who runs it; nothing else is needed on this narrow PATH.
        ASSERT_TRUE(QFile::link(QStandardPaths::findExecutable("id"), bin.path() + "/id"));
        QString terminal = c.terminalVariable;
        // The terminal is linked outside the PATH, so it can be found only if the variable is
        // taken as a path and not looked up by name.
        if (c.variableIsAPathOutsidePath) {
            installTerminals(elsewhere.path(), {terminal});
            terminal = elsewhere.path() + '/' + terminal;
        }
        // Narrowed only now: the lookup of `id` above still needed the full PATH.
        test::ScopedEnv caseEnv;
        caseEnv.set("PATH", bin.path());
        caseEnv.set("TERMINAL", terminal);
        runTask(launchCliLoginInTerminalEmulator(geminiCliInfo, workDir()));
        ASSERT_TRUE(loginRan());
        EXPECT_EQ(recorded("terminal-name"), c.chosen);
        EXPECT_EQ(test::readArguments(record_.filePath("terminal-args")).value(0), c.runOption);
        // The narrow PATH holds no agent, so gemini must have been found through the login shell's
        // own PATH.
        EXPECT_EQ(recorded("name"), "gemini");
    }
}

// The advice names the full command to type, with the "login" argument that Codex needs.
TEST_F(TerminalEmulatorLogin, NoTerminalInstalled)
{
    QTemporaryDir emptyBin;
    env_.set("PATH", emptyBin.path());
    EXPECT_EQ(failureOf<BackendError>(launchCliLoginInTerminalEmulator(codexCliInfo, workDir())),
              "Konnte Terminal für den Login nicht öffnen: kein Terminalprogramm gefunden. Öffne stattdessen manuell "
              "ein Terminal und führe "
                  + quoted("codex login") + " aus.");
}

TEST_F(TerminalEmulatorLogin, TerminalThatCannotStart)
{
    QTemporaryDir bin;
    // The file bears a known terminal's name and can be executed, so the search settles on it;
    // starting it then fails because the interpreter in its first line does not exist.
    const QString broken = bin.path() + "/xterm";
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/nicht/da/interpreter\n");
    file.close();
    // Without the execute bit the search would pass the file over, and the test would meet "no
    // terminal found" instead.
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    env_.set("PATH", bin.path());
    const QString message = failureOf<BackendError>(launchCliLoginInTerminalEmulator(claudeCliInfo, workDir()));
    // Only the beginning and the end are compared, as the reason in the parentheses is worded
    // elsewhere.
    EXPECT_TRUE(message.startsWith("Konnte Terminal für den Login nicht öffnen: „" + broken
                                   + "“ ließ sich nicht starten ("))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith("). Öffne stattdessen manuell ein Terminal und führe " + quoted("claude") + " aus."))
        << message.toStdString();
}

} // namespace
