/*
 * Checks which events the reply pipeline accepts as authenticated. Two helpers build a room, with
 * or without encryption, and a text message that may carry the origin of its decryption. The table
 * pairs them so that a rejected row lacks one condition, and a counting callback in place of the
 * real device lookup shows whether the decision got as far as asking for the devices.
 */
#include "core/bridge/reply_pipeline.h"

#include "matrix/event.h"
#include "matrix/room.h"

#include <gtest/gtest.h>

using zelvo::detail::ReplyPipeline;

namespace {

const QString owner = QStringLiteral("@owner:localhost");

// The two kinds of room differ only in the m.room.encryption state event, stored under its type
// and an empty state key, as Matrix keys a room's encryption setting.
matrix::Room room(bool encrypted)
{
    matrix::Room room;
    room.id = QStringLiteral("!chat:localhost");
    if (encrypted) {
        matrix::Event encryption;
        encryption.roomId = room.id;
        encryption.type = QStringLiteral("m.room.encryption");
        encryption.stateKey = QString();
        encryption.content = {{"algorithm", "m.megolm.v1.aes-sha2"}};
        room.state.insert({encryption.type, QString()}, encryption);
    }
    return room;
}

// Without a device the message has no decryption origin, just like one that arrived in plain text.
// With one, only the device name varies between cases; the other origin values are fixed.
matrix::Event message(std::optional<QString> sharerDevice)
{
    matrix::Event event;
    event.roomId = QStringLiteral("!chat:localhost");
    event.eventId = QStringLiteral("$frage");
    event.sender = owner;
    event.type = QStringLiteral("m.room.message");
    event.content = {{"msgtype", "m.text"}, {"body", "Hallo"}};
    if (sharerDevice)
        event.decryptedFrom = matrix::MegolmOrigin{QStringLiteral("K"), QStringLiteral("S"), 0, *sharerDevice};
    return event;
}

// Only text that a trusted device of its sender encrypted, in an encrypted room, passes; the sender's
// devices are looked up only when everything else holds.
TEST(ReplyGateTest, OnlyTextEncryptedByATrustedDeviceOfItsSenderInAnEncryptedRoomPasses)
{
    const matrix::Room encrypted = room(true);
    const matrix::Room plain = room(false);
    // FREMD is missing from this list, so its case fails only after the lookup.
    const QList<matrix::DeviceIdentity> trusted{{owner, QStringLiteral("LAPTOP"), QString()},
                                                {owner, QStringLiteral("PHONE"), QString()}};
    matrix::Event stateEvent = message(QStringLiteral("LAPTOP"));
    // Apart from this key the event equals the first case, which passes, so the state key alone
    // must cause the rejection.
    stateEvent.stateKey = QStringLiteral("x");
    const struct {
        const char* name;
        matrix::Event event;
        // A null pointer stands for a room the client does not know; the check has to cope with
        // it.
        const matrix::Room* room;
        bool passes;
        bool asksForDevices;
    } cases[] = {
        {"decrypted from a session the laptop shared", message(QStringLiteral("LAPTOP")), &encrypted, true, true},
        {"from the phone's session", message(QStringLiteral("PHONE")), &encrypted, true, true},
        {"from a session of a device not trusted", message(QStringLiteral("FREMD")), &encrypted, false, true},
        {"plain text, not decrypted at all", message(std::nullopt), &encrypted, false, false},
        {"a state event dressed as a message", stateEvent, &encrypted, false, false},
        {"decrypted, but the room has no encryption", message(QStringLiteral("LAPTOP")), &plain, false, false},
        {"in a room the client does not know", message(QStringLiteral("LAPTOP")), nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted afresh for each case. An accepted event must ask exactly once, and one refused
        // earlier not at all.
        int asked = 0;
        EXPECT_EQ(ReplyPipeline::authenticated(c.event, c.room,
                                               [&] {
                                                   ++asked;
                                                   return trusted;
                                               }),
                  c.passes);
        EXPECT_EQ(asked, c.asksForDevices ? 1 : 0);
    }
}

} // namespace
