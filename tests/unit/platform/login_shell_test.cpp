#include "platform/login_shell.h"
#include "qt_printers.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using namespace zelvo;
using detail::chooseLoginShell;
using detail::ShellPlatform;

TEST(LoginShell, Decision)
{
    struct Case {
        ShellPlatform platform;
        const char* envShell;
        const char* passwdShell;
        const char* expected;
    };
    const Case cases[] = {
        {ShellPlatform::macOS, "/bin/bash", "/usr/bin/fish", "/bin/bash"},
        {ShellPlatform::macOS, "", "/usr/bin/fish", "/bin/zsh"},
        {ShellPlatform::macOS, "", "", "/bin/zsh"},
        {ShellPlatform::other, "/usr/bin/fish", "/bin/bash", "/usr/bin/fish"},
        {ShellPlatform::other, "", "/bin/bash", "/bin/bash"},
        {ShellPlatform::other, "", "", "/bin/sh"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseLoginShell(c.platform, c.envShell, c.passwdShell), c.expected)
            << int(c.platform) << " '" << c.envShell << "' '" << c.passwdShell << "'";
}

#ifndef Q_OS_MACOS
TEST(LoginShell, ReadsShellThenTheAccount)
{
    test::ScopedEnv env;
    env.set("SHELL", QByteArray("/bin/dash"));
    EXPECT_EQ(loginShell(), "/bin/dash");

    env.unset("SHELL");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const QString account = QString::fromLocal8Bit(entry->pw_shell);
    EXPECT_EQ(loginShell(), account.isEmpty() ? QStringLiteral("/bin/sh") : account);
}
#endif
