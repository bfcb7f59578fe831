/*
 * Checks how the homeserver URL and the gateway key are gathered from JSON files and environment
 * variables. Files are read in the given order, a later one overrides an earlier one member by
 * member, and the environment overrides them all; empty values count as not given. Reading itself
 * does not throw on missing, damaged or invalid input: the error comes from the require calls,
 * once a value is asked for. Its message names the source and the problem but must not reveal a
 * key.
 */
#include "common/errors.h"
#include "core/settings/deployment_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

// Exactly 25 characters, four groups of five with four hyphens and one letter. The tests cut it or
// add to it to get keys of a wrong length.
const QString validKey = QStringLiteral("Abcde-12345-fghij-67890-Z");
// Just as valid but different, so that a test can tell which source a key came from.
const QString otherKey = QStringLiteral("ZZZZZ-00000-yyyyy-11111-x");

class DeploymentSettingsRead : public testing::Test {
protected:
    // Writes `text` to a file of its own and returns its path.
    QString file(const QString& name, const QByteArray& text)
    {
        const QString path = dir.filePath(name);
        QFile out(path);
        // EXPECT rather than ASSERT, since a fatal check returns without a value and this function
        // has to return a path.
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        // The file is closed when out goes out of scope, so the text is on disk before a test
        // reads it. Opening for writing empties an existing file, so a name can be used again
        // within a loop.
        out.write(text);
        return path;
    }

    DeploymentSettings read(const QStringList& files) const
    {
        // Passes the fixture's own environment, so variables set in the process that runs the
        // tests have no influence.
        return DeploymentSettings::read(files, environment);
    }

    // The GeneralError message of `call`, or a failure when it succeeds.
    template <typename Call> QString errorOf(Call call)
    {
        try {
            call();
        } catch (const GeneralError& error) {
            return error.message();
        }
        // Reached only when call threw nothing. This records a failure without leaving the
        // function, so the caller goes on with an empty message.
        ADD_FAILURE() << "no error";
        return {};
    }

    // Created for each test and deleted with its contents when the fixture goes away.
    QTemporaryDir dir;
    QProcessEnvironment environment;
};

QByteArray deploymentJson(const QString& url, const QString& key)
{
    // The values go in without JSON escaping, so they must not contain quotes or backslashes. Both
    // are filled in by one arg call, which does not look for place markers in text already
    // inserted. The member "other" is unknown and has to be ignored.
    return QStringLiteral(R"({"homeserverUrl":"%1","gatewayKey":"%2","other":1})")
        .arg(url, key)
        .toUtf8();
}

TEST_F(DeploymentSettingsRead, FileGivesBothValues)
{
    const QString path = file(QStringLiteral("a.json"),
                              deploymentJson(QStringLiteral("https://matrix.zelvo.de"), validKey));

    // The first path does not exist. It has to be passed over without an error, and the second
    // file then gives both values.
    const DeploymentSettings settings = read({dir.filePath(QStringLiteral("missing.json")), path});

    EXPECT_EQ(settings.requireHomeserverUrl(), QStringLiteral("https://matrix.zelvo.de"));
    EXPECT_EQ(settings.requireGatewayKey(), validKey);
}

