#pragma once

#include "matrix/crypto/verification/verification_desk.h"

#include <QDateTime>

#include <functional>
#include <optional>
#include <vector>

namespace matrix::crypto::test {

// Two verification desks talking through a transport in memory: this device (the AI account's) and
// the partner's device, each with the other as partner. Messages can be changed or dropped on their way.
class DeskPair {
public:
    struct Sent {
        bool fromUs;
        OutboundVerification message;
    };
    struct Side {
        VerifyingDevice self;
        VerificationDesk desk;
        std::vector<VerificationNotice> notices;

        bool has(VerificationNotice::Kind kind) const;
        const VerificationNotice* last(VerificationNotice::Kind kind) const;
    };

    static VerifyingDevice ourDevice();
    // The partner's user ID decides whose start counts when both send one: ours ("@ai…") against
    // "@owner…", theirs against "@aaron…".
    static VerifyingDevice partnerDevice(const QString& userId = QStringLiteral("@owner:example.org"));

    explicit DeskPair(const QString& partnerUser = QStringLiteral("@owner:example.org"));

    // Delivers what both desks send until neither sends more; `onTheWay` sees each message first and
    // may change it, or drop it by returning false.
    void pump();
    // Hands `message` to a desk as it would arrive from the other side.
    void deliver(bool toUs, const OutboundVerification& message);
    // Our request in the room or to the other side's `devices`, as the service sends it, or the partner's.
    void requestInRoom(bool fromUs);
    void requestToDevice(bool fromUs, const QStringList& devices, const QString& flowId = QStringLiteral("txn"));
    // The cancellations sent by one side, by code.
    std::vector<std::string> cancelsSentBy(bool us) const;
    bool anySent(bool fromUs, const char* type) const;

    Side us;
    Side partner;
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::function<bool(Sent&)> onTheWay;
    std::vector<Sent> log;
    const QString roomId = QStringLiteral("!chat:example.org");
    // The device keys each side knows of the other: a test may forge or forget them.
    std::optional<VerifyingDevice> ourViewOfPartner = partner.self;
    std::optional<VerifyingDevice> partnerViewOfUs = ourDevice();

private:
    int events_ = 0;
};

} // namespace matrix::crypto::test
