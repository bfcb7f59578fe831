/*
 * Checks how waiting undecrypted events survive damage and schema upgrades. One test spoils a
 * single row in several ways beside a good one, then reads both through a new store and inspects
 * the result and the captured log. The other turns a current file back into version 5 and opens it
 * again, which upgrades it. Both write through the store first and then alter the file over a
 * separate SQLite connection.
 */
#include "store_fixture.h"

#include "log_capture.h"

#include "matrix/store/secret_box.h"
#include "matrix/store/undecrypted_event_store.h"

#include <functional>

namespace matrix::test {
namespace {

using zelvo::test::LogCapture;

// Builds an event that is valid to keep. Its ciphertext contains "geheim", the marker the log is
// later searched for, so a logged content would be noticed.
UndecryptedEvent kept(const QString& eventId, const QString& sender = "@alice:localhost")
{
    Event event;
    event.roomId = "!r:localhost";
    event.eventId = eventId;
    event.sender = sender;
    event.type = "m.room.encrypted";
    event.originServerTs = 1'700'000'000'000;
    event.content = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "geheimer Text"}, {"session_id", "S"},
                     {"sender_key", "K"}};
    return {event, "no session", 1000, 0};
}

// Keeps the order of the list, so comparisons with it check the order of the events as well.
QStringList eventIds(const QList<UndecryptedEvent>& events)
{
    QStringList ids;
    for (const UndecryptedEvent& undecrypted : events)
        ids.append(undecrypted.event.eventId);
    return ids;
}

