// The connection test ("Verbindung testen") and a chat message meet the same agent in the same
// state: each cause must read the same in both, in German and with its fix.

#include "agent_fixture.h"
#include "core/backends/cli_backend.h"
#include "core/backends/cli_trouble.h"
#include "core/platform/platform_texts.h"

#include <sys/stat.h>

using namespace zelvo;
using namespace std::chrono_literals;
using test::failureOf;
using test::runTask;

namespace {

const QString notInstalled = "Claude Code ist nicht installiert. Installiere es einmalig im Terminal: npm install -g "
                             "@anthropic-ai/claude-code  — danach "
                             + quoted("Bei Claude anmelden") + ".";
// Ends as a full sentence; the rows append " Meldung von claude: " and the agent's own words to
// it.
const QString notLoggedIn = "Claude Code ist nicht angemeldet. Klick " + quoted("Bei Claude anmelden")
                            + " und melde dich an.";
// "%HOME%" stands for the test's home folder.
const QString offPath = "Claude Code ist unter %HOME%/.local/bin/claude installiert, aber nicht im Suchpfad der "
                        "Login-Shell. Füge in ";

// Where the claude stub can be found; install() turns the value into files in the home folder.
enum class Install {
    onLoginPath,  // the stubs, through the login profile
    nowhere,
    localBin,  // only in ~/.local/bin, which the login profile leaves out
};

// The limits an agent may run into.
enum class Limit { none, time, output };

// Builds one state of the agent in the home folder and the stub's variables, then lets failures()
// ask both ways of using it for their explanation.
class CliTrouble : public test::AgentFixture {
protected:
    // Expects a freshly made home: linking fails if the name is already taken. For onLoginPath
    // nothing is done, because the caller's profile already leads to the stubs; the other two
    // replace that profile by one without them.
    void install(Install where)
    {
        if (where == Install::onLoginPath)
            return;
        test::writeLoginProfile(home_.path(), {});
        if (where == Install::localBin) {
            ASSERT_TRUE(QDir().mkpath(home_.path() + "/.local/bin"));
            ASSERT_TRUE(QFile::link(test::stubAgentsDir() + "/claude", home_.path() + "/.local/bin/claude"));
        }
    }

