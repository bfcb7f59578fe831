#pragma once

#include "chat_fixture.h"

#include "matrix/verifier.h"

#include <QProcess>

namespace matrix::test {

// How long a step of a verification may take with another client in the loop.
constexpr auto patience = std::chrono::seconds(30);

// Another client (a matrix-nio or matrix-js-sdk script in tests/interop) as a child process, driven
// line by line: commands on its input, one word and its arguments per line on its output. Told to quit
// at the end, killed by its PID when it does not.
class ScriptedPeer {
public:
    ScriptedPeer(const QString& program, const QStringList& arguments);
    ~ScriptedPeer();

    void command(const QString& line);
    // The words after `word` of the first line from here on that starts with it; throws with all the
    // peer said (its FAILED line, when it failed) when none comes.
    QStringList waitFor(const QString& word);

private:
    QProcess process_;
    QStringList lines_;
    qsizetype next_ = 0;
};

// A short authentication string as the scripts print it: the three numbers, then the numbers of the
// seven emoji in the reference table.
QStringList codeWords(const ShortAuthString& code);

// What one side's verifier told, in order.
struct Heard {
    QList<DeviceIdentity> requests;
    QList<ShortAuthString> codes;
    QStringList verified;
    QStringList cancelled; // "<code>", or "<code> by partner"
};

// Makes `partner` the verifier's partner and records what it tells into `heard`.
void listen(Verifier& verifier, const QString& partner, Heard& heard);

// Whether `signer`'s keys/query shows `user`'s master key with a valid signature of `signer`'s
// user-signing key: `signer` verified `user`.
bool masterKeySignedBy(const Account& signer, const QString& user);

// Whether no event of the key verification framework reached the device's timeline.
bool noVerificationEventIn(const Device& device);

} // namespace matrix::test
