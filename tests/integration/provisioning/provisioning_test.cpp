/*
 * Runs the sign-in against a test homeserver and checks it from both ends: what the caller gets,
 * and what the server's request log shows was sent. A full run makes three requests in order: a
 * password log-in, the provisioning request with the user's token, and the logout of that token.
 * Faults set on the server replace its answer on a chosen path, delay it or drop the connection,
 * which is how the failure cases arise. Log and faults are shared state on the server, so they are
 * cleared before each test and again between the cases that depend on them.
 */
#include "core/provisioning/provisioning.h"

#include "homeserver_test.h"
#include "run_task.h"


#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;
using nlohmann::json;

namespace {

// The helpers are static and the fixture has no fields of its own: the state lies with the server,
// reached through server().
class ProvisioningTest : public HomeserverTest {
protected:
    void SetUp() override
    {
        // A fault that an earlier test did not use up would hit this one's requests, and old log
        // entries would shift the indexes and counts the tests rely on.
        server().control("DELETE", "/faults");
        server().control("DELETE", "/requests");
    }

    // Returns the bare name, not the Matrix id, which the tests build as "@" + name +
    // ":localhost". The password is the one provisionAs signs in with, so the two must stay the
    // same.
    static QString newUser(bool withTotp = false)
    {
        const QString name = uniqueName(QStringLiteral("person"));
        server().addUser(name, QStringLiteral("geheim pass"), withTotp);
        return name;
    }

    // Without a value, `totp` leaves the code out of the log-in altogether. `suffix` is put after
    // the server's URL to vary the base address. The limit of 30 seconds lies above the 20-second
    // delay one of the logout cases sets.
    static ProvisionResult provisionAs(const QString& username, std::optional<QString> totp = std::nullopt,
                                       const QString& suffix = QString())
    {
        return runTask(provision({server().url() + suffix, server().gatewayKey()}, username,
                                 QStringLiteral("geheim pass"), std::move(totp)),
                       std::chrono::seconds(30));
    }

    // The message of the error `provisionAs` fails with, or "" when it succeeds.
    template <typename Error>
    static QString failureOf(const QString& username, std::optional<QString> totp = std::nullopt)
    {
        // Catches the type asked for and nothing unrelated to it. Another exception leaves the
        // helper and fails the test, so the template argument checks the kind of error along with
        // its text.
        try {
            provisionAs(username, std::move(totp));
        } catch (const Error& error) {
            return error.message();
        }
        return QString();
    }

    // A snapshot in the order the requests came in. Tests that index into it take it before they
    // send requests of their own.
    static json requests() { return server().control("GET", "/requests")["requests"]; }

    // Asks the server itself whether a token still works: 200 for a live one, 401 for one that has
    // been logged out.
    static int whoamiStatus(const QString& token)
    {
        return server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, token).status;
    }

    // The token of the user's own session: the bearer of the one provisioning request in the log.
    static QString provisioningBearer()
    {
        // Returns the first match, so the log must be cleared before each run whose token is
        // wanted; otherwise the token of an earlier run comes back. Without a provisioning request
        // the result is empty, which the callers assert against.
        for (const json& entry : requests()) {
            if (entry["path"] != "/_zelvo/ai/provision")
                continue;
            for (const json& header : entry["headers"])
                if (header[0] == "authorization")
                    return QString::fromStdString(std::string(header[1])).mid(QStringLiteral("Bearer ").size());
        }
        return QString();
    }

    // A spec names a path and either an answer (status, body), a delay or a dropped connection.
    // `count` says how many requests it hits.
    static void fault(json spec) { server().control("POST", "/faults", spec); }
};

// Headers are matched by their lower-case name but kept as they were received and in their order.
// "Host" is dropped through "host" in the list, while a change in the spelling or order of the
// remaining ones still shows in a comparison.
json headerList(const json& entry, std::initializer_list<const char*> ignored)
{
    json kept = json::array();
    for (const json& header : entry["headers"]) {
        // A copy, so lowering the case does not touch the header that is kept.
        std::string name = header[0];
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        if (std::none_of(ignored.begin(), ignored.end(), [&](const char* i) { return name == i; }))
            kept.push_back(header);
    }
    return kept;
}

