/*
 * Checks how autostart is switched on and off, as a macOS login item set through osascript and as
 * a desktop entry in the XDG autostart folder. The login item tests put a stub osascript first in
 * PATH; it records the arguments of its calls in files and answers as the environment variables
 * tell it. The XDG tests point HOME at a temporary folder and look at the entry written there.
 * Other tests check the bundle path and the escaping of entry values without running a task.
 */
#include "common/errors.h"
#include "core/platform/autostart.h"
#include "core/platform/child_process.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scoped_env.h"
#include "stub_programs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelvo;
using test::runTask;

namespace {

// The item is addressed by its name, so it can be removed without knowing which path was
// registered.
const QString removeItem =
    QStringLiteral("tell application \"System Events\" to delete login item \"ZELVO AI Rivuvu\"");

// Expects the path already escaped for AppleScript. The tests spell the escapes out rather than
// compute them with the code they check.
QString makeItem(const QString& escapedPath)
{
    return "tell application \"System Events\" to make login item at end with properties {path:\"" + escapedPath
           + "\", hidden:false}";
}

class LoginItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(record_.isValid());
        // The stub's folder comes before the inherited PATH, so the stub is found ahead of a real
        // osascript.
        env_.set("PATH", test::stubOsascriptDir().toUtf8() + ':' + qgetenv("PATH"));
        env_.set("ZELVO_STUB_RECORD_DIR", record_.path());
        // Values inherited from outside would change the stub's answers in tests that do not set
        // their own.
        env_.unset("ZELVO_STUB_OSASCRIPT_EXIT");
        env_.unset("ZELVO_STUB_OSASCRIPT_STDERR");
    }

    // The AppleScript of every osascript call, in call order.
    QStringList scripts() const
    {
        QStringList scripts;
        // The records are numbered from 1 without gaps, so the first missing file ends the list.
        for (int n = 1; QFile::exists(record_.filePath(QStringLiteral("osascript.%1").arg(n))); ++n) {
            const QStringList args = test::readArguments(record_.filePath(QStringLiteral("osascript.%1").arg(n)));
            EXPECT_EQ(args.size(), 2);
            // value() gives an empty string for a missing index, so a call with too few arguments
            // fails the checks instead of crashing the test.
            EXPECT_EQ(args.value(0), "-e");
            scripts.append(args.value(1));
        }
        return scripts;
    }

    test::ScopedEnv env_;
    QTemporaryDir record_;
};

TEST_F(LoginItem, EnableRemovesTheOldItemThenRegistersTheBundle)
{
    // The second path holds a quote and a backslash. Inside an AppleScript string, a"b\c has to be
    // written a\"b\\c, or the quote would end the string early.
    const std::pair<QString, QString> cases[] = {
        {"/Applications/ZELVO AI Rivuvu.app", "/Applications/ZELVO AI Rivuvu.app"},
        {"/Users/a\"b\\c/ZELVO AI Rivuvu.app", "/Users/a\\\"b\\\\c/ZELVO AI Rivuvu.app"},
    };
    for (const auto& [bundle, escaped] : cases) {
        // Records of the case before would otherwise be read as calls of this one, since scripts()
        // starts at osascript.1.
        for (const QString& file : QDir(record_.path()).entryList(QDir::Files))
            QFile::remove(record_.filePath(file));
        runTask(LoginItemAutostart::enable(bundle));
        // The order counts: removing first keeps a repeated enable from leaving two items of the
        // same name.
        EXPECT_EQ(scripts(), (QStringList{removeItem, makeItem(escaped)})) << bundle.toStdString();
    }
}

TEST_F(LoginItem, OnlyTheRegistrationCanFail)
{
    struct Case {
        const char* exitStatuses;  // of the removal and the registration
        // The message that enable has to fail with, or nullopt where it has to succeed.
        std::optional<QString> failure;
    };
    // The removal fails when there is no old item, as on a first enable, so its status is ignored:
    // "1 0" succeeds, while "0 1" and "1 2" fail because of the second call.
    const Case cases[] = {
        {"1 0", std::nullopt},
        {"0 1", "Autostart aktivieren fehlgeschlagen: 12:40: execution error: Zugriff verweigert. (-1743)\n"},
        {"1 2", "Autostart aktivieren fehlgeschlagen: 12:40: execution error: Zugriff verweigert. (-1743)\n"},
    };
    env_.set("ZELVO_STUB_OSASCRIPT_STDERR", QByteArray("12:40: execution error: Zugriff verweigert. (-1743)\n"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitStatuses);
        for (const QString& file : QDir(record_.path()).entryList(QDir::Files))
            QFile::remove(record_.filePath(file));
        env_.set("ZELVO_STUB_OSASCRIPT_EXIT", QByteArray(c.exitStatuses));
        try {
            runTask(LoginItemAutostart::enable("/Applications/ZELVO AI Rivuvu.app"));
            // Reached only when nothing was thrown, so a case that expects a failure must not get
            // here.
            EXPECT_FALSE(c.failure);
        } catch (const GeneralError& error) {
            ASSERT_TRUE(c.failure);
            EXPECT_EQ(error.message(), *c.failure);
            EXPECT_EQ(errorText(error), "Exception: " + *c.failure);
        }
        // A failed removal does not stop the registration, so there are two calls in each case.
        EXPECT_EQ(scripts().size(), 2);
    }
}

