/*
 * Checks the platform-dependent texts shown to the user, above all the shell lines that put a
 * folder on the PATH. Literal tables fix the exact wording for each shell and platform. Two
 * further tests, left out on macOS, carry the lines through real shells: a line gets into the
 * login profile of a temporary home, loginEnvironment starts a login session there, and findOnPath
 * has to find a stub program in the folder named. HOME and SHELL must be set before each such
 * round, since the session is started from them.
 */
#include "core/platform/login_environment.h"
#include "core/platform/platform_texts.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scoped_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace std::chrono_literals;

namespace {

// The single quotes keep the shell it is typed into from expanding $(npm ...) and $PATH. Both land
// in the profile as written and are evaluated at each login. The name of the profile is appended
// by each case.
const QString posixLine = QStringLiteral("echo 'export PATH=\"$(npm config get prefix)/bin:$PATH\"' >> ");

TEST(PlatformTexts, ThePathSetupFollowsTheLoginShell)
{
    struct Case {
        HostPlatform platform;
        const char* shell;
        // Login profiles that already exist in the home folder; in the table they change the
        // outcome only for bash off macOS.
        QStringList homeFiles;
        QString profileFile;
        QString appendCommand;
    };
    // bash reads only the first it finds of .bash_profile, .bash_login and .profile. With the
    // first two present the line must go to .bash_profile, as the others would be ignored. dash
    // knows only .profile, so an existing .bash_profile does not matter to it.
    const Case cases[] = {
        // macOS keeps its one text, whatever the shell.
        {HostPlatform::macOS, "/bin/zsh", {}, "~/.zprofile", posixLine + "~/.zprofile"},
        {HostPlatform::macOS, "/usr/local/bin/fish", {".bash_profile"}, "~/.zprofile", posixLine + "~/.zprofile"},
        {HostPlatform::other, "/usr/bin/zsh", {}, "~/.zprofile", posixLine + "~/.zprofile"},
        {HostPlatform::other, "/bin/bash", {}, "~/.profile", posixLine + "~/.profile"},
        {HostPlatform::other, "/bin/bash", {".bash_login"}, "~/.bash_login", posixLine + "~/.bash_login"},
        {HostPlatform::other, "/bin/bash", {".bash_login", ".bash_profile"}, "~/.bash_profile",
         posixLine + "~/.bash_profile"},
        {HostPlatform::other, "/bin/dash", {".bash_profile"}, "~/.profile", posixLine + "~/.profile"},
        {HostPlatform::other, "/bin/sh", {}, "~/.profile", posixLine + "~/.profile"},
        {HostPlatform::other, "/usr/bin/fish", {}, "~/.config/fish/config.fish",
         "echo 'fish_add_path (npm config get prefix)/bin' >> ~/.config/fish/config.fish"},
        {HostPlatform::other, "/usr/bin/tcsh", {}, "~/.login",
         "echo 'setenv PATH \"`npm config get prefix`/bin:$PATH\"' >> ~/.login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + (c.platform == HostPlatform::macOS ? " on macOS" : " on Linux"));
        const PathSetup setup = npmPathSetup(c.platform, c.shell, c.homeFiles);
        EXPECT_EQ(setup.profileFile, c.profileFile);
        EXPECT_EQ(setup.appendCommand, c.appendCommand);
    }
}

#ifndef Q_OS_MACOS
// The line of the agent hint, typed into the user's shell, puts npm's global bin folder on the PATH
// of that shell's login sessions, where the bridge looks for the agent.
TEST(PlatformTexts, TheTypedPathLineReachesTheLoginEnvironmentOfEveryShell)
{
    struct Case {
        const char* shell;
        const char* existingProfile;  // created empty before the line is typed
    };
    // bash comes twice because an existing .bash_profile, even an empty one, keeps it from reading
    // .profile.
    const Case cases[] = {{"/bin/sh", nullptr},          {"/bin/bash", nullptr}, {"/bin/bash", ".bash_profile"},
                          {"/usr/bin/zsh", nullptr},     {"/usr/bin/fish", nullptr},
                          {"/usr/bin/tcsh", nullptr}};
    test::ScopedEnv env;
    for (const char* name : {"XDG_CONFIG_HOME", "ZDOTDIR"})
        env.unset(name);
    QTemporaryDir npmPrefix;
    ASSERT_TRUE(QDir().mkpath(npmPrefix.filePath("bin")));
    // Only looked up, never run: being a file with execute permission is all that counts.
    QFile agent(npmPrefix.filePath("bin/claude"));
    ASSERT_TRUE(agent.open(QIODevice::WriteOnly));
    agent.write("#!/bin/sh\n");
    agent.close();
    agent.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // npm takes its global prefix from this variable, so `npm config get prefix` prints the
    // temporary folder, both when called by hand and inside the login shell.
    env.set("NPM_CONFIG_PREFIX", npmPrefix.path().toUtf8());

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + (c.existingProfile ? std::string(" with ") + c.existingProfile : ""));
        QTemporaryDir home;
        env.set("HOME", home.path().toUtf8());
        env.set("SHELL", QByteArray(c.shell));
        if (c.existingProfile) {
            QFile profile(home.filePath(c.existingProfile));
            // Opening for writing creates the file; it is closed when the block ends.
            ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
        }
        // fish keeps its own settings there from its first start on.
        ASSERT_TRUE(QDir().mkpath(home.filePath(".config/fish")));

        // Without arguments the platform, the shell and the home are found out from the running
        // system, so HOME, SHELL and the existing profile have to be in place by now.
        const PathSetup setup = npmPathSetup();
        QProcess typed;
        // Run by the shell under test, because its own rules for quotes and for `~` decide what
        // reaches the profile.
        typed.start(c.shell, {"-c", setup.appendCommand});
        ASSERT_TRUE(typed.waitForFinished(30000));
        ASSERT_EQ(typed.exitCode(), 0) << typed.readAllStandardError().toStdString();
        // mid(2) drops the "~/": "~/.profile" becomes ".profile" below the temporary home.
        ASSERT_TRUE(QFileInfo::exists(home.filePath(setup.profileFile.mid(2)))) << setup.profileFile.toStdString();

        // A new session reads the profile just written, and npm itself runs during this login,
        // called by the appended line.
        const std::optional<QProcessEnvironment> login = test::runTask(loginEnvironment({}, 60s));
        ASSERT_TRUE(login);
        EXPECT_EQ(findOnPath("claude", *login), npmPrefix.filePath("bin/claude")) << login->value("PATH").toStdString();
    }
}
#endif