// Qt adds these on its own; everything else on the wire is ours.
const auto transportHeaders = {"content-length", "connection", "accept-encoding", "accept-language",
                               "user-agent", "host"};

TEST_F(ProvisioningTest, SignsInAndProvisionsWithExactRequests)
{
    const QString user = newUser();
    const ProvisionResult result = provisionAs(user);

    EXPECT_EQ(result.parentUserId, "@" + user + ":localhost");
    EXPECT_EQ(result.aiUserId, "@" + user + "-ai:localhost");
    EXPECT_FALSE(result.accessToken.isEmpty());

    const json log = requests();
    // The entries are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(log.size(), 3u);
    const json& login = log[0];
    EXPECT_EQ(login["method"], "POST");
    EXPECT_EQ(login["path"], "/_matrix/client/v3/login");
    // Compared as text and not as parsed JSON, so the order of the members and the absence of
    // spaces count too.
    EXPECT_EQ(login["body"], R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":")"
                                 + user.toStdString() + R"("},"password":"geheim pass"})");
    // json::array is needed: a braced list of pairs that start with a string would otherwise
    // become a JSON object, and the order would be lost.
    EXPECT_EQ(headerList(login, transportHeaders),
              json::array({{"content-type", "application/json"},
                           {"x-zelvo-auth", server().gatewayKey().toStdString()}}));

    const json& provisioning = log[1];
    EXPECT_EQ(provisioning["method"], "POST");
    EXPECT_EQ(provisioning["path"], "/_zelvo/ai/provision");
    EXPECT_EQ(provisioning["body"], "");
    const json headers = headerList(provisioning, transportHeaders);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0], json::array({"content-type", "application/json"}));
    EXPECT_EQ(headers[1], json::array({"x-zelvo-auth", server().gatewayKey().toStdString()}));
    // The value cannot be known beforehand, so the name is checked alone and the token is read
    // from the value.
    EXPECT_EQ(headers[2][0], "authorization");
    // Cuts the 7 characters of "Bearer " without looking at them. The next check puts the prefix
    // back and compares, which fails if the value began with anything else.
    const std::string userToken = std::string(headers[2][1]).substr(std::string("Bearer ").size());
    EXPECT_EQ(std::string(headers[2][1]), "Bearer " + userToken);
    // The caller must get the AI account's token, not that of the user's short session.
    EXPECT_NE(userToken, result.accessToken.toStdString());

    // The user's session is logged out with the provisioning request's own headers.
    const json& logout = log[2];
    EXPECT_EQ(logout["method"], "POST");
    EXPECT_EQ(logout["path"], "/_matrix/client/v3/logout");
    EXPECT_EQ(logout["body"], "");
    EXPECT_EQ(headerList(logout, transportHeaders), headers);
    EXPECT_EQ(logout["status"], 200);

    // The AI account's token works; the user's own one no longer does.
    const auto whoami = server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, result.accessToken);
    EXPECT_EQ(whoami.status, 200);
    EXPECT_EQ(whoami.body["user_id"], result.aiUserId.toStdString());
    EXPECT_EQ(whoamiStatus(QString::fromStdString(userToken)), 401);
}

// Two sign-ins of three requests give six log entries. If a slash were kept, the path would start
// with "//" and match none of the three.
TEST_F(ProvisioningTest, TrailingSlashesOfTheBaseAreDropped)
{
    const QString user = newUser();
    for (const char* suffix : {"/", "///"})
        provisionAs(user, std::nullopt, QString::fromLatin1(suffix));
    const json log = requests();
    ASSERT_EQ(log.size(), 6u);
    for (const json& entry : log)
        EXPECT_TRUE(entry["path"] == "/_matrix/client/v3/login" || entry["path"] == "/_zelvo/ai/provision"
                    || entry["path"] == "/_matrix/client/v3/logout")
            << entry["path"];
}

