#pragma once

#include "matrix/verifier.h"

#include <QStringList>

#include <exception>

namespace zelvo::test {

// A verifier that records what the program asks of it; a test plays the other side by emitting its
// signals.
class FakeVerifier : public matrix::Verifier {
public:
    struct Request {
        QString roomId;
        QString fallbackBody;
    };

    void setPartner(const QString& userId) override { partner = userId; }
    matrix::IdentityTrust identityTrust(const QString& userId) const override
    {
        return userId == partner ? trust : matrix::IdentityTrust::none;
    }
    void accept() override { ++accepts; }
    void confirmMatch() override { ++confirms; }
    void reportMismatch() override { ++mismatches; }
    void cancel() override { ++cancels; }
    QCoro::Task<void> requestInRoom(QString roomId, QString fallbackBody) override
    {
        if (requestFailure)
            std::rethrow_exception(requestFailure);
        requests.append({roomId, fallbackBody});
        co_return;
    }
    QCoro::Task<void> requestToDevice() override { co_return; }

    QString partner;
    matrix::IdentityTrust trust = matrix::IdentityTrust::firstUse;
    int accepts = 0;
    int confirms = 0;
    int mismatches = 0;
    int cancels = 0;
    QList<Request> requests;
    // Thrown by the next requests instead of sending.
    std::exception_ptr requestFailure;
};

} // namespace zelvo::test
