#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace zelvo::test {

// `prefix` with a number no earlier call in this process got, so tests sharing a homeserver do not
// see each other's users.
QString uniqueName(const QString& prefix);

// The loopback test homeserver (tests/support/homeserver) as a child process in test mode, with
// calls to its control API. Started per fixture, stopped by its PID in the destructor.
class TestHomeserver {
public:
    TestHomeserver();
    ~TestHomeserver();
    TestHomeserver(const TestHomeserver&) = delete;
    TestHomeserver& operator=(const TestHomeserver&) = delete;

    const QString& url() const { return url_; }
    const QString& gatewayKey() const { return gatewayKey_; }

    // GET or POST (with a JSON body) under the control prefix; throws on a status of 300 and above.
    nlohmann::json control(const QByteArray& method, const QString& path,
                           const nlohmann::json& body = nlohmann::json()) const;
    // A request to the homeserver itself with the gateway header and an optional bearer token.
    struct Answer {
        int status = 0;
        nlohmann::json body;
    };
    Answer request(const QByteArray& method, const QString& path, const nlohmann::json& body = nullptr,
                   const QString& token = QString()) const;

    struct Account {
        QString userId;
        QString token;
        QString deviceId;
    };
    // Registers `name`, with a TOTP secret when asked; answers the user ID.
    QString addUser(const QString& name, const QString& password, bool withTotp = false) const;
    // A password log-in of a registered user: a new device each time.
    Account logIn(const QString& name, const QString& password) const;
    // A person with a password, logged in once; and that person's provisioned AI account.
    Account newPerson(const QString& name, const QString& password = QStringLiteral("geheim")) const;
    Account provisionAi(const Account& person) const;
    // The TOTP code the homeserver accepts for `name` right now.
    QString totpCode(const QString& name) const;
    // Logged requests whose path contains `part` (and, when given, with that method), oldest first.
    std::vector<nlohmann::json> loggedRequests(const QString& part = QString(),
                                               const QByteArray& method = QByteArray()) const;

private:
    std::unique_ptr<QProcess> process_;
    QString url_;
    QString gatewayKey_;
    QString controlUrl_;
};

} // namespace zelvo::test