// A missing code and a wrong one are different exceptions, so a caller can tell when to ask for a
// code and when to report a bad one.
TEST_F(ProvisioningTest, TotpCodeIsTheFourthMemberWhenGiven)
{
    const QString user = newUser(true);
    EXPECT_EQ(failureOf<TotpRequiredException>(user), "TOTP-Code erforderlich");
    EXPECT_EQ(failureOf<TotpInvalidException>(user, QString("000000")), "TOTP-Code ungültig");
    EXPECT_EQ(failureOf<TotpInvalidException>(user, QString("")), "TOTP-Code ungültig");

    // Fetched just before use, since a TOTP code is valid for a short time.
    const QString code = server().totpCode(user);
    const ProvisionResult result = provisionAs(user, code);
    EXPECT_EQ(result.aiUserId, "@" + user + "-ai:localhost");

    const json log = requests();
    ASSERT_EQ(log.size(), 6u); // three refused log-ins, then log-in, provisioning and logout
    // Stops before the closing brace, so that each expected body can end there or go on with the
    // code as a fourth member.
    const std::string prefix = R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":")"
        + user.toStdString() + R"("},"password":"geheim pass")";
    EXPECT_EQ(log[0]["body"], prefix + "}");
    EXPECT_EQ(log[1]["body"], prefix + R"(,"totp_code":"000000"})");
    EXPECT_EQ(log[2]["body"], prefix + R"(,"totp_code":""})");
    EXPECT_EQ(log[3]["body"], prefix + R"(,"totp_code":")" + code.toStdString() + R"("})");
}

TEST_F(ProvisioningTest, WrongPasswordShowsTheServersText)
{
    const QString user = newUser();
    try {
        // Calls provision directly because provisionAs has the right password built in.
        runTask(provision({server().url(), server().gatewayKey()}, user, QStringLiteral("falsch"), std::nullopt));
        FAIL() << "sign-in with a wrong password succeeded";
    } catch (const ProvisionException& error) {
        EXPECT_FALSE(error.message().isEmpty());
        // That beginning belongs to the client's own fallback text, so finding it would mean the
        // server's explanation was lost.
        EXPECT_FALSE(error.message().startsWith("Login fehlgeschlagen ("));
    }
}

// The account belongs to the user and is found again, while the token is new with each run.
TEST_F(ProvisioningTest, RepeatedProvisioningGivesTheSameAccountAFreshToken)
{
    const QString user = newUser();
    const ProvisionResult first = provisionAs(user);
    const ProvisionResult second = provisionAs(user);
    EXPECT_EQ(first.aiUserId, second.aiUserId);
    EXPECT_NE(first.accessToken, second.accessToken);
}

