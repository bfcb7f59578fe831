#pragma once

#include "core/platform/host_platform.h"

#include <QString>
#include <QStringList>

namespace zelvo {

// The texts that name things of the platform: on macOS they stay as they always were, elsewhere
// they name the Linux counterparts in the same words.

// A quotation in German quotes, „text“; macOS closes it with a plain double quote.
QString quoted(const QString& text, HostPlatform platform = thisPlatform);

// A folder in a home directory, as the example of a working directory.
QString exampleWorkingDir(HostPlatform platform = thisPlatform);

// What the autostart switch registers where.
QString autostartExplanation(HostPlatform platform = thisPlatform);

// The file from which a login session of `shell` (the login shell's program) takes its PATH, as
// "~/…": zsh ~/.zprofile, fish its config.fish, the C shells ~/.login, bash the first of
// ".bash_profile" and ".bash_login" named in `homeFiles` (bash reads only that one), else ~/.profile,
// which sh, dash and ksh read too.
QString loginProfileFile(const QString& shell, const QStringList& homeFiles);
// Those of bash's own login profiles that exist in `home`, for loginProfileFile.
QStringList bashLoginProfilesIn(const QString& home);

// One line in the syntax of `shell` that puts `dir` first on PATH, for its login profile. A `dir`
// inside `home` is written from "$HOME" on, as people write it. Whatever the folder's name holds —
// blanks, quotes, "$", backquotes — stays one literal folder: nothing of it is expanded or run.
// `dir` must hold no ':' (no PATH can name such a folder) and no control character.
QString pathPrependLine(const QString& shell, const QString& dir, const QString& home);

// The file from which a login shell takes its PATH, and one line to type in that shell that adds
// npm's global bin folder there.
struct PathSetup {
    QString profileFile;
    QString appendCommand;
};

// `shell` and `homeFiles` as for loginProfileFile; macOS always names ~/.zprofile, as it did before
// other shells were looked at.
PathSetup npmPathSetup(HostPlatform platform, const QString& shell, const QStringList& homeFiles);
// The same for this platform, the user's login shell and home directory.
PathSetup npmPathSetup();

} // namespace zelvo