TEST_F(DeploymentSettingsRead, LaterFilesOverrideEarlierOnesMemberByMember)
{
    const QString bundled
        = file(QStringLiteral("bundled.json"),
               deploymentJson(QStringLiteral("https://bundled.zelvo.de"), validKey));
    // Overrides only the URL: the empty key must not wipe out the one from the bundled file.
    const QString user = file(QStringLiteral("user.json"),
                              R"({"homeserverUrl":"https://user.zelvo.de","gatewayKey":""})");

    const DeploymentSettings settings = read({bundled, user});

    EXPECT_EQ(settings.requireHomeserverUrl(), QStringLiteral("https://user.zelvo.de"));
    EXPECT_EQ(settings.requireGatewayKey(), validKey) << "an empty value counts as not given";
}

TEST_F(DeploymentSettingsRead, EnvironmentOverridesEveryFile)
{
    const QString path = file(QStringLiteral("a.json"),
                              deploymentJson(QStringLiteral("https://file.zelvo.de"), validKey));
    environment.insert(QStringLiteral("ZELVO_HOMESERVER_URL"),
                       QStringLiteral("http://127.0.0.1:8008"));
    environment.insert(QStringLiteral("ZELVO_GATEWAY_KEY"), otherKey);

    const DeploymentSettings settings = read({path});

    EXPECT_EQ(settings.requireHomeserverUrl(), QStringLiteral("http://127.0.0.1:8008"));
    EXPECT_EQ(settings.requireGatewayKey(), otherKey);
}

TEST_F(DeploymentSettingsRead, EmptyEnvironmentVariableLeavesTheFileValue)
{
    const QString path = file(QStringLiteral("a.json"),
                              deploymentJson(QStringLiteral("https://file.zelvo.de"), validKey));
    // Set but empty, which is not the same as unset; it must not hide the key from the file.
    environment.insert(QStringLiteral("ZELVO_GATEWAY_KEY"), QString());

    EXPECT_EQ(read({path}).requireGatewayKey(), validKey);
}

TEST_F(DeploymentSettingsRead, MissingValuesNameWhereToConfigureThem)
{
    // Neither path is ever created, so there is no source for either value. The read still
    // succeeds, and each require call reports its own missing value.
    const QStringList files
        = {dir.filePath(QStringLiteral("one.json")), dir.filePath(QStringLiteral("two.json"))};
    const DeploymentSettings settings = read(files);

    const QString urlError = errorOf([&] { settings.requireHomeserverUrl(); });
    const QString keyError = errorOf([&] { settings.requireGatewayKey(); });

    EXPECT_TRUE(urlError.startsWith(QStringLiteral("Die Adresse des ZELVO-Homeservers ist nicht "
                                                   "konfiguriert.")))
        << urlError.toStdString();
    EXPECT_TRUE(urlError.contains(QStringLiteral("ZELVO_HOMESERVER_URL")));
    EXPECT_TRUE(
        keyError.startsWith(QStringLiteral("Der Gateway-Schlüssel des ZELVO-Homeservers ist "
                                           "nicht konfiguriert.")))
        << keyError.toStdString();
    EXPECT_TRUE(keyError.contains(QStringLiteral("ZELVO_GATEWAY_KEY")));
    for (const QString& message : {urlError, keyError}) {
        EXPECT_TRUE(message.contains(files[0]) && message.contains(files[1]))
            << message.toStdString();
        // The files in this test have other names, so the message cannot have taken this one from
        // the list of paths.
        EXPECT_TRUE(message.contains(QStringLiteral("zelvo-deployment.json")));
    }
}

TEST_F(DeploymentSettingsRead, GatewayKeyMustBe25LettersDigitsOrHyphens)
{
    // "24 characters" and "26 characters" lie just beside the limit. The key of 24 characters plus
    // a line break is 25 long, so counting alone would accept it. The key with a line break after
    // all 25 guards against a pattern ending in $, which can match before a final line break. The
    // umlaut shows that only ASCII letters count.
    const struct {
        const char* name;
        QString key;
        bool valid;
    } cases[] = {
        {"letters, digits, hyphens", validKey, true},
        {"only hyphens", QString(25, QLatin1Char('-')), true},
        {"24 characters", validKey.left(24), false},
        {"26 characters", validKey + QLatin1Char('A'), false},
        {"underscore", QStringLiteral("Abcde_12345-fghij-67890-Z"), false},
        {"blank", QStringLiteral("Abcde 12345-fghij-67890-Z"), false},
        {"umlaut", QStringLiteral("Äbcde-12345-fghij-67890-Z"), false},
        {"trailing line break", validKey.left(24) + QLatin1Char('\n'), false},
        {"line break after 25", validKey + QLatin1Char('\n'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment.insert(QStringLiteral("ZELVO_GATEWAY_KEY"), c.key);
        // With no files the variable is the only source, and the message has to name it.
        const DeploymentSettings settings = read({});
        if (c.valid) {
            EXPECT_EQ(settings.requireGatewayKey(), c.key);
            continue;
        }
        const QString message = errorOf([&] { settings.requireGatewayKey(); });
        EXPECT_TRUE(message.startsWith(QStringLiteral("Der Gateway-Schlüssel (aus der "
                                                      "Umgebungsvariablen ZELVO_GATEWAY_KEY) ist "
                                                      "ungültig")))
            << message.toStdString();
        // Trimmed because a message could show the key without its line break: for validKey plus a
        // line break this searches for validKey itself.
        EXPECT_FALSE(message.contains(c.key.trimmed())) << "the key must never be shown";
    }
}

TEST_F(DeploymentSettingsRead, InvalidKeyFromAFileNamesTheFileButNotTheKey)
{
    // Twenty characters, too short to be valid but long enough to be recognised if the message
    // repeated it.
    const QString badKey = validKey.left(20);
    const QString path = file(QStringLiteral("a.json"),
                              deploymentJson(QStringLiteral("https://matrix.zelvo.de"), badKey));

    const QString message = errorOf([&] { read({path}).requireGatewayKey(); });

    EXPECT_TRUE(message.contains(QStringLiteral("„") + path + QStringLiteral("“")))
        << message.toStdString();
    EXPECT_FALSE(message.contains(badKey));
}

TEST_F(DeploymentSettingsRead, HomeserverUrlMustBeHttpOrHttpsWithAHost)
{
    // The rejected ones have another scheme, no scheme, no host (twice) or a blank in the host. A
    // port, a path and an IPv6 address in brackets are fine.
    const struct {
        QString url;
        bool valid;
    } cases[] = {
        {QStringLiteral("https://matrix.zelvo.de"), true},
        {QStringLiteral("http://127.0.0.1:8008/"), true},
        {QStringLiteral("https://[::1]:8448/base"), true},
        {QStringLiteral("ftp://matrix.zelvo.de"), false},
        {QStringLiteral("matrix.zelvo.de"), false},
        {QStringLiteral("https://"), false},
        {QStringLiteral("http:///pfad"), false},
        {QStringLiteral("https://matrix zelvo.de"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        environment.insert(QStringLiteral("ZELVO_HOMESERVER_URL"), c.url);
        const DeploymentSettings settings = read({});
        if (c.valid) {
            // The URL comes back exactly as given, with its trailing slash or path, so code that
            // appends to it has to expect both.
            EXPECT_EQ(settings.requireHomeserverUrl(), c.url);
            continue;
        }
        const QString message = errorOf([&] { settings.requireHomeserverUrl(); });
        EXPECT_TRUE(message.contains(QStringLiteral("ist ungültig"))) << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("ZELVO_HOMESERVER_URL")));
    }
}

TEST_F(DeploymentSettingsRead, DamagedFilesAreReportedWithoutTheirContent)
{
    // Three of the texts contain validKey, so a message that quoted the file would be caught
    // below. The byte 0xFF occurs nowhere in valid UTF-8. The last text is a proper object with a
    // good URL, yet its numeric key makes the whole file count as damaged.
    const struct {
        const char* name;
        QByteArray text;
        QString problem;
    } cases[] = {
        {"not JSON", "{\"gatewayKey\": \"" + validKey.toUtf8() + "\"",
         QStringLiteral("enthält kein gültiges JSON-Objekt.")},
        {"a JSON array", "[\"" + validKey.toUtf8() + "\"]",
         QStringLiteral("enthält kein gültiges JSON-Objekt.")},
        {"invalid UTF-8", "{\"gatewayKey\": \"\xff" + validKey.toUtf8() + "\"}",
         QStringLiteral("enthält kein gültiges JSON-Objekt.")},
        {"key is a number", R"({"homeserverUrl":"https://matrix.zelvo.de","gatewayKey":12345})",
         QStringLiteral("ist „gatewayKey“ kein Text.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString broken = file(QStringLiteral("broken.json"), c.text);
        // A valid environment does not hide a broken file: it is reported all the same.
        environment.insert(QStringLiteral("ZELVO_HOMESERVER_URL"),
                           QStringLiteral("https://env.zelvo.de"));
        environment.insert(QStringLiteral("ZELVO_GATEWAY_KEY"), otherKey);
        // Not wrapped in errorOf: a damaged file must not make the read throw, it only makes both
        // require calls fail.
        const DeploymentSettings settings = read({broken});

        for (const QString& message : {errorOf([&] { settings.requireGatewayKey(); }),
                                       errorOf([&] { settings.requireHomeserverUrl(); })}) {
            EXPECT_TRUE(message.startsWith(
                QStringLiteral("Die Deployment-Einstellungen sind fehlerhaft: ")))
                << message.toStdString();
            EXPECT_TRUE(message.contains(QStringLiteral("„") + broken + QStringLiteral("“")));
            EXPECT_TRUE(message.endsWith(c.problem)) << message.toStdString();
            // Neither the key in the file nor the one from the environment may appear.
            EXPECT_FALSE(message.contains(validKey) || message.contains(otherKey));
        }
    }
}

TEST_F(DeploymentSettingsRead, UnreadableFileIsReported)
{
    // A directory in the file's place exists but cannot be read as a file.
    const QString path = dir.filePath(QStringLiteral("zelvo-deployment.json"));
    // Fatal, because without the directory the path would count as a missing file and give another
    // message.
    ASSERT_TRUE(QDir().mkpath(path));

    const QString message = errorOf([&] { read({path}).requireHomeserverUrl(); });

    EXPECT_TRUE(
        message.endsWith(QStringLiteral("„") + path + QStringLiteral("“ ist nicht lesbar.")))
        << message.toStdString();
}

TEST(DeploymentSettingsFiles, ShippedExampleIsAValidDeploymentFile)
{
    // The source directory is a string literal supplied by the build and joined to the path at
    // compile time. The empty environment makes sure that both values come from the example file.
    const DeploymentSettings settings = DeploymentSettings::read(
        {QStringLiteral(ZELVO_SOURCE_DIR "/deploy/zelvo-deployment.example.json")},
        QProcessEnvironment());

    EXPECT_EQ(settings.requireHomeserverUrl(), QStringLiteral("https://matrix.example.org"));
    // The require call already checks the characters, so the example key has to meet the same rule
    // as a real one; its text is not fixed here.
    EXPECT_EQ(settings.requireGatewayKey().size(), 25);
}

TEST(DeploymentSettingsFiles, UserConfigurationComesLastAndWinsOverTheProgramsFile)
{
    const QStringList files = DeploymentSettings::defaultFiles();

    // Fatal because the index size() - 2 below would be out of range for a shorter list.
    ASSERT_GE(files.size(), 2);
    for (const QString& path : files)
        EXPECT_TRUE(path.endsWith(QStringLiteral("/zelvo-deployment.json"))) << path.toStdString();
    // Later files win, so the place in the list decides the precedence: the user's configuration
    // has to be last and the file beside the program just before it. Swapping the two would let
    // the shipped file override the user's.
    EXPECT_EQ(files.last(),
              QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                  + QStringLiteral("/zelvo-ai-rivuvu/zelvo-deployment.json"));
    EXPECT_EQ(files[files.size() - 2],
              QCoreApplication::applicationDirPath() + QStringLiteral("/zelvo-deployment.json"));
}

} // namespace
} // namespace zelvo
