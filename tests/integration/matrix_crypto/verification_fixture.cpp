/*
 * Drives a foreign Matrix client as a child process and gives the verification tests their shared
 * checks. Commands go to the peer's standard input one per line, and its replies collect in a list
 * that a cursor reads strictly forwards. The verifier's signals are recorded in a struct the tests
 * poll, and the short string is turned into the words a peer prints, so both sides compare as
 * plain lists. The remaining checks look at the server's published keys and at a device's
 * timeline.
 */
#include "verification_fixture.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/verification/sas_emoji.h"

namespace matrix::test {

ScriptedPeer::ScriptedPeer(const QString& program, const QStringList& arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", QStringLiteral(ZELVO_TEST_SUPPORT_DIR) + ':' + ZELVO_SOURCE_DIR "/tests/interop");
    env.insert("PYTHONDONTWRITEBYTECODE", "1");
    process_.setProcessEnvironment(env);
    // The peer's stderr goes straight to the test's own, so its logging cannot mix with the
    // protocol lines on stdout.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
        // A half-received line stays in the buffer until its line break arrives.
        while (process_.canReadLine())
            lines_.append(QString::fromUtf8(process_.readLine()).trimmed());
    });
    process_.start(program, arguments);
}

ScriptedPeer::~ScriptedPeer()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    command("quit");
    // A peer that does not quit within 10 seconds is killed, so a hung one cannot stall the test
    // run.
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void ScriptedPeer::command(const QString& line) { process_.write((line + '\n').toUtf8()); }

QStringList ScriptedPeer::waitFor(const QString& word)
{
    QStringList found;
    bool seen = false;
    waitUntil(
        [&] {
            // The matching line and those skipped before it are used up: with "SAS 1 2" and "DONE"
            // unread, waiting for DONE drops the SAS line for good, so waits must follow the
            // peer's order.
            for (; !seen && next_ < lines_.size(); ++next_) {
                QStringList words = lines_[next_].split(' ');
                if (words.first() == word) {
                    words.removeFirst();
                    found = words;
                    seen = true;
                }
            }
            return seen || process_.state() == QProcess::NotRunning;
        },
        patience);
    if (!seen)
        throw std::runtime_error("the peer did not say " + word.toStdString() + "; it said: "
                                 + lines_.join(" | ").toStdString());
    return found;
}

QStringList codeWords(const ShortAuthString& code)
{
    QStringList words;
    for (const int number : code.decimals)
        words << QString::number(number);
    const auto& table = crypto::sasEmojiTable();
    for (const VerificationEmoji& emoji : code.emoji) {
        const auto entry = std::find_if(table.begin(), table.end(), [&](const crypto::SasEmoji& known) {
            return emoji.symbol == QString::fromUtf8(known.symbol);
        });
        // The emoji's position in the table, counted from 0; an unknown symbol gives the table's
        // size, which no entry has.
        words << QString::number(entry - table.begin());
    }
    return words;
}

void listen(Verifier& verifier, const QString& partner, Heard& heard)
{
    // The lambdas hold `heard` by reference, so it must outlive the verifier's last signal.
    verifier.setPartner(partner);
    QObject::connect(&verifier, &Verifier::requestArrived,
                     [&heard](const DeviceIdentity& device) { heard.requests.append(device); });
    QObject::connect(&verifier, &Verifier::shortAuthStringReady,
                     [&heard](const ShortAuthString& code) { heard.codes.append(code); });
    QObject::connect(&verifier, &Verifier::verified, [&heard](const QString& user) { heard.verified.append(user); });
    QObject::connect(&verifier, &Verifier::cancelled, [&heard](const QString& code, bool byPartner) {
        heard.cancelled.append(byPartner ? code + " by partner" : code);
    });
}

bool masterKeySignedBy(const Account& signer, const QString& user)
{
    const std::string owner = user.toStdString();
    const std::string ai = signer.userId.toStdString();
    const json query{{"device_keys", {{owner, json::array()}, {ai, json::array()}}}};
    // Asked with the signer's own token, as a server shows a user-signing key only to its owner.
    const json answer =
        EncryptedChatTest::server().request("POST", "/_matrix/client/v3/keys/query", query, signer.token).body;
    const json& userSigning = answer["user_signing_keys"][ai]["keys"];
    if (userSigning.size() != 1)
        return false;
    const std::string key = userSigning.begin().value();
    return crypto::hasValidSignature(answer["master_keys"][owner], ai, key, key);
}

bool noVerificationEventIn(const Device& device)
{
    // A request in a room is an ordinary message told apart by its msgtype, so the type alone
    // would miss it.
    for (const Event& event : device.timeline)
        if (event.type.startsWith("m.key.verification.")
            || event.content.value("msgtype", "") == "m.key.verification.request")
            return false;
    return true;
}

} // namespace matrix::test