TEST_F(LoginItem, DisableIgnoresEveryAnswer)
{
    // An item that was never registered makes the removal fail like this. Autostart is off either
    // way, so disable must return without throwing.
    env_.set("ZELVO_STUB_OSASCRIPT_EXIT", QByteArray("1"));
    env_.set("ZELVO_STUB_OSASCRIPT_STDERR", QByteArray("Login-Objekt nicht gefunden"));
    runTask(LoginItemAutostart::disable());
    EXPECT_EQ(scripts(), QStringList{removeItem});
}

TEST_F(LoginItem, MissingOsascriptReachesTheCaller)
{
    QTemporaryDir emptyBin;
    // The empty folder is the whole PATH, so osascript cannot be started at all. That differs from
    // a bad answer, and even disable, which ignores answers, has to report it.
    env_.set("PATH", emptyBin.path());
    EXPECT_THROW(runTask(LoginItemAutostart::disable()), ProcessStartError);
    EXPECT_THROW(runTask(LoginItemAutostart::enable("/Applications/ZELVO AI Rivuvu.app")), ProcessStartError);
}

TEST(AppBundle, ThreeLevelsAboveTheExecutable)
{
    // Taking away the file name, MacOS and Contents leaves the bundle. The second path shows that
    // levels are counted and no name is looked for, so a renamed bundle works too.
    EXPECT_EQ(detail::bundlePathOf("/Applications/ZELVO AI Rivuvu.app/Contents/MacOS/ZELVO_AI_Bridge"),
              "/Applications/ZELVO AI Rivuvu.app");
    EXPECT_EQ(detail::bundlePathOf("/Users/du/Desktop/Umbenannt.app/Contents/MacOS/ZELVO_AI_Bridge"),
              "/Users/du/Desktop/Umbenannt.app");
}

class XdgEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        env_.set("HOME", home_.path());
        // A value inherited from outside would take precedence over HOME and lead the tests into
        // the user's real configuration.
        env_.unset("XDG_CONFIG_HOME");
    }

    QString autostartDir() const { return home_.path() + "/.config/autostart"; }

    test::ScopedEnv env_;
    QTemporaryDir home_;
};