TEST(PlatformTexts, ThePathLineReadsAsPeopleWriteIt)
{
    struct Case {
        const char* shell;
        const char* dir;
        const char* home;
        QString line;
    };
    // The home is shortened only at a folder boundary: with home "/home/anna",
    // "/home/anna/.local/bin" becomes "$HOME/.local/bin" but "/home/anna2/bin" stays whole. A
    // slash at the end of the home changes nothing, and a home of "/" shortens nothing. tcsh gets
    // ${HOME}, because in "$HOME:$PATH" it would take the colon for the start of a modifier.
    const Case cases[] = {
        {"/bin/sh", "/home/anna/.local/bin", "/home/anna", R"(export PATH="$HOME/.local/bin:$PATH")"},
        {"/usr/bin/zsh", "/home/anna/.local/bin", "/home/anna/", R"(export PATH="$HOME/.local/bin:$PATH")"},
        {"/bin/bash", "/opt/homebrew/bin", "/home/anna", R"(export PATH="/opt/homebrew/bin:$PATH")"},
        {"/bin/bash", "/home/anna2/bin", "/home/anna", R"(export PATH="/home/anna2/bin:$PATH")"},
        {"/bin/bash", "/usr/local/bin", "/", R"(export PATH="/usr/local/bin:$PATH")"},
        {"/usr/bin/fish", "/home/anna/.local/bin", "/home/anna", R"(fish_add_path "$HOME/.local/bin")"},
        {"/usr/bin/tcsh", "/home/anna/.local/bin", "/home/anna", R"(setenv PATH "${HOME}/.local/bin:$PATH")"},
        {"/usr/bin/tcsh", "/home/anna", "/home/anna", R"(setenv PATH "${HOME}:$PATH")"},
        // Only what double quotes would not keep leaves them.
        {"/bin/sh", "/home/anna/it's $x/bin", "/home/anna", R"(export PATH="$HOME"'/it'\''s $x/bin':"$PATH")"},
        {"/usr/bin/fish", "/opt/it's \\/bin", "/home/anna", R"(fish_add_path '/opt/it\'s \\/bin')"},
        {"/usr/bin/tcsh", "/home/anna/hi!/bin", "/home/anna", R"(setenv PATH "${HOME}"'/hi'\!'/bin':"$PATH")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + " " + c.dir);
        EXPECT_EQ(pathPrependLine(c.shell, c.dir, c.home), c.line);
    }
}

#ifndef Q_OS_MACOS
// Written into the login profile the user's shell reads, the line puts exactly that folder first on
// the login PATH, whatever the names of the home and the folder hold; nothing of them is run.
TEST(PlatformTexts, ThePathLineKeepsAnyFolderLiteralInEveryShell)
{
    // Holds quotes, both forms of command substitution, a backslash, history expansion, a
    // variable, a command separator and a comment sign. It has no slash, so it is one folder name,
    // and no colon, which would split the PATH entry.
    const QString hostile =
        QStringLiteral("Anna Müller it's \"q\" $(touch PWNED) `touch PWNED` \\ !! $HOME ; touch PWNED #");
    test::ScopedEnv env;
    for (const char* name : {"XDG_CONFIG_HOME", "ZDOTDIR"})
        env.unset(name);
    for (const char* shell : {"/bin/dash", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh"}) {
        if (!QFileInfo(QString::fromUtf8(shell)).isExecutable()) {
            ADD_FAILURE() << shell << " is missing: scripts/install-deps installs it";
            continue;
        }
        QTemporaryDir root;
        const QString home = root.filePath(hostile);
        // One folder plainly below the home, one with the difficult name again after the home, and
        // one outside it, where $HOME cannot stand for any part.
        const QStringList dirs{home + "/.local/bin", home + "/" + hostile + "/bin",
                               root.filePath("npm " + hostile + "/bin")};
        for (const QString& dir : dirs) {
            SCOPED_TRACE(std::string(shell) + " " + dir.toStdString());
            // Clears the profile and stub of the previous round. This must come before dir is
            // created, since the first two folders lie inside the home.
            QDir(home).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(home + "/.config/fish"));
            ASSERT_TRUE(QDir().mkpath(dir));
            QFile agent(dir + "/claude");
            ASSERT_TRUE(agent.open(QIODevice::WriteOnly));
            agent.write("#!/bin/sh\n");
            agent.close();
            agent.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            env.set("HOME", home.toUtf8());
            env.set("SHELL", QByteArray(shell));

            const QString line = pathPrependLine(shell, dir, home);
            // mid(1) drops only the "~" and keeps the slash, so "~/.profile" becomes home +
            // "/.profile".
            const QString profile = home + loginProfileFile(shell, bashLoginProfilesIn(home)).mid(1);
            QFile out(profile);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(line.toUtf8() + '\n');
            // Closing writes out the buffered line before the shells below read the file.
            out.close();

            QProcess check;
            // With -n the shell parses the profile without running it, so a syntax error shows up
            // here with the shell's own message.
            check.start(shell, {"-n", profile});
            ASSERT_TRUE(check.waitForFinished(30000));
            EXPECT_EQ(check.exitCode(), 0) << line.toStdString() << ": " << check.readAllStandardError().toStdString();

            const std::optional<QProcessEnvironment> login = test::runTask(loginEnvironment({}, 60s));
            ASSERT_TRUE(login);
            // Compared as a whole string: a lost backslash or an expanded "$HOME" inside the name
            // would already differ.
            EXPECT_EQ(login->value("PATH").split(':').first(), dir) << line.toStdString();
            EXPECT_EQ(findOnPath("claude", *login), dir + "/claude");
            // `touch PWNED` names no folder, so the file would appear wherever the shell was
            // working at that moment; hence several places are searched.
            for (const QString& folder : {root.path(), home, dir, QDir::currentPath()})
                EXPECT_FALSE(QFile::exists(folder + "/PWNED")) << folder.toStdString();
        }
    }
}
#endif

// The texts are compared in full, so a change of wording has to be made here as well. On macOS the
// closing quotation mark is the straight one, elsewhere the curved one.
TEST(PlatformTexts, MacOsKeepsItsTextsAndLinuxNamesItsOwn)
{
    EXPECT_EQ(quoted("Billing", HostPlatform::macOS), "„Billing\"");
    EXPECT_EQ(quoted("Billing", HostPlatform::other), "„Billing“");
    EXPECT_EQ(exampleWorkingDir(HostPlatform::macOS), "/Users/du/projekt");
    EXPECT_EQ(exampleWorkingDir(HostPlatform::other), "/home/du/projekt");
    EXPECT_EQ(autostartExplanation(HostPlatform::macOS),
              "Registriert die Brücke als macOS-Anmeldeobjekt und verbindet beim Start automatisch. Ideal für einen "
              "Server-Mac (zusätzlich automatische Anmeldung in den Systemeinstellungen aktivieren).");
    EXPECT_EQ(autostartExplanation(HostPlatform::other),
              "Registriert die Brücke für den Autostart beim Anmelden (XDG-Autostart-Eintrag) und verbindet beim "
              "Start automatisch. Ideal für einen Server-Rechner (zusätzlich automatische Anmeldung in den "
              "Einstellungen des Desktops aktivieren).");
}

} // namespace
