/*
 * Tests the bookkeeping of messages that still await a reply. One OwedReplies object stands for
 * one run: what it is told to owe counts as its own, and what it finds in the store when made
 * counts as owed by an earlier run. An entry ends through settle(), or through settleEcho() when
 * the client's own event comes back with a transaction id derived from the owed message. The ids
 * come from a static function without stored state, so a later run can recognise them.
 */
#include "core/bridge/owed_replies.h"

#include "matrix/store/store.h"

#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace zelvo::detail;

namespace {

const QString room = QStringLiteral("!chat:localhost");

class OwedRepliesTest : public ::testing::Test {
protected:
    // The file and the key belong to the fixture, so a second call within a test sees what the
    // first store wrote.
    std::unique_ptr<matrix::Store> openStore() const
    {
        return std::make_unique<matrix::Store>(dir_.filePath("matrix.db"), QStringLiteral("main"), key_);
    }

    // Builds the client's own event as the server returns it. Its event id is never that of the
    // owed message, so settling can rest only on the room and the unsigned data.
    static matrix::Event ownEcho(const QString& roomId, nlohmann::json unsignedData)
    {
        matrix::Event event;
        event.roomId = roomId;
        event.eventId = QStringLiteral("$echo");
        event.sender = QStringLiteral("@ai:localhost");
        event.type = QStringLiteral("m.room.encrypted");
        event.unsignedData = std::move(unsignedData);
        return event;
    }

    QTemporaryDir dir_;
    QByteArray key_ = matrix::Store::generateKey();
};

TEST_F(OwedRepliesTest, EveryReplyHasATransactionOfItsOwnThatAnyRunDerivesAlike)
{
    // Shared by all three loops: 2 messages, 3 kinds and 3 attempts must give 18 different ids.
    QSet<QString> seen;
    for (const QString eventId : {QStringLiteral("$eins"), QStringLiteral("$zwei")})
        for (const ReplyKind kind :
             {ReplyKind::answer, ReplyKind::tooLarge, ReplyKind::undecryptable})
            for (int attempt = 0; attempt < 3; ++attempt) {
                const QString id = OwedReplies::transactionId(eventId, kind, attempt);
                EXPECT_FALSE(seen.contains(id)) << id.toStdString();
                seen.insert(id);
                EXPECT_EQ(id, OwedReplies::transactionId(eventId, kind, attempt));
                // It stands in a URL path segment and says nothing of the message it answers.
                EXPECT_FALSE(id.contains(QLatin1Char('/')) || id.contains(eventId.mid(1))) << id.toStdString();
            }
}

TEST_F(OwedRepliesTest, WhatARunOwesIsOwedByAnEarlierRunAtTheNextStartUntilSettled)
{
    {
        auto store = openStore();
        // The first run. It ends with the block, leaving two of its three messages unsettled.
        OwedReplies first(*store);
        first.owe(room, QStringLiteral("$beantwortet"));
        first.owe(room, QStringLiteral("$offen"));
        first.owe(QStringLiteral("!anderer:localhost"), QStringLiteral("$auch-offen"));
        EXPECT_TRUE(first.owes(QStringLiteral("$offen")));
        // Owed, but by this run: the two questions are answered apart.
        EXPECT_FALSE(first.owedByEarlierRun(QStringLiteral("$offen")));
        EXPECT_TRUE(first.owedByEarlierRuns().isEmpty());
        first.settle(QStringLiteral("$beantwortet"));
        first.settle(QStringLiteral("$nie-geschuldet")); // changes nothing
    }
    auto store = openStore();
    OwedReplies next(*store);
    QStringList earlier;
    for (const OpenExchange& exchange : next.owedByEarlierRuns())
        earlier << exchange.roomId + QLatin1Char(' ') + exchange.eventId;
    // The unsettled messages come back in the order they were owed, across rooms.
    EXPECT_EQ(earlier, (QStringList{"!chat:localhost $offen", "!anderer:localhost $auch-offen"}));
    EXPECT_TRUE(next.owedByEarlierRun(QStringLiteral("$offen")));
    EXPECT_FALSE(next.owes(QStringLiteral("$beantwortet")));

    next.settle(QStringLiteral("$offen"));
    EXPECT_FALSE(next.owes(QStringLiteral("$offen")));
    // A further object on the same store finds one entry of the two, so settling reached the store
    // and not just the memory of next.
    EXPECT_EQ(OwedReplies(*store).owedByEarlierRuns().size(), 1);
}

TEST_F(OwedRepliesTest, OnlyTheEchoOfAReplyToTheMessageInItsRoomSettlesIt)
{
    const QString owed = QStringLiteral("$frage");
    // Attempts count from 0, so 1 is the second. The notice case below uses another kind, so
    // neither kind nor attempt is fixed for settling.
    const std::string answer = OwedReplies::transactionId(owed, ReplyKind::answer, 1).toStdString();
    // Two cases settle and five do not. An id that is a number, or absent, has to be passed over
    // without an error.
    const struct {
        const char* name;
        QString roomId;
        nlohmann::json unsignedData;
        bool settles;
    } cases[] = {
        {"the answer's second attempt", room, {{"transaction_id", answer}}, true},
        {"the too-large notice",
         room,
         {{"transaction_id", OwedReplies::transactionId(owed, ReplyKind::tooLarge, 0).toStdString()}},
         true},
        {"a reply to another message",
         room,
         {{"transaction_id", OwedReplies::transactionId("$andere", ReplyKind::answer, 0).toStdString()}},
         false},
        {"the same transaction in another room", "!anderer:localhost", {{"transaction_id", answer}}, false},
        {"a transaction of the client's own numbering", room, {{"transaction_id", "m1734.7"}}, false},
        {"a transaction that is no text", room, {{"transaction_id", 7}}, false},
        {"no transaction (sent by another device)", room, {{"age", 10}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = openStore();
        OwedReplies replies(*store);
        replies.owe(room, owed);
        // The event goes in as received; settleEcho has to find out itself which message, if any,
        // it answers.
        replies.settleEcho(ownEcho(c.roomId, c.unsignedData));
        EXPECT_EQ(replies.owes(owed), !c.settles);
        // Asks through a new object, to which an entry of replies looks like one of an earlier
        // run. This checks the stored state beside the one in memory.
        EXPECT_EQ(OwedReplies(*store).owedByEarlierRuns().isEmpty(), c.settles);
        // All cases share one file. Without this, the five cases that do not settle would leave
        // $frage behind for the next one.
        replies.settle(owed);
    }
}

} // namespace
