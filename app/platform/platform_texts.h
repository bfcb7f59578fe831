#pragma once

#include "platform/host_platform.h"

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

// The file from which a login shell takes its PATH, and one line to type in that shell that adds
// npm's global bin folder there.
struct PathSetup {
    QString profileFile;
    QString appendCommand;
};

// `shell` is the login shell's program. `homeFiles` names the files of the home directory that
// decide between bash's profiles (".bash_profile", ".bash_login"): bash reads only the first of them
// that exists, else ".profile".
PathSetup npmPathSetup(HostPlatform platform, const QString& shell, const QStringList& homeFiles);
// The same for this platform, the user's login shell and home directory.
PathSetup npmPathSetup();

} // namespace zelvo