    // What verify() and run() fail with for the same agent and limits.
    std::pair<QString, QString> failures(std::chrono::milliseconds limit = 60s) const
    {
        // One limit fills both time parameters, so verify() and run() give up after the same span.
        CliBackend backend(claudeCliInfo, workDir(), false, {}, false, limit, limit);
        // verify() has ended before run() starts, so the two agent processes do not overlap in the
        // stub's records.
        const QString verified = failureOf<BackendError>(backend.verify());
        return {verified, failureOf<BackendError>(backend.run("Hallo", {}))};
    }
};

TEST_F(CliTrouble, VerifyAndRunExplainEachCauseAlike)
{
    // The home can be rebuilt for a test but these system folders cannot. A real claude there
    // would turn "missing everywhere" into "installed, but off the PATH", so the test stops at
    // once.
    for (const char* place : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude"})
        ASSERT_FALSE(QFileInfo::exists(place)) << place << " would be found as an installation off the login PATH";
    // out, err, exit and signal steer the stub: what it prints, its exit code and the signal that
    // ends it, with an empty signal meaning none. expected may contain %HOME%.
    struct Case {
        const char* name;
        Install where;
        const char* shell;
        QByteArray out;
        QByteArray err;
        const char* exit;
        const char* signal;
        Limit limit;
        QString expected;
    };
    // Failed exits are searched for log-in hints regardless of case and inside longer words, so
    // "OAuthToken" counts but "log in" does not. Each stream is searched alone: "log" and "in" on
    // two streams are no hint. The quoted text is standard error, or standard output if the former
    // holds only blanks, trimmed and without colour codes. Those codes go before the search, or
    // "API key" split by them would be missed. A signal outranks hints: "login prüfen" with KILL
    // is reported as signal 9.
    const Case cases[] = {
        {"missing everywhere", Install::nowhere, "/bin/sh", "", "", "0", "", Limit::none, notInstalled},
        {"off the PATH of sh", Install::localBin, "/bin/sh", "", "", "0", "", Limit::none,
         offPath + "~/.profile diese Zeile hinzu: export PATH=\"$HOME/.local/bin:$PATH\""},
        {"off the PATH of bash", Install::localBin, "/bin/bash", "", "", "0", "", Limit::none,
         offPath + "~/.profile diese Zeile hinzu: export PATH=\"$HOME/.local/bin:$PATH\""},
        {"off the PATH of zsh", Install::localBin, "/usr/bin/zsh", "", "", "0", "", Limit::none,
         offPath + "~/.zprofile diese Zeile hinzu: export PATH=\"$HOME/.local/bin:$PATH\""},
        {"off the PATH of fish", Install::localBin, "/usr/bin/fish", "", "", "0", "", Limit::none,
         offPath + "~/.config/fish/config.fish diese Zeile hinzu: fish_add_path \"$HOME/.local/bin\""},
        {"off the PATH of tcsh", Install::localBin, "/usr/bin/tcsh", "", "", "0", "", Limit::none,
         offPath + "~/.login diese Zeile hinzu: setenv PATH \"${HOME}/.local/bin:$PATH\""},
        // Claude Code says so on standard output, Codex and Gemini on standard error.
        {"not logged in, said on stdout", Install::onLoginPath, "/bin/sh", "Not logged in · Please run /login\n", "",
         "1", "", Limit::none, notLoggedIn + " Meldung von claude: Not logged in · Please run /login"},
        {"not logged in, among warnings on stderr", Install::onLoginPath, "/bin/sh", "",
         "WARNING: no helper binaries\nError: Not logged in. Run `claude login`.\n", "1", "", Limit::none,
         notLoggedIn + " Meldung von claude: WARNING: no helper binaries\nError: Not logged in. Run `claude login`."},
        {"auth in stderr", Install::onLoginPath, "/bin/sh", "", "AUTH required", "1", "", Limit::none,
         notLoggedIn + " Meldung von claude: AUTH required"},
        {"auth inside a longer word", Install::onLoginPath, "/bin/sh", "OAuthToken expired", "", "1", "", Limit::none,
         notLoggedIn + " Meldung von claude: OAuthToken expired"},
        {"api key", Install::onLoginPath, "/bin/sh", "", "Missing API Key", "2", "", Limit::none,
         notLoggedIn + " Meldung von claude: Missing API Key"},
        {"sign in", Install::onLoginPath, "/bin/sh", "Please Sign In", "", "1", "", Limit::none,
         notLoggedIn + " Meldung von claude: Please Sign In"},
        {"unauthorized", Install::onLoginPath, "/bin/sh", "", "401 UNAUTHORIZED", "1", "", Limit::none,
         notLoggedIn + " Meldung von claude: 401 UNAUTHORIZED"},
        {"a hint split by colours", Install::onLoginPath, "/bin/sh", "", "Missing \x1b[1mAPI\x1b[0m key", "1", "",
         Limit::none, notLoggedIn + " Meldung von claude: Missing API key"},
        {"log in with a blank is no hint", Install::onLoginPath, "/bin/sh", "log in", "", "1", "", Limit::none,
         "Claude Code ist mit Fehler 1 beendet: log in"},
        {"a hint is not searched across the two streams", Install::onLoginPath, "/bin/sh", "log", "in", "1", "",
         Limit::none, "Claude Code ist mit Fehler 1 beendet: in"},
        {"unknown failure keeps stderr over a partial answer", Install::onLoginPath, "/bin/sh", " Teilantwort \n",
         "  Modell überlastet\n", "3", "", Limit::none, "Claude Code ist mit Fehler 3 beendet: Modell überlastet"},
        {"unknown failure with stdout only", Install::onLoginPath, "/bin/sh", "  halb fertig\n", " \n", "2", "",
         Limit::none, "Claude Code ist mit Fehler 2 beendet: halb fertig"},
        {"unknown failure without output", Install::onLoginPath, "/bin/sh", "", "", "4", "", Limit::none,
         "Claude Code ist mit Fehler 4 beendet."},
        {"colours are no part of the raw text", Install::onLoginPath, "/bin/sh", "",
         "\x1b[31mnot running in a trusted directory\x1b[0m\n", "55", "", Limit::none,
         "Claude Code ist mit Fehler 55 beendet: not running in a trusted directory"},
        // A signal ended it, whatever its output said until then.
        {"killed while talking of a login", Install::onLoginPath, "/bin/sh", "Schritt 1: login prüfen\n", "", "0",
         "KILL", Limit::none, "Claude Code wurde durch Signal 9 beendet: Schritt 1: login prüfen"},
        {"terminated without output", Install::onLoginPath, "/bin/sh", "", "", "0", "TERM", Limit::none,
         "Claude Code wurde durch Signal 15 beendet."},
        {"no answer in time", Install::onLoginPath, "/bin/sh", "", "", "0", "", Limit::time,
         "Claude Code abgebrochen: Keine Antwort nach 1500 Millisekunden."},
        {"too much output", Install::onLoginPath, "/bin/sh", "", "", "0", "", Limit::output,
         "Claude Code abgebrochen: Ausgabe größer als 8 MB."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!QFileInfo(QString::fromUtf8(c.shell)).isExecutable()) {
            ADD_FAILURE() << c.shell << " is missing: scripts/install-deps installs it";
            continue;
        }
        // Profiles and links of the previous row would change what the login shell finds, so each
        // row starts with an empty home.
        QDir(home_.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home_.path()));
        // Comes before install(), which overwrites this profile when the agent is to be missing or
        // off the PATH.
        test::writeLoginProfile(home_.path(), {test::stubAgentsDir()});
        install(c.where);
        // Decides both which profile file the advice names and in which syntax its line is
        // written.
        env_.set("SHELL", QByteArray(c.shell));
        // The four variables are set in each round, even to empty values, so nothing of the
        // previous row remains.
        env_.set("ZELVO_STUB_STDOUT", c.out);
        env_.set("ZELVO_STUB_STDERR", c.err);
        env_.set("ZELVO_STUB_EXIT", QByteArray(c.exit));
        env_.set("ZELVO_STUB_SIGNAL", QByteArray(c.signal));
        // These two are switched on only for the limit rows and have to be off again for the
        // others.
        env_.unset("ZELVO_STUB_HANG");
        env_.unset("ZELVO_STUB_FLOOD_STDERR");
        if (c.limit == Limit::time)
            env_.set("ZELVO_STUB_HANG", QByteArray("1"));
        // 8 * 1024 * 1024 + 1 is 8388609 bytes, a single byte over the 8 MB that the message
        // names.
        if (c.limit == Limit::output)
            env_.set("ZELVO_STUB_FLOOD_STDERR", QByteArray::number(8 * 1024 * 1024 + 1));

        // The hanging agent is waited for twice, once for each call, so its limit is short: about
        // 3 seconds in all. The value also shows up in the expected "1500 Millisekunden". The 60
        // seconds of the other rows are not meant to run out.
        const auto [verified, ran] = failures(c.limit == Limit::time ? 1500ms : 60s);
        // The first comparison pins the text, the second pins that both calls agree; a wrong text
        // shared by both shows up only in the first.
        EXPECT_EQ(verified, QString(c.expected).replace("%HOME%", home_.path()));
        EXPECT_EQ(ran, verified);
    }
}

// The line the explanation gives, added to the file it names, is all the fix needs.
TEST_F(CliTrouble, TheGivenPathLineFixesAnAgentOffThePath)
{
    // Follows the advice as a user would: reads file and line out of the message, writes them down
    // and tries again. This proves the syntax in each shell, which comparing texts cannot.
    for (const char* shell : test::loginShells) {
        SCOPED_TRACE(shell);
        QDir(home_.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home_.path()));
        install(Install::localBin);
        env_.set("SHELL", QByteArray(shell));

        const QString message = failures().first;
        const QString fileStart = "Füge in ~/";
        const QString lineStart = " diese Zeile hinzu: ";
        const qsizetype file = message.indexOf(fileStart);
        const qsizetype line = message.indexOf(lineStart);
        // indexOf() gives -1 when the text is missing, so this also guards the slicing below.
        ASSERT_TRUE(file > 0 && line > file) << message.toStdString();
        // For "Füge in ~/.profile diese Zeile hinzu: export …" this points just behind "~/", and
        // the part up to lineStart is ".profile".
        const qsizetype name = file + fileStart.size();
        const QString profile = home_.path() + '/' + message.mid(name, line - name);
        // fish's file lies in .config/fish, which a new home does not have yet.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(profile).path()));
        QFile out(profile);
        // Appended, because install() may have written this very file and its content has to stay,
        // just as a user's would.
        ASSERT_TRUE(out.open(QIODevice::Append));
        // Takes the rest of the message as the line. The advice must therefore end with it; any
        // words after it would end up in the profile.
        out.write(message.mid(line + lineStart.size()).toUtf8() + '\n');
        // Closing writes out the buffered line, which the login shell has to find in the next
        // step.
        out.close();

        // Clears the records so that the arguments checked below cannot come from the attempts
        // made before the fix.
        forgetRecords();
        CliBackend backend(claudeCliInfo, workDir(), false, {}, false);
        runTask(backend.verify());
        // The stub has been given nothing to print in this test, so a successful run comes back as
        // the text for an empty answer.
        EXPECT_EQ(runTask(backend.run("Hallo", {})), emptyAnswerText);
        // "--" ends the options, so a message that begins with "-" would still be taken as text.
        EXPECT_EQ(recordedArgs(), (QStringList{"-p", "--", "Hallo"}));
    }
}