// A kept row that cannot be read would fail every later look at the kept events, and with it every
// sync: it is deleted, with one line that names its event ID and nothing of its content.
TEST_F(StoreTest, AKeptEventThatCannotBeReadIsDeletedAndTheOthersStay)
{
    const QString bad = "$kaputt";
    // Seals with the store's key and the context of the bad row: store name, a zero byte, then
    // "undecrypted_event:$kaputt". The value therefore opens, and the failure comes from the text
    // inside. The zero byte is added separately because it would end a string literal.
    const auto sealedAs = [&](const QByteArray& plain) {
        return SecretBox(key_).seal(plain, "main" + QByteArray(1, '\0') + "undecrypted_event:" + bad.toUtf8());
    };
    // Overwrites the sealed column directly, as the store itself would seal whatever it is given.
    const auto setValue = [&](const QByteArray& value) {
        sqlite::Database db(path());
        sqlite::Statement(db, "UPDATE undecrypted_events SET event = ?1 WHERE event_id = ?2").bindAll(value, bad).run();
    };
    // The defaults fit the cases that spoil "$kaputt"; a case with another event ID gives both its
    // ID and the text expected in the log.
    struct Case {
        const char* name;
        std::function<void(Store&)> spoil;
        QString eventId = "$kaputt";
        QString named = "deleted: $kaputt";
    };
    const Case cases[] = {
        {"kept by an older version without its time stamp",
         [&](Store& store) {
             UndecryptedEvent noTime = kept(bad);
             // Saving accepts a time of 0 and reading refuses it, which is how such a row gets
             // into the file here.
             noTime.event.originServerTs = 0;
             UndecryptedEventStore(store).saveUndecryptedEvent(noTime);
         }},
        // Named by "?" alone: its ID would write a line of its own.
        {"kept by an older version under an ID now refused",
         [&](Store& store) { UndecryptedEventStore(store).saveUndecryptedEvent(kept("$a\nZELVO-HTTP 200 gefälscht")); },
         "$a\nZELVO-HTTP 200 gefälscht", "deleted: ?"},
        {"a value that does not open", [&](Store& store) {
             UndecryptedEventStore(store).saveUndecryptedEvent(kept(bad));
             setValue("\x01 kein versiegelter Wert");
         }},
        {"the sealed value of another row", [&](Store& store) {
             UndecryptedEventStore(store).saveUndecryptedEvent(kept(bad));
             // The copied value is intact and sealed with the right key, but its context names
             // "$gut", so it must not open in the row of "$kaputt".
             sqlite::Database(path()).exec("UPDATE undecrypted_events SET event = (SELECT event FROM undecrypted_events "
                                           "WHERE event_id = '$gut') WHERE event_id = '$kaputt'");
         }},
        {"sealed text that is no JSON", [&](Store& store) {
             UndecryptedEventStore(store).saveUndecryptedEvent(kept(bad));
             // The string and the object are left unclosed, so opening works and parsing fails.
             setValue(sealedAs("{\"type\": \"geheimer Text"));
         }},
        {"sealed JSON that is no event", [&](Store& store) {
             UndecryptedEventStore(store).saveUndecryptedEvent(kept(bad));
             setValue(sealedAs(R"({"content": {"ciphertext": "geheimer Text"}})"));
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from an empty file, which makes the counts below independent of the
        // case before.
        open()->clear();
        // Has to be saved before the spoiling step, since one case copies its value from this row.
        UndecryptedEventStore(*open()).saveUndecryptedEvent(kept("$gut"));
        test.spoil(*open());
        // Counting does not remove the bad row. Without this check a spoiling step that stored
        // nothing would let the case pass.
        ASSERT_EQ(UndecryptedEventStore(*open()).undecryptedEventCount(), 2);

        // Starts after the rows are prepared, so just the lines from opening and reading are
        // counted.
        const LogCapture log;
        auto file = open();
        UndecryptedEventStore store(*file);
        EXPECT_EQ(eventIds(store.undecryptedEvents()), QStringList{"$gut"});
        EXPECT_FALSE(store.hasUndecryptedEvent(test.eventId));
        // A second store reads the file again. Had the bad row merely been skipped, this read
        // would report it too and the log would hold more than one line.
        EXPECT_EQ(eventIds(UndecryptedEventStore(*open()).undecryptedEvents()), QStringList{"$gut"});
        EXPECT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
        EXPECT_EQ(log.count(test.named), 1);
        EXPECT_EQ(log.count("geheim"), 0);
        // The refused ID contains a line break followed by this text; written out, it would look
        // like a log line of its own.
        EXPECT_EQ(log.count("ZELVO-HTTP"), 0);
    }
}

// Version 6 records each kept event's sender, so they are counted per sender. What a version-5 file
// kept survives and still reads; it counts under no sender.
TEST_F(StoreTest, FileOfVersionFiveKeepsItsWaitingEventsAndCountsThemPerSenderFromThenOn)
{
    UndecryptedEventStore(*open()).saveUndecryptedEvent(kept("$alt"));
    {
        sqlite::Database db(path());
        // The index goes first because SQLite refuses to drop a column that an index uses.
        db.exec("DROP INDEX undecrypted_events_by_sender");
        db.exec("ALTER TABLE undecrypted_events DROP COLUMN sender");
        db.exec("ALTER TABLE group_message_indices DROP COLUMN handled"); // came with version 7
        db.exec("ALTER TABLE identities DROP COLUMN verified_master"); // came with version 8
        db.exec("PRAGMA user_version = 5");
    }
    auto file = open();
    UndecryptedEventStore store(*file);
    // Opening has run the upgrades from 5 up to the current version.
    EXPECT_EQ(userVersion(path()), 8);
    store.saveUndecryptedEvent(kept("$neu"));
    store.saveUndecryptedEvent(kept("$mallory", "@mallory:localhost"));
    const QList<UndecryptedEvent> events = UndecryptedEventStore(*open()).undecryptedEvents();
    EXPECT_EQ(eventIds(events), QStringList({"$alt", "$neu", "$mallory"}));
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events[0].event.content["ciphertext"], "geheimer Text");
    // "$alt" was also from Alice, but its sender was lost with the column. She therefore counts 1
    // for "$neu", the empty sender counts 1 for "$alt", and with Mallory the total is 3.
    EXPECT_EQ(store.undecryptedEventCountFrom("@alice:localhost"), 1);
    EXPECT_EQ(store.undecryptedEventCountFrom("@mallory:localhost"), 1);
    EXPECT_EQ(store.undecryptedEventCountFrom(""), 1);
    EXPECT_EQ(store.undecryptedEventCount(), 3);
}

} // namespace
} // namespace matrix::test
