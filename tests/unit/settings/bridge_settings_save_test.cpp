/*
 * Checks how a settings record is written to the secure store and that a later load gives it back.
 * A save writes the JSON item first, then the AI token, then the three API keys, and stops at the
 * first step that fails. An absent token leaves the stored one alone, whereas an absent or empty
 * API key deletes its item. Clearing the identity therefore removes the token by a step of its own
 * before it saves the rest. The tests watch the store's items and its log of operations.
 */
#include "memory_secure_store.h"
#include "run_task.h"
#include "settings_fields.h"

#include "common/errors.h"
#include "core/settings/bridge_settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelvo {
namespace {

using test::fillAllFields;
using test::MemorySecureStore;
using test::runTask;
using test::settingsFields;

const QString homeserver = QStringLiteral("https://matrix.zelvo.test");
const QString settingsItem = QStringLiteral("zelvo_bridge_settings");
const QString tokenItem = QStringLiteral("zelvo_bridge_ai_token");

class BridgeSettingsSave : public testing::Test {
protected:
    BridgeSettings load() { return runTask(BridgeSettings::load(store, homeserver)); }

    MemorySecureStore store;
    // Has to come after store: members are built in the order of their declaration, and this one
    // takes the store in its constructor.
    BridgeSettings settings{store, homeserver};
};

TEST_F(BridgeSettingsSave, JsonIsCompactWithThirteenMembersInOrder)
{
    // The result is compared as exact text, so a blank, a changed order or a renamed member fails.
    // Absent ids are written as null, not left out.
    const struct {
        const char* name;
        std::function<void(BridgeSettings&)> change;
        QString json;
    } cases[] = {
        {"defaults",
         {},
         QStringLiteral(
             R"({"parentUserId":null,"aiUserId":null,"backend":"claude-cli","model":"",)"
             R"("workingDir":"","ollamaUrl":"http://localhost:11434","continueSession":true,)"
             R"("permWeb":false,"permDocker":false,"permSmartHome":false,"permFiles":false,)"
             R"("fullAccess":false,"autostartBridge":false})")},
        {"every field set, non-ASCII written as is",
         [](BridgeSettings& s) {
             fillAllFields(s);
             // Set but empty, so it is written as "" where an absent id would give null.
             s.aiUserId = QString();
             s.model = QStringLiteral("say \"hi\"\\\n\t\x01");
         },
         QStringLiteral(
             R"({"parentUserId":"@anna:zelvo.de","aiUserId":"","backend":"gemini-cli",)"
             R"("model":"say \"hi\"\\\n\t\u0001","workingDir":"/Users/anna/Projekte/Übung „eins“",)"
             R"("ollamaUrl":"http://192.168.1.20:11434","continueSession":false,"permWeb":true,)"
             R"("permDocker":true,"permSmartHome":true,"permFiles":true,"fullAccess":true,)"
             R"("autostartBridge":true})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeSettings record(store, homeserver);
        if (c.change)
            c.change(record);
        runTask(record.save());
        EXPECT_EQ(store.items.value(settingsItem).toStdString(), c.json.toStdString());
    }
}

TEST_F(BridgeSettingsSave, BrokenUtf16InATextStillSaves)
{
    // 0xD800 is the first half of a surrogate pair, and the "b" after it is no second half, so the
    // text is not valid UTF-16.
    settings.workingDir = QStringLiteral("/a") + QChar(0xD800) + QStringLiteral("b");

    runTask(settings.save());

    // Qt encodes the lone surrogate as "?", so the JSON stays valid UTF-8.
    EXPECT_EQ(load().workingDir, QStringLiteral("/a?b"));
}

TEST_F(BridgeSettingsSave, WritesItemsStrictlyInOrder)
{
    // The token and the API keys follow different rules. An absent token causes no operation and
    // an empty one is written; for a key, absent and empty both lead to a remove, even when
    // nothing is stored under it.
    const struct {
        const char* name;
        std::function<void(BridgeSettings&)> change;
        QStringList operations;
    } cases[] = {
        {"token and all keys present",
         [](BridgeSettings& s) {
             s.aiAccessToken = QStringLiteral("t");
             s.anthropicKey = QStringLiteral("a");
             s.openAiKey = QStringLiteral("o");
             s.geminiKey = QStringLiteral("g");
         },
         {QStringLiteral("write zelvo_bridge_settings"),
          QStringLiteral("write zelvo_bridge_ai_token"),
          QStringLiteral("write zelvo_bridge_anthropic_key"),
          QStringLiteral("write zelvo_bridge_openai_key"),
          QStringLiteral("write zelvo_bridge_gemini_key")}},
        {"absent token untouched, empty and absent keys deleted",
         [](BridgeSettings& s) {
             // The openai key is left absent and the token too, so this case shows both kinds of
             // missing key as well as the missing token step.
             s.anthropicKey = QString();
             s.geminiKey = QStringLiteral("g");
         },
         {QStringLiteral("write zelvo_bridge_settings"),
          QStringLiteral("remove zelvo_bridge_anthropic_key"),
          QStringLiteral("remove zelvo_bridge_openai_key"),
          QStringLiteral("write zelvo_bridge_gemini_key")}},
        {"empty token is written",
         [](BridgeSettings& s) { s.aiAccessToken = QString(); },
         {QStringLiteral("write zelvo_bridge_settings"),
          QStringLiteral("write zelvo_bridge_ai_token"),
          QStringLiteral("remove zelvo_bridge_anthropic_key"),
          QStringLiteral("remove zelvo_bridge_openai_key"),
          QStringLiteral("remove zelvo_bridge_gemini_key")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.operations.clear();
        BridgeSettings record(store, homeserver);
        c.change(record);
        runTask(record.save());
        EXPECT_EQ(store.operations, c.operations);
    }
}

TEST_F(BridgeSettingsSave, AbsentTokenLeavesTheStoredTokenAlone)
{
    // Put in the store directly, while the record itself has no token. Saving such a record must
    // not be taken as a wish to delete; clearIdentity is the way to remove a stored token.
    store.items[tokenItem] = QStringLiteral("earlier-token");

    runTask(settings.save());

    EXPECT_EQ(store.items.value(tokenItem), QStringLiteral("earlier-token"));
}

TEST_F(BridgeSettingsSave, FirstFailingWriteEndsSaveAndKeepsTheRecord)
{
    // The order in which save goes through the items. The loop lets each of the five steps fail
    // once and derives from this list what must have happened before.
    const QStringList order
        = {settingsItem, tokenItem, QStringLiteral("zelvo_bridge_anthropic_key"),
           QStringLiteral("zelvo_bridge_openai_key"), QStringLiteral("zelvo_bridge_gemini_key")};
    for (int failing = 0; failing < order.size(); ++failing) {
        SCOPED_TRACE(order[failing].toStdString());
        // Assigning empties the items, the log and the failures, while settings goes on using this
        // same object.
        store = MemorySecureStore();
        // This makes a remove fail as well as a write, which the openai step below depends on.
        store.failingWrites = {order[failing]};
        fillAllFields(settings);
        settings.openAiKey.reset(); // the openai step is a delete, which must stop it just the same
        const auto before = settingsFields(settings);

        try {
            runTask(settings.save());
            ADD_FAILURE() << "save did not fail";
        } catch (const GeneralError& error) {
            // The message has to end with the name of the item, so that the user can tell which
            // one failed.
            EXPECT_TRUE(error.message().endsWith(order[failing]));
        }

        // The failing step is logged as well: when the third item fails, two writes and the failed
        // one make three operations, and nothing follows them. The check is fatal because last()
        // below needs a list that is not empty.
        ASSERT_EQ(store.operations.size(), failing + 1);
        EXPECT_TRUE(store.operations.last().endsWith(QLatin1Char(' ') + order[failing]));
        QStringList written = order.mid(0, failing);
        // The openai step deletes, so it leaves no item. If the gemini item fails, four steps have
        // succeeded but only three items exist: settings, token and anthropic key. The sorting
        // matches the ascending order of the store's keys.
        written.removeAll(QStringLiteral("zelvo_bridge_openai_key"));
        written.sort();
        EXPECT_EQ(store.items.keys(), written);
        // A failed save leaves the record as it was, so the caller can save it again.
        EXPECT_EQ(settingsFields(settings), before);
    }
}

TEST_F(BridgeSettingsSave, ClearIdentityDeletesTheTokenThenSavesTheRest)
{
    fillAllFields(settings);
    // Stores a token first so that there is one to delete; the log is then cleared to show the
    // steps of clearIdentity alone.
    runTask(settings.save());
    store.operations.clear();

    runTask(settings.clearIdentity());

    // The token goes first. The save that follows has no token step, because the record's token is
    // absent by then.
    EXPECT_EQ(store.operations,
              QStringList({QStringLiteral("remove zelvo_bridge_ai_token"),
                           QStringLiteral("write zelvo_bridge_settings"),
                           QStringLiteral("write zelvo_bridge_anthropic_key"),
                           QStringLiteral("write zelvo_bridge_openai_key"),
                           QStringLiteral("write zelvo_bridge_gemini_key")}));
    EXPECT_FALSE(store.items.contains(tokenItem));
    EXPECT_TRUE(store.items.value(settingsItem)
                    .startsWith(QStringLiteral(
                        R"({"parentUserId":null,"aiUserId":null,"backend":"gemini-cli",)")));

    // Only the two user ids and the token are cleared; the backend, the permissions and the API
    // keys stay. The same expectation has to hold for the record in memory and for one loaded
    // again.
    BridgeSettings expected(store, homeserver);
    fillAllFields(expected);
    expected.parentUserId.reset();
    expected.aiUserId.reset();
    expected.aiAccessToken.reset();
    EXPECT_EQ(settingsFields(settings), settingsFields(expected));
    EXPECT_EQ(settingsFields(load()), settingsFields(expected));
    EXPECT_FALSE(load().isProvisioned());
}

TEST_F(BridgeSettingsSave, ClearIdentityStopsWhenTheTokenCannotBeDeleted)
{
    fillAllFields(settings);
    store.failingWrites = {tokenItem};

    EXPECT_THROW(runTask(settings.clearIdentity()), GeneralError);

    // The failed remove is the only operation, so the ids in the JSON item are not cleared while
    // the token is still stored.
    EXPECT_EQ(store.operations, QStringList(QStringLiteral("remove zelvo_bridge_ai_token")));
}

TEST_F(BridgeSettingsSave, RoundTripKeepsAllFields)
{
    const struct {
        const char* name;
        std::function<void(BridgeSettings&)> change;
        // Turns the saved record into the one a load must give, where the two differ; empty where
        // they are equal.
        std::function<void(BridgeSettings&)> expectedAfterLoad;
    } cases[] = {
        {"every field set", fillAllFields, {}},
        {"defaults", [](BridgeSettings&) {}, {}},
        {"empty API keys come back absent",
         [](BridgeSettings& s) {
             fillAllFields(s);
             // Empty keys are deleted on save, so the load finds no items and gives nullopt. An
             // empty token is written and comes back as an empty text.
             s.anthropicKey = s.openAiKey = s.geminiKey = QString();
         },
         [](BridgeSettings& s) { s.anthropicKey = s.openAiKey = s.geminiKey = std::nullopt; }},
        {"empty token comes back empty and unprovisioned",
         [](BridgeSettings& s) {
             fillAllFields(s);
             s.aiAccessToken = QString();
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new store the second case would load the token of the first: its record has
        // none, and saving that leaves the stored one in place.
        store = MemorySecureStore();
        BridgeSettings record(store, homeserver);
        c.change(record);
        runTask(record.save());
        // Must come after save, since it alters the record that was saved.
        if (c.expectedAfterLoad)
            c.expectedAfterLoad(record);

        const BridgeSettings loaded = load();

        EXPECT_EQ(settingsFields(loaded), settingsFields(record));
        EXPECT_EQ(loaded.isProvisioned(), record.isProvisioned());
    }
}

TEST_F(BridgeSettingsSave, EverySecretStaysInItsOwnItem)
{
    fillAllFields(settings);
    runTask(settings.save());
    // The values are taken from the record with *, which needs fillAllFields to have set all four
    // optionals.
    const struct {
        QString value;
        QString item;
    } secrets[] = {
        {*settings.aiAccessToken, tokenItem},
        {*settings.anthropicKey, QStringLiteral("zelvo_bridge_anthropic_key")},
        {*settings.openAiKey, QStringLiteral("zelvo_bridge_openai_key")},
        {*settings.geminiKey, QStringLiteral("zelvo_bridge_gemini_key")},
    };
    // The JSON item and the four secrets, with nothing else beside them.
    ASSERT_EQ(store.items.size(), 5);
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret.item.toStdString());
        EXPECT_EQ(store.items.value(secret.item), secret.value);
        // Looks for the secret inside each other value, so a copy within the JSON text is found as
        // well as a misplaced item.
        for (auto item = store.items.cbegin(); item != store.items.cend(); ++item) {
            if (item.key() != secret.item) {
                EXPECT_FALSE(item.value().contains(secret.value)) << item.key().toStdString();
            }
        }
    }
}

} // namespace
} // namespace zelvo