TEST_F(ProvisioningTest, StatusesNoHealthyServerSendsAreTranslated)
{
    struct Case {
        const char* name;
        json fault;
        const char* message;
    };
    const std::string login = "/_matrix/client/v3/login";
    const std::string provisioning = "/_zelvo/ai/provision";
    // The server's text wins when `error` is a string with something in it: a 500 with "Wartung"
    // shows just that. A number, a blank string or a body that is not JSON falls back to a general
    // text, which names the status except for a 401 at log-in: 429 gives "Login fehlgeschlagen
    // (429)", 401 gives "Login fehlgeschlagen". A 200 with a missing or null field is reported as
    // incomplete.
    const Case cases[] = {
        {"401 with another errcode", {{"path", login}, {"status", 401}, {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "Konto gesperrt"}}}},
         "Konto gesperrt"},
        {"401 without JSON", {{"path", login}, {"status", 401}, {"body", "nope"}}, "Login fehlgeschlagen"},
        {"401 with a non-string error", {{"path", login}, {"status", 401}, {"body", {{"error", 7}}}}, "Login fehlgeschlagen"},
        {"429 without JSON", {{"path", login}, {"status", 429}, {"body", "slow down"}}, "Login fehlgeschlagen (429)"},
        {"500 with an error text", {{"path", login}, {"status", 500}, {"body", {{"error", "Wartung"}}}}, "Wartung"},
        {"403 with an empty error text", {{"path", login}, {"status", 403}, {"body", {{"error", ""}}}},
         "Login fehlgeschlagen (403)"},
        {"401 with a blank error text", {{"path", login}, {"status", 401}, {"body", {{"error", " \n"}}}},
         "Login fehlgeschlagen"},
        {"login without token", {{"path", login}, {"status", 200}, {"body", {{"user_id", "@a:localhost"}}}},
         "Login-Antwort unvollständig"},
        {"login with null user", {{"path", login}, {"status", 200}, {"body", {{"user_id", nullptr}, {"access_token", "t"}}}},
         "Login-Antwort unvollständig"},
        {"provisioning 403 with text", {{"path", provisioning}, {"status", 403}, {"body", {{"error", "Kein KI-Konto erlaubt"}}}},
         "Kein KI-Konto erlaubt"},
        {"provisioning 403 without JSON", {{"path", provisioning}, {"status", 403}, {"body", "<html>"}},
         "Provisionierung fehlgeschlagen (403)"},
        {"provisioning 500 with an empty error text", {{"path", provisioning}, {"status", 500}, {"body", {{"error", ""}}}},
         "Provisionierung fehlgeschlagen (500)"},
        {"provisioning without user", {{"path", provisioning}, {"status", 200}, {"body", {{"access_token", "t"}}}},
         "Provisionierungs-Antwort unvollständig"},
        {"provisioning with null token", {{"path", provisioning}, {"status", 200}, {"body", {{"user_id", "@x:localhost"}, {"access_token", nullptr}}}},
         "Provisionierungs-Antwort unvollständig"},
    };
    const QString user = newUser();
    for (const Case& c : cases) {
        // The provisioning cases need a log-in that works, so a fault left from the case before
        // must not stay.
        server().control("DELETE", "/faults");
        fault(c.fault);
        // The case's name is printed on failure, and EXPECT lets the remaining cases run. The
        // expected texts hold umlauts, hence fromUtf8.
        EXPECT_EQ(failureOf<ProvisionException>(user), QString::fromUtf8(c.message)) << c.name;
    }
}

// The log-in is real and just the provisioning answer is made up, so the parent id comes from the
// one and the AI id and token from the other.
TEST_F(ProvisioningTest, ProvisioningAnswerWithoutHomeserverSucceeds)
{
    const QString user = newUser();
    fault({{"path", "/_zelvo/ai/provision"}, {"status", 200}, {"body", {{"user_id", "@z-ai:localhost"}, {"access_token", "tok"}}}});
    const ProvisionResult result = provisionAs(user);
    EXPECT_EQ(result.parentUserId, "@" + user + ":localhost");
    EXPECT_EQ(result.aiUserId, "@z-ai:localhost");
    EXPECT_EQ(result.accessToken, "tok");
}

// These failures have no text of their own for the user. They must arrive as a general Error and
// not as a ProvisionException.
TEST_F(ProvisioningTest, UndecodableAnswersAndDroppedConnectionsReachTheCaller)
{
    const QString user = newUser();
    struct Case {
        const char* name;
        json fault;
    };
    // With one retry a request is tried twice, so a count of 3 is enough to drop both attempts.
    const Case cases[] = {
        {"login 200 not JSON", {{"path", "/_matrix/client/v3/login"}, {"status", 200}, {"body", "<html>"}}},
        {"provisioning 200 a JSON array", {{"path", "/_zelvo/ai/provision"}, {"status", 200}, {"body", json::array()}}},
        // Qt retries a request once when its connection closes without an answer.
        {"login connection dropped", {{"path", "/_matrix/client/v3/login"}, {"drop", true}, {"count", 3}}},
    };
    for (const Case& c : cases) {
        server().control("DELETE", "/faults");
        fault(c.fault);
        // ProvisionException is an Error too, so its handler has to come first; in the other order
        // the unwanted translation would pass as the expected case.
        try {
            provisionAs(user);
            ADD_FAILURE() << c.name << ": succeeded";
        } catch (const ProvisionException& error) {
            ADD_FAILURE() << c.name << ": translated into " << error.message().toStdString();
        } catch (const Error& error) {
            // The text form may be shown or logged, so it has to say something and must not carry
            // the gateway key.
            EXPECT_FALSE(error.textForm().isEmpty()) << c.name;
            EXPECT_FALSE(error.textForm().contains(server().gatewayKey())) << c.name;
        }
    }
}

