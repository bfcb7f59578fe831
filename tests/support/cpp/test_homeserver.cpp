#include "test_homeserver.h"

#include "run_task.h"

#include "matrix/http/socket_http_client.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>

#include <stdexcept>

namespace zelvo::test {
namespace {

QByteArray sendRaw(const QByteArray& method, const QString& url, const QByteArray& body,
                   const matrix::HttpHeaders& headers, int* status)
{
    matrix::SocketHttpClient client;
    matrix::HttpRequest request{method, QUrl(url), headers, body, std::chrono::seconds(30)};
    auto exchange = [](matrix::SocketHttpClient* c, matrix::HttpRequest r,
                       int* s) -> QCoro::Task<QByteArray> {
        auto response = co_await c->send(std::move(r));
        *s = response->status;
        co_return co_await response->readAll();
    };
    return runTask(exchange(&client, std::move(request), status), std::chrono::seconds(40));
}

nlohmann::json parseOrNull(const QByteArray& bytes)
{
    return nlohmann::json::parse(bytes.toStdString(), nullptr, false);
}

} // namespace

QString uniqueName(const QString& prefix)
{
    static int counter = 0;
    return prefix + QString::number(++counter);
}

TestHomeserver::TestHomeserver() : process_(std::make_unique<QProcess>())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", QStringLiteral(ZELVO_TEST_SUPPORT_DIR));
    env.insert("PYTHONDONTWRITEBYTECODE", "1");
    process_->setProcessEnvironment(env);
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start("/usr/bin/python3", {"-m", "homeserver", "--port", "0", "--test-mode"});
    if (!process_->waitForStarted(10000))
        throw std::runtime_error("test homeserver did not start");

    QElapsedTimer timer;
    timer.start();
    while (!process_->canReadLine() && timer.elapsed() < 20000)
        process_->waitForReadyRead(200);
    const nlohmann::json line = parseOrNull(process_->readLine());
    if (!line.is_object())
        throw std::runtime_error("test homeserver printed no start line");
    url_ = QString::fromStdString(line.at("url").get<std::string>());
    gatewayKey_ = QString::fromStdString(line.at("gateway_key").get<std::string>());
    controlUrl_ = QString::fromStdString(line.at("control").get<std::string>());
}

TestHomeserver::~TestHomeserver()
{
    if (process_->state() == QProcess::NotRunning)
        return;
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

nlohmann::json TestHomeserver::control(const QByteArray& method, const QString& path,
                                       const nlohmann::json& body) const
{
    int status = 0;
    const QByteArray payload = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    matrix::HttpHeaders headers{{"X-ZELVO-Auth", gatewayKey_.toUtf8()}};
    if (!payload.isEmpty())
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    const QByteArray answer = sendRaw(method, controlUrl_ + path, payload, headers, &status);
    if (status >= 300)
        throw std::runtime_error("control " + path.toStdString() + " answered " + std::to_string(status) + ": "
                                 + answer.toStdString());
    return parseOrNull(answer);
}

TestHomeserver::Answer TestHomeserver::request(const QByteArray& method, const QString& path,
                                               const nlohmann::json& body, const QString& token) const
{
    matrix::HttpHeaders headers{{"X-ZELVO-Auth", gatewayKey_.toUtf8()}};
    if (!token.isEmpty())
        headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token.toUtf8()));
    QByteArray payload;
    if (!body.is_null()) {
        payload = QByteArray::fromStdString(body.dump());
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    Answer answer;
    answer.body = parseOrNull(sendRaw(method, url_ + path, payload, headers, &answer.status));
    return answer;
}

QString TestHomeserver::addUser(const QString& name, const QString& password, bool withTotp) const
{
    nlohmann::json body{{"username", name.toStdString()}, {"password", password.toStdString()}};
    if (withTotp)
        body["totp_secret"] = true;
    return QString::fromStdString(control("POST", "/users", body)["user_id"].get<std::string>());
}

TestHomeserver::Account TestHomeserver::logIn(const QString& name, const QString& password) const
{
    const Answer login = request("POST", "/_matrix/client/v3/login",
                                 {{"type", "m.login.password"},
                                  {"identifier", {{"type", "m.id.user"}, {"user", name.toStdString()}}},
                                  {"password", password.toStdString()}});
    if (login.status != 200)
        throw std::runtime_error("log-in of " + name.toStdString() + " failed: " + login.body.dump());
    return {QString::fromStdString(login.body["user_id"].get<std::string>()),
            QString::fromStdString(login.body["access_token"].get<std::string>()),
            QString::fromStdString(login.body["device_id"].get<std::string>())};
}

TestHomeserver::Account TestHomeserver::newPerson(const QString& name, const QString& password) const
{
    addUser(name, password);
    return logIn(name, password);
}

TestHomeserver::Account TestHomeserver::provisionAi(const Account& person) const
{
    const Answer answer = request("POST", "/_zelvo/ai/provision", nullptr, person.token);
    if (answer.status != 200)
        throw std::runtime_error("provisioning failed: " + answer.body.dump());
    return {QString::fromStdString(answer.body["user_id"].get<std::string>()),
            QString::fromStdString(answer.body["access_token"].get<std::string>()), QString()};
}

QString TestHomeserver::totpCode(const QString& name) const
{
    return QString::fromStdString(control("GET", "/users/@" + name + ":localhost/totp")["code"].get<std::string>());
}

std::vector<nlohmann::json> TestHomeserver::loggedRequests(const QString& part, const QByteArray& method) const
{
    std::vector<nlohmann::json> found;
    const nlohmann::json log = control("GET", "/requests");
    for (const nlohmann::json& entry : log["requests"]) {
        const QString path = QString::fromStdString(entry["path"].get<std::string>());
        if (path.contains(part) && (method.isEmpty() || entry["method"] == method.toStdString()))
            found.push_back(entry);
    }
    return found;
}

} // namespace zelvo::test
