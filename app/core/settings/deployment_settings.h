#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace zelvo {

// The installation's fixed link to the ZELVO homeserver: its base URL and the gateway key that
// every homeserver request carries. Supplied with the installation, never compiled in and never
// kept in the keychain.
class DeploymentSettings {
public:
    static inline const QString fileName = QStringLiteral("zelvo-deployment.json");
    static inline const QString homeserverUrlVariable = QStringLiteral("ZELVO_HOMESERVER_URL");
    static inline const QString gatewayKeyVariable = QStringLiteral("ZELVO_GATEWAY_KEY");

    // Where the file may stand, least specific first: inside the macOS bundle, beside the
    // executable, in the user's configuration directory.
    static QStringList defaultFiles();
    // Reads the existing `files` in order, a later file's values overriding an earlier one's, then
    // the environment variables over all files; an empty value counts as not given. Never fails:
    // what is missing, malformed or invalid is reported by the require… calls.
    static DeploymentSettings read(const QStringList& files,
                                   const QProcessEnvironment& environment);
    // read() of the default files and the process environment.
    static DeploymentSettings load();

    // The values as configured, unchecked; empty when no source gives one.
    const QString& homeserverUrl() const { return homeserverUrl_.value; }
    const QString& gatewayKey() const { return gatewayKey_.value; }

    // The checked value, or GeneralError with a German message saying what is wrong and where to
    // configure it. The gateway key never appears in a message.
    QString requireHomeserverUrl() const;
    QString requireGatewayKey() const;

private:
    struct Value {
        QString value;
        QString source; // the file or variable it came from, as shown in messages
    };

    void readFile_(const QString& path);
    static void take_(const QString& value, const QString& source, Value& target);
    void throwOnProblems_() const;
    QString whereToConfigure_(const char* member, const QString& variable) const;

    QStringList files_;
    QStringList problems_;
    Value homeserverUrl_;
    Value gatewayKey_;
};

} // namespace zelvo