// Only a failed exit is looked at: an answer that talks of logging in is an answer.
TEST_F(CliTrouble, AnAnswerAboutLoggingInIsNoFailure)
{
    // Both streams are full of hints such as "sign in", "API key" and "unauthorized", but the
    // agent ends normally. The answer is then standard output without its closing line break, and
    // standard error is not mixed in.
    env_.set("ZELVO_STUB_STDOUT", QByteArray("Run /login, then sign in with your API key.\n"));
    env_.set("ZELVO_STUB_STDERR", QByteArray("auth: unauthorized token refreshed\n"));
    CliBackend backend(claudeCliInfo, workDir(), false, {}, false);
    runTask(backend.verify());
    EXPECT_EQ(runTask(backend.run("Wie melde ich mich an?", {})), "Run /login, then sign in with your API key.");
}

// npm's own folder comes first when the user set one; names no PATH line could hold are left out,
// and a home whose .npmrc is no plain file is not waited on.
TEST(CliInstallPlaces, NpmsPrefixThenTheUsualFolders)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // These lie below the home and are joined to it further down; the system folders are absolute
    // and come last.
    const QStringList usual{"/.npm-global/bin", "/.local/bin", "/.claude/local"};
    const QStringList system{"/opt/homebrew/bin", "/usr/local/bin"};
    struct Case {
        const char* name;
        const char* homeName;
        const char* npmrc;   // nullptr: none; "FIFO": a named pipe
        const char* prefixVariable;
        QString first;       // the npm folder expected first, "~" for the home; empty: none
    };
    // The variable beats .npmrc: with both set, "~/npm" wins over "/opt/npmrc". "bin" is added to
    // the prefix, "~" becomes the home, and blanks and quotes around a value are dropped, as are
    // comment lines and other keys. A value with ${HOME}, a relative one or one with a colon
    // yields no npm folder. A colon separates PATH entries, so no quoting could keep such a name
    // whole.
    const Case cases[] = {
        {"nothing set", "anna", nullptr, nullptr, {}},
        {"variable with ~", "anna", "prefix=/opt/npmrc", "~/npm", "~/npm/bin"},
        {"npmrc, quoted and spaced", "anna", "; npm\nfund=false\n prefix = \"/opt/npm global\" \n", nullptr,
         "/opt/npm global/bin"},
        {"npmrc with ~", "anna", "prefix=~/.npm-packages\n", nullptr, "~/.npm-packages/bin"},
        {"npmrc needing npm's expansion", "anna", "prefix=${HOME}/x\n", nullptr, {}},
        {"npmrc naming a relative folder", "anna", "prefix=npm\n", nullptr, {}},
        {"npmrc with a colon", "anna", "prefix=/opt/a:b\n", nullptr, {}},
        {"npmrc as a pipe", "anna", "FIFO", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString home = root.filePath(c.homeName);
        // Removes the .npmrc of the previous case too; a leftover file would make mkfifo() fail.
        QDir(home).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home));
        if (c.npmrc && QByteArray(c.npmrc) == "FIFO") {
            // Opening a pipe to read blocks until somebody opens it to write, and nobody does
            // here. Code that simply opened .npmrc would hang in this case.
            ASSERT_EQ(::mkfifo(QFile::encodeName(home + "/.npmrc").constData(), 0600), 0);
        } else if (c.npmrc) {
            QFile npmrc(home + "/.npmrc");
            ASSERT_TRUE(npmrc.open(QIODevice::WriteOnly));
            // The file object goes out of scope right after this and writes out its buffer, so the
            // content is on disk before it is read.
            npmrc.write(c.npmrc);
        }
        // Starts empty and holds only what the case needs: the places must come from the login
        // environment handed in, not from that of the test process.
        QProcessEnvironment login;
        login.insert("HOME", home);
        if (c.prefixVariable)
            login.insert("NPM_CONFIG_PREFIX", c.prefixVariable);
        QStringList expected;
        if (!c.first.isEmpty())
            expected << QString(c.first).replace("~", home);
        for (const QString& dir : usual)
            expected << home + dir;
        EXPECT_EQ(detail::installPlaces(login), expected + system);
    }
    // A colon in the home's own path spoils each folder below it, so only the system folders
    // remain.
    QProcessEnvironment colonHome;
    colonHome.insert("HOME", root.filePath("a:b"));
    EXPECT_EQ(detail::installPlaces(colonHome), system);
}

} // namespace