TEST_F(XdgEntry, EnableTwiceLeavesOneEntry)
{
    runTask(XdgAutostart::enable("/opt/ZELVO AI/bin/ZELVO_AI_Bridge"));
    runTask(XdgAutostart::enable("/opt/ZELVO AI/bin/ZELVO_AI_Bridge"));
    // Hidden files are listed as well, so a leftover whose name starts with a dot would also show
    // up.
    EXPECT_EQ(QDir(autostartDir()).entryList(QDir::Files | QDir::Hidden), QStringList{"zelvo-ai-rivuvu.desktop"});
    EXPECT_EQ(test::readRecord(autostartDir() + "/zelvo-ai-rivuvu.desktop"),
              "[Desktop Entry]\nType=Application\nName=ZELVO AI Rivuvu\nExec=\"/opt/ZELVO AI/bin/ZELVO_AI_Bridge\"\n"
              "TryExec=/opt/ZELVO AI/bin/ZELVO_AI_Bridge\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST_F(XdgEntry, DisableRemovesTheEntryAndAcceptsAMissingOne)
{
    // This first call finds not even the autostart folder; the last one finds the folder without
    // the entry. Neither may fail.
    runTask(XdgAutostart::disable());
    runTask(XdgAutostart::enable("/usr/bin/zelvo"));
    ASSERT_TRUE(QFile::exists(autostartDir() + "/zelvo-ai-rivuvu.desktop"));
    runTask(XdgAutostart::disable());
    EXPECT_FALSE(QFile::exists(autostartDir() + "/zelvo-ai-rivuvu.desktop"));
    runTask(XdgAutostart::disable());
}

TEST_F(XdgEntry, ConfigHomeFromTheEnvironment)
{
    // An empty or relative value counts as unset and leads to .config under HOME; only the
    // absolute path in the last case moves the entry.
    const std::pair<std::optional<QString>, QString> cases[] = {
        {std::nullopt, home_.path() + "/.config/autostart/zelvo-ai-rivuvu.desktop"},
        {"", home_.path() + "/.config/autostart/zelvo-ai-rivuvu.desktop"},
        {"relativ/config", home_.path() + "/.config/autostart/zelvo-ai-rivuvu.desktop"},
        {home_.path() + "/xdg", home_.path() + "/xdg/autostart/zelvo-ai-rivuvu.desktop"},
    };
    for (const auto& [configHome, entry] : cases) {
        // Lives for one pass of the loop, so the value of one case does not carry over into the
        // next.
        test::ScopedEnv caseEnv;
        if (configHome)
            caseEnv.set("XDG_CONFIG_HOME", *configHome);
        EXPECT_EQ(XdgAutostart::entryPath(), entry);
        runTask(XdgAutostart::enable("/usr/bin/zelvo"));
        EXPECT_TRUE(QFile::exists(entry)) << entry.toStdString();
        // The first three cases share one path, so an entry left behind would let the next check
        // pass without a write.
        runTask(XdgAutostart::disable());
    }
}

TEST_F(XdgEntry, WriteFailures)
{
    // A file where the configuration folder should be.
    const QString blocked = home_.path() + "/blockiert";
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    env_.set("XDG_CONFIG_HOME", blocked);
    try {
        runTask(XdgAutostart::enable("/usr/bin/zelvo"));
        ADD_FAILURE() << "no failure";
    } catch (const GeneralError& error) {
        EXPECT_EQ(errorText(error),
                  "Exception: Autostart aktivieren fehlgeschlagen: Ordner „" + blocked + "/autostart“ konnte nicht "
                  "angelegt werden");
    }

    // A folder where the entry should be.
    env_.unset("XDG_CONFIG_HOME");
    // Now the autostart folder can be used, but a folder bears the entry's own name, so the
    // failure comes from writing the file and no longer from creating the folder.
    ASSERT_TRUE(QDir().mkpath(autostartDir() + "/zelvo-ai-rivuvu.desktop"));
    try {
        runTask(XdgAutostart::enable("/usr/bin/zelvo"));
        ADD_FAILURE() << "no failure";
    } catch (const GeneralError& error) {
        // Only the beginning is compared; the reason given in the brackets is left open.
        EXPECT_TRUE(error.message().startsWith("Autostart aktivieren fehlgeschlagen: Datei „" + autostartDir()
                                               + "/zelvo-ai-rivuvu.desktop“ konnte nicht geschrieben werden ("))
            << error.message().toStdString();
    }
}

TEST(DesktopExec, QuotedWhereNeededThenStringEscaped)
{
    // Two layers apply. Quoting puts a backslash before a quote, backtick, dollar or backslash,
    // then the string escape doubles each backslash: a$b becomes a\$b and then a\\$b, and a single
    // backslash ends up as four. A percent sign is doubled because field codes begin with it, and
    // needs no quotes.
    const std::pair<QString, QString> cases[] = {
        {"/usr/bin/zelvo", "/usr/bin/zelvo"},
        {"/opt/ZELVO AI/zelvo", "\"/opt/ZELVO AI/zelvo\""},
        {"/opt/a$b/zelvo", "\"/opt/a\\\\$b/zelvo\""},
        {"/opt/a\"b`c/zelvo", "\"/opt/a\\\\\"b\\\\`c/zelvo\""},
        {"/opt/back\\slash/zelvo", "\"/opt/back\\\\\\\\slash/zelvo\""},
        {"/opt/it's/zelvo", "\"/opt/it's/zelvo\""},
        {"/opt/100%/zelvo", "/opt/100%%/zelvo"},
        {"/opt/zeile\numbruch", "\"/opt/zeile\\numbruch\""},
    };
    for (const auto& [program, exec] : cases)
        EXPECT_EQ(detail::desktopExecValue(program), exec) << program.toStdString();
}

// TryExec takes the path as a plain string: no quoting, only the string escapes.
TEST(DesktopString, OnlyStringEscapes)
{
    // With one layer only, a backslash becomes two instead of four, and space, apostrophe, dollar
    // and percent sign stay as they are.
    const std::pair<QString, QString> cases[] = {
        {"/usr/lib/zelvo-ai-rivuvu/ZELVO_AI_Bridge", "/usr/lib/zelvo-ai-rivuvu/ZELVO_AI_Bridge"},
        {"/opt/ZELVO AI/it's $x 100%", "/opt/ZELVO AI/it's $x 100%"},
        {"/opt/back\\slash", "/opt/back\\\\slash"},
        {"/opt/zeile\numbruch\tund\r", "/opt/zeile\\numbruch\\tund\\r"},
    };
    for (const auto& [program, value] : cases)
        EXPECT_EQ(detail::desktopStringValue(program), value) << program.toStdString();
}

#ifndef Q_OS_MACOS
TEST_F(XdgEntry, AutostartRegistersTheRunningExecutable)
{
    runTask(Autostart::enable());
    const QString entry = test::readRecord(autostartDir() + "/zelvo-ai-rivuvu.desktop");
    const QString program = QCoreApplication::applicationFilePath();
    // The leading line break matters: a bare "Exec=" would also be found inside "TryExec=". The
    // two lines are matched together, so their order is checked too.
    EXPECT_TRUE(entry.contains("\nExec=" + detail::desktopExecValue(program) + "\nTryExec="
                               + detail::desktopStringValue(program) + "\n"))
        << entry.toStdString();
    runTask(Autostart::disable());
    EXPECT_FALSE(QFile::exists(autostartDir() + "/zelvo-ai-rivuvu.desktop"));
}
#endif

} // namespace
