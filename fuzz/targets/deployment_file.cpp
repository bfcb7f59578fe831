// A zelvo-deployment.json file, through DeploymentSettings::read and the two require… calls that
// sign-in and the bridge start make.
//
// Rules checked beyond "no crash": a problem is always a GeneralError; a value handed out is one the
// checks accept (an http(s) URL with a host, a key of 25 letters, digits and hyphens); the gateway
// key never appears in a message.

#include "fuzz_support.h"

#include "common/errors.h"
#include "core/settings/deployment_settings.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvo::fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const QString path = zelvo::fuzz::scratchDir() + QStringLiteral("/zelvo-deployment.json");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            zelvo::fuzz::broken("cannot write the deployment file");
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const zelvo::DeploymentSettings settings = zelvo::DeploymentSettings::read({path}, QProcessEnvironment());
    const QString key = settings.gatewayKey();
    const auto requireHidden = [&](const zelvo::GeneralError& error) {
        // A key too short to be told apart from the message's own words, or one that the shown URL or
        // path happens to contain, is not checked.
        if (key.size() >= 8 && error.message().contains(key) && !path.contains(key)
            && !settings.homeserverUrl().contains(key))
            zelvo::fuzz::broken("a message shows the gateway key", error.message().toStdString());
    };
    try {
        const QUrl url(settings.requireHomeserverUrl(), QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() || (url.scheme() != "http" && url.scheme() != "https"))
            zelvo::fuzz::broken("an unusable homeserver URL was accepted", url.toString().toStdString());
    } catch (const zelvo::GeneralError& error) {
        requireHidden(error);
    }
    try {
        static const QRegularExpression shape(QStringLiteral("\\A[A-Za-z0-9-]{25}\\z"));
        if (!shape.match(settings.requireGatewayKey()).hasMatch())
            zelvo::fuzz::broken("a malformed gateway key was accepted");
    } catch (const zelvo::GeneralError& error) {
        requireHidden(error);
    }
    return 0;
}