TEST_F(ProvisioningTest, TheUsersSessionIsLoggedOutWhateverProvisioningAnswers)
{
    struct Case {
        const char* name;
        json fault; // on the provisioning request; null for none
        bool provisioned;
    };
    const std::string provisioning = "/_zelvo/ai/provision";
    // The dropped connection has a count of 2 to cover the first attempt and Qt's retry. With 1
    // the retry would get through and provisioning would succeed.
    const Case cases[] = {
        {"provisioned", nullptr, true},
        {"refused", {{"path", provisioning}, {"status", 403}, {"body", {{"error", "Kein KI-Konto erlaubt"}}}}, false},
        {"answer not JSON", {{"path", provisioning}, {"status", 200}, {"body", "<html>"}}, false},
        {"connection dropped", {{"path", provisioning}, {"drop", true}, {"count", 2}}, false},
    };
    const QString user = newUser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().control("DELETE", "/faults");
        // Each case looks for its own token and expects exactly one logout, so entries of the
        // previous case must be gone.
        server().control("DELETE", "/requests");
        if (!c.fault.is_null())
            fault(c.fault);
        bool provisioned = false;
        // Which error comes out is left to the other tests; here it matters whether there was one.
        try {
            provisionAs(user);
            provisioned = true;
        } catch (const Error&) {
        }
        EXPECT_EQ(provisioned, c.provisioned);

        const QString userToken = provisioningBearer();
        ASSERT_FALSE(userToken.isEmpty());
        const json logouts = json(server().loggedRequests("/_matrix/client/v3/logout", "POST"));
        // One logout, neither skipped after a failure nor sent twice.
        ASSERT_EQ(logouts.size(), 1u);
        EXPECT_EQ(logouts[0]["status"], 200);
        // Proves that the session ended on the server, beyond the logout having been sent.
        EXPECT_EQ(whoamiStatus(userToken), 401);
    }
}

