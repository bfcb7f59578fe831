/*
 * Sends texts through the client and checks what reaches the test homeserver: the content of the
 * event, the requests a send takes, and the cases where no request may go out. The tests start the
 * AI client, get a room, run the send to its end and then compare the homeserver's record with the
 * client's own view of the room. Where requests are counted, the log is cleared after the room is
 * set up, so that only the send shows in it.
 */
#include "client_fixture.h"

namespace matrix::test {
namespace {

struct SendCase {
    const char* name;
    QString text;
    const char* formattedBody; // nullptr: no HTML part
    json mentions;             // null: no m.mentions
};

TEST_F(ClientTest, SentTextsCarryTheirBodyUnchangedWithHtmlAndMentionsOnlyWhereDue)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = sharedRoom(owner);
    const std::string ownerId = owner.userId.toStdString();
    // In the "mentions" case the text names both the owner and the sender, but only the owner is
    // expected in user_ids: a sender does not mention itself.
    const SendCase cases[] = {
        {"plain", "Hallo", nullptr, nullptr},
        {"markdown", "**fett** und `code`", "<strong>fett</strong> und <code>code</code>", nullptr},
        {"line breaks only", "eins\nzwei\ndrei", nullptr, nullptr},
        {"raw html", "<b>fett</b> <script>alert(1)</script>", nullptr, nullptr},
        {"raw html beside markdown", "*x* <script>alert(1)</script>",
         "<em>x</em> &lt;script&gt;alert(1)&lt;/script&gt;", nullptr},
        {"mentions", "Hallo " + owner.userId + ", ich bin " + ai_.userId, nullptr, {{"user_ids", {ownerId}}}},
        {"@room", "@room Achtung", nullptr, {{"room", true}}},
        {"leading slash", "/leave", nullptr, nullptr},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the send, because the echo may raise the counter while the task is still
        // running.
        const int syncedBefore = signals_.synced;
        const QString eventId = runTask(client_->sendText(roomId, c.text));
        const json event = eventById(roomId, eventId);
        // Stops here if the event was not found, as the lookups below need an object.
        ASSERT_TRUE(event.is_object());
        EXPECT_EQ(event["type"], "m.room.message");
        EXPECT_EQ(event["sender"], ai_.userId.toStdString());
        const json& content = event["content"];
        EXPECT_EQ(content["msgtype"], "m.text");
        EXPECT_EQ(content["body"], c.text.toStdString());
        if (c.formattedBody) {
            EXPECT_EQ(content.value("format", ""), "org.matrix.custom.html");
            EXPECT_EQ(content.value("formatted_body", ""), c.formattedBody);
        } else {
            EXPECT_FALSE(content.contains("format"));
            EXPECT_FALSE(content.contains("formatted_body"));
        }
        // A missing m.mentions falls back to null, which equals the null of the cases without
        // mentions, so one comparison covers both.
        EXPECT_EQ(content.value("m.mentions", json()), c.mentions);
        // The local echo counts as a sync.
        EXPECT_GT(signals_.synced, syncedBefore);
        EXPECT_EQ(client_->room(roomId)->lastEvent->eventId, eventId);
    }
    // "/leave" was only text: everyone is still in the room.
    const json members = server().control("GET", "/rooms/" + QUrl::toPercentEncoding(roomId))["members"];
    EXPECT_EQ(members, json({{ownerId, "join"}, {ai_.userId.toStdString(), "join"}}));
    EXPECT_EQ(client_->room(roomId)->membership, Membership::join);
}

TEST_F(ClientTest, RetriedSendKeepsItsTransactionIdAndMakesOneEvent)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = sharedRoom(owner);
    clearRequests();
    // Two drops outlast Qt's own single repeat, so the client's retry has to carry the message.
    addFault({{"path_regex", "/send/m\\.room\\.message/"}, {"method", "PUT"}, {"drop", true}, {"count", 2}});

    const QString eventId = runTask(client_->sendText(roomId, "nur einmal"));

    const std::vector<json> puts = requests("/send/m.room.message/", "PUT");
    // Qt's first try and its own repeat use up the two drops, and the client's retry is the third
    // PUT. The transaction id is the last part of the path, so equal paths mean equal ids.
    ASSERT_EQ(puts.size(), 3u);
    for (const json& put : puts)
        EXPECT_EQ(put["path"], puts[0]["path"]);
    int copies = 0;
    for (const json& event : roomEventsOf(roomId))
        copies += event["content"].value("body", "") == "nur einmal";
    EXPECT_EQ(copies, 1);
    EXPECT_TRUE(eventById(roomId, eventId).is_object());

    runTask(client_->sendText(roomId, "neu"));
    const std::vector<json> after = requests("/send/m.room.message/", "PUT");
    ASSERT_EQ(after.size(), 4u);
    // A new message needs a new id even with the same room and sender; with the old one the
    // homeserver would take it for a repeat and make no event.
    EXPECT_NE(after.back()["path"], puts[0]["path"]);
}

TEST_F(ClientTest, NothingIsSentIntoAnEncryptedRoomWithoutEncryption)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = runTask(client_->createDirectChat(owner.userId, true));
    ASSERT_TRUE(waitForRoom(roomId, Membership::join));
    ASSERT_TRUE(client_->room(roomId)->encryptionAlgorithm().has_value());

    // Creating the chat made requests of its own, which must not count below.
    clearRequests();
    try {
        runTask(client_->sendText(roomId, "geheim"));
        FAIL() << "sent into an encrypted room";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "sending into an encrypted room without encryption is not possible");
    }
    EXPECT_TRUE(operations().empty());
    EXPECT_THROW(runTask(client_->sendText("!unbekannt:localhost", "wohin?")), std::runtime_error);
    EXPECT_TRUE(operations().empty());
}

} // namespace
} // namespace matrix::test
