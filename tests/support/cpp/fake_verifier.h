#pragma once

#include "gate.h"

#include "matrix/crypto/verification/sas_emoji.h"
#include "matrix/verifier.h"

#include <QList>
#include <QStringList>

#include <exception>

namespace zelvo::test {

// A verifier that records what it is asked and plays the owner's side when the test says so.
class FakeVerifier : public matrix::Verifier {
public:
    void setPartner(const QString& userId) override { partner = userId; }
    matrix::IdentityTrust identityTrust(const QString& userId) const override
    {
        return userId == partner ? trust : matrix::IdentityTrust::none;
    }
    void accept() override { calls << QStringLiteral("accept"); }
    void confirmMatch() override { calls << QStringLiteral("confirmMatch"); }
    void reportMismatch() override { calls << QStringLiteral("reportMismatch"); }
    void cancel() override { calls << QStringLiteral("cancel"); }
    QCoro::Task<void> requestInRoom(QString roomId, QString fallbackBody) override
    {
        calls << QStringLiteral("requestInRoom ") + roomId;
        lastFallbackBody = fallbackBody;
        co_await requestGate.pass();
        if (requestFailure)
            std::rethrow_exception(requestFailure);
    }
    QCoro::Task<void> requestToDevice() override
    {
        calls << QStringLiteral("requestToDevice");
        co_return;
    }

    // The owner's device asks, shows the string, confirms, or ends the verification.
    void ownerAsks() { Q_EMIT requestArrived({partner, QStringLiteral("OWNERPHONE"), QStringLiteral("Telefon")}); }
    void showCode(const matrix::ShortAuthString& code) { Q_EMIT shortAuthStringReady(code); }
    void finish() { Q_EMIT verified(partner); }
    void end(const QString& code, bool byPartner) { Q_EMIT cancelled(code, byPartner); }

    // The string of the emoji with these numbers of the Matrix table, and its numbers.
    static matrix::ShortAuthString emojiCode(const QList<int>& numbers)
    {
        matrix::ShortAuthString code;
        for (const int number : numbers) {
            const matrix::crypto::SasEmoji& emoji = matrix::crypto::sasEmojiTable().at(number);
            code.emoji.append({QString::fromUtf8(emoji.symbol), QString::fromUtf8(emoji.description),
                               QString::fromUtf8(emoji.germanName)});
        }
        code.decimals = {1234, 5678, 9012};
        return code;
    }

    QString partner;
    matrix::IdentityTrust trust = matrix::IdentityTrust::firstUse;
    QStringList calls;
    QString lastFallbackBody;
    Gate requestGate;
    std::exception_ptr requestFailure;
};

} // namespace zelvo::test
