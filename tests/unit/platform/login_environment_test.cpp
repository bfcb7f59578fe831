/*
 * Checks how the environment of a login session is taken from the user's shell and how a program
 * is then looked up on its PATH. The parser and the command builder are tested on literal data
 * alone. The session tests run real shells: they fill a temporary home, point HOME and SHELL at it
 * and only then call loginEnvironment, which is told just the working folder and the time limit.
 * The lookup test needs no shell, but it changes the current folder of the whole process for a
 * while.
 */
#include "core/platform/login_environment.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scoped_env.h"
#include "stub_programs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace std::chrono_literals;
using test::runTask;

namespace {

// The line end belongs to the marker: the same text followed directly by an entry counts as no
// marker.
const QString marker = "ZELVO-LOGIN-ENVIRONMENT\n";

// Builds the form in which `env -0` prints an environment: a NUL after every entry, the last one
// included. Line breaks inside a value therefore separate nothing.
QString nul(const QStringList& entries)
{
    QString text;
    for (const QString& entry : entries)
        text += entry + QChar(0);
    return text;
}

TEST(LoginEnvironment, ParsesTheEntriesAfterTheMarker)
{
    struct Case {
        const char* name;
        QString output;
        // nullopt stands for output without a marker, an empty list for a marker with no entries
        // after it; the parser has to keep the two apart.
        std::optional<QStringList> expected;  // NAME=value, sorted
    };
    // In the unterminated case the text after the marker is "A=1", a NUL and "Auf Wiedersehen\n".
    // The second piece has no NUL behind it and is dropped, so what a shell prints on logout does
    // not become a variable. Of "=x", "ohne" and "A=1" only the last has both a name and an equals
    // sign.
    const Case cases[] = {
        {"plain", marker + nul({"PATH=/a:/b", "HOME=/h"}), QStringList{"HOME=/h", "PATH=/a:/b"}},
        {"profile greeting before the marker", "Willkommen\n" + nul({"HOME=/falsch"}) + marker + nul({"HOME=/h"}),
         QStringList{"HOME=/h"}},
        {"values with line breaks and equals signs", marker + nul({"A=x\ny", "B=c=d", "C="}),
         QStringList{"A=x\ny", "B=c=d", "C="}},
        {"an unterminated tail is no entry", marker + nul({"A=1"}) + "Auf Wiedersehen\n", QStringList{"A=1"}},
        {"entries without a name are skipped", marker + nul({"=x", "ohne", "A=1"}), QStringList{"A=1"}},
        {"empty environment", marker, QStringList{}},
        {"no marker", nul({"A=1"}), std::nullopt},
        {"marker without its line end", "ZELVO-LOGIN-ENVIRONMENT" + nul({"A=1"}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QProcessEnvironment> parsed = detail::parseLoginEnvironment(c.output);
        // Fatal on purpose: past this line both sides have a value or neither has, so c.expected
        // can be dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            QStringList entries = parsed->toStringList();
            // QProcessEnvironment promises no order for its entries, so they are sorted to match
            // the expected lists.
            entries.sort();
            EXPECT_EQ(entries, *c.expected);
        }
    }
}

TEST(LoginEnvironment, ShellsOfTheCFamilyReadTheCommandFromStandardInput)
{
    // tcsh takes -l only as its sole argument, so the command cannot follow in a -c and goes
    // through standard input. The name counts with or without a folder in front.
    for (const char* shell : {"/bin/tcsh", "/usr/bin/csh", "tcsh"}) {
        const ProcessSpec spec = detail::loginEnvironmentSpec(shell, "/w");
        EXPECT_EQ(spec.arguments, QStringList{"-l"}) << shell;
        ASSERT_TRUE(spec.standardInput) << shell;
        EXPECT_TRUE(spec.standardInput->endsWith("/usr/bin/env -0\n")) << shell;
    }
    // "/bin/tcsh-not" shows that the whole file name is compared, not its beginning.
    for (const char* shell : {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/bin/tcsh-not"}) {
        const ProcessSpec spec = detail::loginEnvironmentSpec(shell, "/w");
        ASSERT_EQ(spec.arguments.size(), 2) << shell;
        EXPECT_EQ(spec.arguments[0], "-lc") << shell;
        EXPECT_FALSE(spec.standardInput) << shell;
        EXPECT_EQ(spec.program, shell);
        EXPECT_EQ(spec.workingDir, "/w");
    }
}

// Every login shell of Debian, each with a login file of its own that no other kind of session
// reads: the environment is that of a login session, started in the folder asked for.
TEST(LoginEnvironment, EveryLoginShell)
{
    // The second value is the login file's path relative to the home folder.
    const std::pair<const char*, const char*> shells[] = {
        {"/bin/sh", ".profile"},
        {"/bin/bash", ".bash_profile"},
        {"/usr/bin/zsh", ".zprofile"},
        {"/usr/bin/fish", ".config/fish/config.fish"},
        {"/usr/bin/tcsh", ".login"},
    };
    test::ScopedEnv env;
    // The first two would send fish and zsh to settings outside the temporary home. An inherited
    // ZELVO_LOGIN could pass the check below without any login file having been read.
    for (const char* name : {"XDG_CONFIG_HOME", "ZDOTDIR", "ZELVO_LOGIN"})
        env.unset(name);
    // Set in this process and inherited by the shell. Its line break would cut the value in two if
    // the output were read by lines.
    env.set("ZELVO_VOM_PROGRAMM", QByteArray("a b\nc"));
    for (const auto& [shell, loginFile] : shells) {
        SCOPED_TRACE(shell);
        if (!QFileInfo(shell).isExecutable()) {
            ADD_FAILURE() << shell << " is missing: scripts/install-deps installs it";
            continue;
        }
        // A fresh home for each shell, so that no login file written for an earlier one is found.
        QTemporaryDir home, work;
        env.set("HOME", home.path());
        env.set("SHELL", QByteArray(shell));
        const QString name = QFileInfo(shell).fileName();
        QByteArray text;
        // fish reads config.fish in every session, hence the is-login guard. All three texts also
        // print "Hallo", which reaches standard output ahead of the marker and has to be skipped.
        if (name == "fish")
            text = "if status is-login\n set -gx PATH /zelvo/login $PATH\n set -gx ZELVO_LOGIN fish\n echo Hallo\nend\n";
        else if (name == "tcsh")
            text = "setenv PATH /zelvo/login:$PATH\nsetenv ZELVO_LOGIN tcsh\necho Hallo\n";
        else
            text = "PATH=/zelvo/login:$PATH; ZELVO_LOGIN=" + name.toUtf8() + "; export PATH ZELVO_LOGIN; echo Hallo\n";
        QFile file(home.filePath(loginFile));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();

        const std::optional<QProcessEnvironment> login = runTask(loginEnvironment(work.path(), 30s));
        ASSERT_TRUE(login);
        EXPECT_EQ(login->value("ZELVO_LOGIN"), name);
        EXPECT_TRUE(login->value("PATH").startsWith("/zelvo/login:")) << login->value("PATH").toStdString();
        EXPECT_EQ(login->value("ZELVO_VOM_PROGRAMM"), "a b\nc");
        // Both sides are resolved, since the temporary folder may be reached through a symbolic
        // link and PWD may name either path.
        EXPECT_EQ(QDir(login->value("PWD")).canonicalPath(), QDir(work.path()).canonicalPath());
    }
}

TEST(LoginEnvironment, Failures)
{
    test::ScopedEnv env;
    QTemporaryDir home;
    env.set("HOME", home.path());
    env.set("SHELL", QByteArray("/bin/sh"));

    QFile profile(home.filePath(".profile"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    // The exit ends the shell inside its profile, before the command runs, so no marker is
    // printed. The error message then carries the exit status 4 and what the profile wrote to
    // standard error.
    profile.write("echo \"Fehler im Profil\" >&2\nexit 4\n");
    profile.close();
    try {
        runTask(loginEnvironment({}, 30s));
        ADD_FAILURE() << "no failure";
    } catch (const LoginEnvironmentError& error) {
        EXPECT_EQ(error.message(), "Die Login-Shell „/bin/sh“ lieferte keine Umgebung (exit 4) — Fehler im Profil");
    }

    ASSERT_TRUE(profile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The shell never gets past its profile. Running out of time gives an empty result, not an
    // exception.
    profile.write("sleep 1000\n");
    profile.close();
    EXPECT_FALSE(runTask(loginEnvironment({}, 1s)));

    env.set("SHELL", QByteArray("/nicht/da/sh"));
    EXPECT_THROW(runTask(loginEnvironment({}, 30s)), ProcessStartError);
}

TEST(LoginEnvironment, FindOnPath)
{
    QTemporaryDir dir;
    const QString bin = dir.filePath("bin"), other = dir.filePath("other");
    // "ordner" is a folder with a program's name; folders carry the execute permission too, so a
    // check of that bit alone would accept it.
    ASSERT_TRUE(QDir().mkpath(bin) && QDir().mkpath(other) && QDir().mkpath(bin + "/ordner"));
    const auto create = [](const QString& path, bool executable) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
    };
    create(bin + "/agent", true);
    create(other + "/agent", true);
    create(bin + "/lesbar", false);
    create(other + "/lesbar", true);
    // Lies directly in the folder that becomes the current one below, where an empty PATH entry
    // would find it if it were followed.
    create(dir.filePath("hier"), true);

    QProcessEnvironment environment;
    // The leading colon makes the first entry empty, which a POSIX shell takes as the current
    // folder.
    environment.insert("PATH", ":relativ:" + bin + ":" + other);
    const std::pair<QString, QString> cases[] = {
        {"agent", bin + "/agent"},           // the first entry wins
        {"lesbar", other + "/lesbar"},       // one that cannot run is passed over
        {"ordner", ""},                      // a folder is no program
        {"fehlt", ""},
        {"", ""},
        {"hier", ""},                        // empty and relative entries would depend on the folder
        {other + "/agent", other + "/agent"},  // a path stands for itself
        {bin + "/lesbar", ""},
    };
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(dir.path());
    for (const auto& [program, found] : cases)
        EXPECT_EQ(findOnPath(program, environment), found) << program.toStdString();
    // The current folder belongs to the whole process and dir is deleted at the end of the test,
    // so it is put back first. The loop uses only EXPECT, so a failed case does not skip this
    // line.
    QDir::setCurrent(cwd);
    EXPECT_EQ(findOnPath("agent", QProcessEnvironment()), "");
}

} // namespace
