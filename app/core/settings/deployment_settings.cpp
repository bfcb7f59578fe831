/*
 * Collects the homeserver address and the gateway key from a list of JSON files and then from
 * environment variables, where a later non-empty value replaces an earlier one. Reading does not
 * throw for bad files but notes each problem. The two require methods then report these problems
 * first, check the value and return it. Every value keeps its source beside it, so that an error
 * can say where a bad one came from.
 */
#include "core/settings/deployment_settings.h"

#include "common/errors.h"

#include "base/bounded_json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <utility>

namespace zelvo {

// The order is the precedence, lowest first, because read() lets later files win: the file in the
// user's configuration folder overrides the one beside the program.
QStringList DeploymentSettings::defaultFiles()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    QStringList files;
#ifdef Q_OS_MACOS
    files << QDir::cleanPath(programDir + QStringLiteral("/../Resources/") + fileName);
#endif
    files << programDir + QLatin1Char('/') + fileName;
    files << QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/zelvo-ai-rivuvu/") + fileName;
    return files;
}

// The two values are merged separately: with both in a file and only the gateway key in the
// environment, the address still comes from the file.
DeploymentSettings DeploymentSettings::read(const QStringList& files,
                                            const QProcessEnvironment& environment)
{
    DeploymentSettings settings;
    settings.files_ = files;
    for (const QString& path : files)
        settings.readFile_(path);
    // An unset variable reads as an empty string, which take_() ignores, so neither an unset nor
    // an empty variable erases a value from a file.
    take_(environment.value(homeserverUrlVariable),
          QStringLiteral("der Umgebungsvariablen ") + homeserverUrlVariable,
          settings.homeserverUrl_);
    take_(environment.value(gatewayKeyVariable),
          QStringLiteral("der Umgebungsvariablen ") + gatewayKeyVariable, settings.gatewayKey_);
    return settings;
}

DeploymentSettings DeploymentSettings::load()
{
    return read(defaultFiles(), QProcessEnvironment::systemEnvironment());
}

QString DeploymentSettings::requireHomeserverUrl() const
{
    // A problem in any of the files stops this even when the address itself was found, be it in
    // another file or in the environment.
    throwOnProblems_();
    const QString& value = homeserverUrl_.value;
    if (value.isEmpty())
        throw GeneralError(
            QStringLiteral("Die Adresse des ZELVO-Homeservers ist nicht konfiguriert. ")
            + whereToConfigure_("homeserverUrl", homeserverUrlVariable));
    // The scheme and host are checked as well because a URL can be valid without them: a bare host
    // name parses as a relative path with an empty scheme.
    const QUrl url(value, QUrl::StrictMode);
    const bool web
        = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    if (!url.isValid() || !web || url.host().isEmpty())
        throw GeneralError(
            QStringLiteral("Die Adresse des ZELVO-Homeservers „%1“ (aus %2) ist ungültig: erwartet "
                           "wird eine http- oder https-Adresse mit Rechnernamen. ")
                .arg(value, homeserverUrl_.source)
            + whereToConfigure_("homeserverUrl", homeserverUrlVariable));
    // Returned as configured, trailing slashes included.
    return value;
}

QString DeploymentSettings::requireGatewayKey() const
{
    throwOnProblems_();
    if (gatewayKey_.value.isEmpty())
        throw GeneralError(QStringLiteral("Der Gateway-Schlüssel des ZELVO-Homeservers ist nicht "
                                          "konfiguriert. ")
                           + whereToConfigure_("gatewayKey", gatewayKeyVariable));
    // The pattern is anchored at both ends; without that, a key of 26 allowed characters would
    // pass on its first 25.
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9-]{25}")));
    // The message names the source but not the value, unlike the one for the address: the key is a
    // secret.
    if (!shape.match(gatewayKey_.value).hasMatch())
        throw GeneralError(
            QStringLiteral("Der Gateway-Schlüssel (aus %1) ist ungültig: er muss aus "
                           "genau 25 Zeichen aus A–Z, a–z, 0–9 und Bindestrich "
                           "bestehen. ")
                .arg(gatewayKey_.source)
            + whereToConfigure_("gatewayKey", gatewayKeyVariable));
    return gatewayKey_.value;
}

void DeploymentSettings::readFile_(const QString& path)
{
    QFile file(path);
    // A missing file is normal, as the list names places to look in; only a file that exists but
    // cannot be used is a problem.
    if (!file.exists())
        return;
    const QString shownPath = QStringLiteral("„%1“").arg(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problems_ << QStringLiteral("Die Datei %1 ist nicht lesbar.").arg(shownPath);
        return;
    }
    // The parser's own message may quote the file's text, the key included: never pass it on.
    const auto json = base::parseJson(file.readAll().toStdString());
    if (!json.is_object()) {
        problems_
            << QStringLiteral("Die Datei %1 enthält kein gültiges JSON-Objekt.").arg(shownPath);
        return;
    }
    const std::pair<const char*, Value*> members[]
        = {{"homeserverUrl", &homeserverUrl_}, {"gatewayKey", &gatewayKey_}};
    // Each member is handled for itself: one of a wrong type is noted and leaves its earlier value
    // in place, and the other is still read. Null counts as missing.
    for (const auto& [name, target] : members) {
        const auto member = json.find(name);
        if (member == json.end() || member->is_null())
            continue;
        if (member->is_string())
            take_(QString::fromStdString(member->get<std::string>()), shownPath, *target);
        else
            problems_ << QStringLiteral("In der Datei %1 ist „%2“ kein Text.")
                             .arg(shownPath, QLatin1String(name));
    }
}

// Value and source are replaced together, so the source named in an error belongs to the value in
// use.
void DeploymentSettings::take_(const QString& value, const QString& source, Value& target)
{
    if (!value.isEmpty())
        target = Value{value, source};
}

// Reports all noted problems in one exception, so the user can mend them in one go.
void DeploymentSettings::throwOnProblems_() const
{
    if (!problems_.isEmpty())
        throw GeneralError(QStringLiteral("Die Deployment-Einstellungen sind fehlerhaft: ")
                           + problems_.join(QLatin1Char(' ')));
}

QString DeploymentSettings::whereToConfigure_(const char* member, const QString& variable) const
{
    // All four texts go into a single arg() call, which fills the places in one pass; with chained
    // calls, a "%4" inside a file path would itself be replaced.
    return QStringLiteral("Einzutragen als „%1“ in %2 (gesucht in: %3) oder über die "
                          "Umgebungsvariable %4.")
        .arg(QLatin1String(member), fileName, files_.join(QStringLiteral(", ")), variable);
}

} // namespace zelvo