// The sign-in is done all the same, but a session whose logout may have failed comes back, token and
// all, so that the window can tell the user and log it out again; a token the server calls dead does not.
TEST_F(ProvisioningTest, ASessionWhoseLogoutFailedComesBackForARetry)
{
    struct Case {
        const char* name;
        json logoutFault;
        json provisioningFault; // null: provisioning succeeds
        const char* refusal;    // part of the reason; null when the session ended
    };
    const std::string logout = "/_matrix/client/v3/logout";
    const json refused{{"path", "/_zelvo/ai/provision"}, {"status", 403}, {"body", {{"error", "Kein KI-Konto erlaubt"}}}};
    // A session counts as ended on a 401 whose JSON errcode is M_UNKNOWN_TOKEN. The same status
    // with another errcode, or with that word as plain text, leaves it open. The two cases with
    // `refused` check that the open session is reported, or not, in the same way when provisioning
    // fails.
    const Case cases[] = {
        {"server error", {{"path", logout}, {"status", 500}, {"body", {{"errcode", "M_UNKNOWN"}}}}, nullptr, "Status 500"},
        {"rate limited", {{"path", logout}, {"status", 429}, {"body", {{"errcode", "M_LIMIT_EXCEEDED"}}}}, nullptr,
         "Status 429"},
        {"401 of another kind", {{"path", logout}, {"status", 401}, {"body", {{"errcode", "M_FORBIDDEN"}}}}, nullptr,
         "Status 401"},
        {"401 M_UNKNOWN_TOKEN as text", {{"path", logout}, {"status", 401}, {"body", "M_UNKNOWN_TOKEN"}}, nullptr,
         "Status 401"},
        {"connection dropped", {{"path", logout}, {"drop", true}, {"count", 2}}, nullptr, ""},
        {"no answer for 20 seconds", {{"path", logout}, {"delay_ms", 20000}}, nullptr, ""},
        {"provisioning refused too", {{"path", logout}, {"status", 503}}, refused, "Status 503"},
        {"token already dead", {{"path", logout}, {"status", 401}, {"body", {{"errcode", "M_UNKNOWN_TOKEN"}}}}, nullptr,
         nullptr},
        {"token already dead, provisioning refused",
         {{"path", logout}, {"status", 401}, {"body", {{"errcode", "M_UNKNOWN_TOKEN"}, {"soft_logout", true}}}},
         refused, nullptr},
    };
    const QString user = newUser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().control("DELETE", "/faults");
        server().control("DELETE", "/requests");
        fault(c.logoutFault);
        if (!c.provisioningFault.is_null())
            fault(c.provisioningFault);
        // Filled from the result when provisioning succeeds and from the exception when it is
        // refused, so the checks below serve both.
        std::optional<OpenSession> open;
        if (c.provisioningFault.is_null()) {
            const ProvisionResult result = provisionAs(user);
            EXPECT_EQ(result.aiUserId, "@" + user + "-ai:localhost");
            // A failed logout of the user's session must not cost the caller the new AI token.
            EXPECT_EQ(whoamiStatus(result.accessToken), 200);
            open = result.openSession;
        } else {
            try {
                provisionAs(user);
                ADD_FAILURE() << "provisioned";
            } catch (const ProvisionException& error) {
                // The refusal stays the error the user sees; the failed logout travels beside it
                // and does not replace it.
                EXPECT_EQ(error.message(), "Kein KI-Konto erlaubt");
                open = error.openSession;
            }
        }
        const QString userToken = provisioningBearer();
        ASSERT_FALSE(userToken.isEmpty());
        // "server error" has a reason and must give a session; "token already dead" has null and
        // must give none.
        EXPECT_EQ(open.has_value(), c.refusal != nullptr);
        // With no session to retry, the rest of the case does not apply.
        if (!open)
            continue;
        EXPECT_EQ(open->accessToken, userToken);
        EXPECT_TRUE(open->refusal.contains(QString::fromUtf8(c.refusal))) << open->refusal.toStdString();
        EXPECT_FALSE(open->refusal.isEmpty());
        // The reason is meant to be shown, so the token must stay out of it.
        EXPECT_FALSE(open->refusal.contains(userToken));
        // The session is in fact still alive, so the retry below has something to end.
        EXPECT_EQ(whoamiStatus(userToken), 200);

        // Failing again keeps it open with the new reason; once the server answers, it is over.
        server().control("DELETE", "/faults");
        // Without a count the fault hits one request: the first retry gets the 502, and the second
        // reaches the server with no further clearing.
        fault({{"path", logout}, {"status", 502}});
        const std::optional<OpenSession> still = runTask(logOutSession(*open), std::chrono::seconds(30));
        ASSERT_TRUE(still.has_value());
        EXPECT_EQ(still->accessToken, userToken);
        EXPECT_TRUE(still->refusal.contains("Status 502")) << still->refusal.toStdString();
        // An empty result means the session is over. The whoami check after it confirms this with
        // the server.
        EXPECT_EQ(runTask(logOutSession(*still), std::chrono::seconds(30)), std::nullopt);
        EXPECT_EQ(whoamiStatus(userToken), 401);
    }
}

} // namespace
