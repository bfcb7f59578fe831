/*
 * Checks which login shell is chosen, first as a pure decision over platform, SHELL and the
 * account's entry, then against the real environment and account.
 */
#include "core/platform/login_shell.h"
#include "qt_printers.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using namespace zelvo;
using detail::chooseLoginShell;

TEST(LoginShell, Decision)
{
    struct Case {
        HostPlatform platform;
        const char* envShell;
        const char* passwdShell;
        const char* expected;
    };
    // On macOS the account's shell is passed over: with SHELL empty, "/usr/bin/fish" there still
    // gives "/bin/zsh". Elsewhere it comes second, before "/bin/sh".
    const Case cases[] = {
        {HostPlatform::macOS, "/bin/bash", "/usr/bin/fish", "/bin/bash"},
        {HostPlatform::macOS, "", "/usr/bin/fish", "/bin/zsh"},
        {HostPlatform::macOS, "", "", "/bin/zsh"},
        {HostPlatform::other, "/usr/bin/fish", "/bin/bash", "/usr/bin/fish"},
        {HostPlatform::other, "", "/bin/bash", "/bin/bash"},
        {HostPlatform::other, "", "", "/bin/sh"},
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
    // Copied at once, because getpwuid returns static storage that a later call may overwrite.
    const QString account = QString::fromLocal8Bit(entry->pw_shell);
    EXPECT_EQ(loginShell(), account.isEmpty() ? QStringLiteral("/bin/sh") : account);
}
#endif
