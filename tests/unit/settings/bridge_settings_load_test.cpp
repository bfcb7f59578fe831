/*
 * Checks how a settings record is read back from the secure store. One item holds a JSON object
 * with the plain fields, four more hold the secrets, and a load reads all five in a fixed order
 * whatever it finds. Each test fills the in-memory store, runs the load to its end and compares
 * the result with a default record that carries just the expected changes. Items that are missing,
 * damaged or unreadable leave defaults behind instead of making the load fail.
 */
#include "memory_secure_store.h"
#include "run_task.h"
#include "settings_fields.h"

#include "core/settings/bridge_settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelvo {
namespace {

using test::MemorySecureStore;
using test::runTask;
using test::settingsFields;

const QString homeserver = QStringLiteral("https://matrix.zelvo.test");

class BridgeSettingsLoad : public testing::Test {
protected:
    // Reads from the fixture's store, so a test has to put its items and failures in place before
    // calling this.
    BridgeSettings load() { return runTask(BridgeSettings::load(store, homeserver)); }

    // The defaults with `change` applied: what a load is expected to give.
    BridgeSettings expected(const std::function<void(BridgeSettings&)>& change = {})
    {
        BridgeSettings settings(store, homeserver);
        if (change)
            change(settings);
        return settings;
    }

    // Besides the items it keeps a log of accesses in operations, one text such as "read
    // zelvo_bridge_settings" for each. The log grows over several loads, so loops that compare it
    // clear it first.
    MemorySecureStore store;
};

// The log of exactly one load, in order: the JSON item first, then the token, then the three API
// keys.
const QStringList allReads = {
    QStringLiteral("read zelvo_bridge_settings"),
    QStringLiteral("read zelvo_bridge_ai_token"),
    QStringLiteral("read zelvo_bridge_anthropic_key"),
    QStringLiteral("read zelvo_bridge_openai_key"),
    QStringLiteral("read zelvo_bridge_gemini_key"),
};

TEST_F(BridgeSettingsLoad, EmptyKeychainGivesDefaultsAndReadsEveryItemInOrder)
{
    const BridgeSettings settings = load();

    EXPECT_EQ(settingsFields(settings), settingsFields(expected()));
    // The comparison above takes its defaults from the same constructor, so it would not notice a
    // changed default. These lines pin some of them to fixed values.
    EXPECT_EQ(settings.backend, BackendKind::claudeCli);
    EXPECT_EQ(settings.ollamaUrl, QStringLiteral("http://localhost:11434"));
    EXPECT_TRUE(settings.continueSession);
    EXPECT_FALSE(settings.isProvisioned());
    EXPECT_EQ(store.operations, allReads);
}

TEST_F(BridgeSettingsLoad, FullyStoredRecordIsTakenMemberByMember)
{
    // Each flag has the opposite of its default, so a member that was not read shows up in the
    // comparison. The array under "unknown" must be skipped, not treated as a member of a wrong
    // type.
    store.items[QStringLiteral("zelvo_bridge_settings")] = QStringLiteral(
        R"({"parentUserId":"@p:z","aiUserId":"@a:z","backend":"openai","model":"gpt-4o",)"
        R"("workingDir":"/w","ollamaUrl":"http://o:1","continueSession":false,"permWeb":true,)"
        R"("permDocker":true,"permSmartHome":true,"permFiles":true,"fullAccess":true,)"
        R"("autostartBridge":true,"unknown":[1,2]})");

    EXPECT_EQ(settingsFields(load()), settingsFields(expected([](BridgeSettings& s) {
                  s.parentUserId = QStringLiteral("@p:z");
                  s.aiUserId = QStringLiteral("@a:z");
                  s.backend = BackendKind::openAi;
                  s.model = QStringLiteral("gpt-4o");
                  s.workingDir = QStringLiteral("/w");
                  s.ollamaUrl = QStringLiteral("http://o:1");
                  s.continueSession = false;
                  s.permWeb = s.permDocker = s.permSmartHome = s.permFiles = s.fullAccess = true;
                  s.autostartBridge = true;
              })));
}

TEST_F(BridgeSettingsLoad, BackendIdMustMatchExactly)
{
    // Ids that differ in case, are cut short, empty or null fall back to claudeCli without
    // counting as damage. "gemini" and "gemini-cli" are two different backends, so matching by
    // prefix would pick the wrong one.
    const struct {
        const char* stored;
        BackendKind kind;
    } cases[] = {
        {R"("claude")", BackendKind::claudeCli},
        {R"("Ollama")", BackendKind::claudeCli},
        {R"("")", BackendKind::claudeCli},
        {"null", BackendKind::claudeCli},
        {R"("ollama")", BackendKind::ollama},
        {R"("codex-cli")", BackendKind::codexCli},
        {R"("gemini-cli")", BackendKind::geminiCli},
        {R"("anthropic-api")", BackendKind::anthropicApi},
        {R"("gemini")", BackendKind::gemini},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // %1 takes the stored text with its own quotes, so that null can stand there bare:
        // {"backend":null,"model":"m"}.
        store.items[QStringLiteral("zelvo_bridge_settings")]
            = QStringLiteral(R"({"backend":%1,"model":"m"})").arg(QString::fromUtf8(c.stored));
        const BridgeSettings settings = load();
        EXPECT_EQ(settings.backend, c.kind);
        EXPECT_EQ(settings.model, QStringLiteral("m")) << "reading must go on after the backend";
    }
}

// Damaged stored JSON: reading stops at the first member of a wrong type; the members before it
// keep their values, it and all later ones their defaults. The secrets are read regardless.
TEST_F(BridgeSettingsLoad, DamagedJsonKeepsDefaultsFromTheFirstWrongMemberOn)
{
    // What is left of the first case: the three members read before model. The valid workingDir,
    // URL and flags that follow the number 5 are given up.
    const auto identity = [](BridgeSettings& s) {
        s.parentUserId = QStringLiteral("@p:z");
        s.aiUserId = QStringLiteral("@a:z");
        s.backend = BackendKind::ollama;
    };
    // An empty change means that nothing is taken from the JSON. In the text that breaks off after
    // parentUserId even that member is lost, because the whole text has to parse before the first
    // member is read. Null is no wrong type: reading goes on past it, so permFiles still arrives
    // in the last case.
    const struct {
        const char* name;
        QString stored;
        std::function<void(BridgeSettings&)> change;
    } cases[] = {
        {"model is a number",
         QStringLiteral(R"({"parentUserId":"@p:z","aiUserId":"@a:z","backend":"ollama","model":5,)"
                        R"("workingDir":"/w","ollamaUrl":"http://o","continueSession":false,)"
                        R"("permWeb":true,"autostartBridge":true})"),
         identity},
        {"not JSON", QStringLiteral(R"({"parentUserId":"@p:z",)"), {}},
        {"a JSON array", QStringLiteral(R"([{"parentUserId":"@p:z"}])"), {}},
        {"a JSON string", QStringLiteral(R"("@p:z")"), {}},
        {"empty text", QString(), {}},
        {"first member is an object", QStringLiteral(R"({"parentUserId":{},"model":"m"})"), {}},
        {"backend is a boolean",
         QStringLiteral(R"({"parentUserId":"@p:z","backend":true,"model":"m"})"),
         [](BridgeSettings& s) { s.parentUserId = QStringLiteral("@p:z"); }},
        {"a flag holds a string",
         QStringLiteral(R"({"continueSession":false,"permWeb":"yes","permDocker":true})"),
         [](BridgeSettings& s) { s.continueSession = false; }},
        {"the last flag is a number",
         QStringLiteral(R"({"model":"m","fullAccess":true,"autostartBridge":1})"),
         [](BridgeSettings& s) {
             s.model = QStringLiteral("m");
             s.fullAccess = true;
         }},
        {"null and missing members keep the defaults",
         QStringLiteral(R"({"parentUserId":null,"ollamaUrl":null,"continueSession":null,)"
                        R"("permFiles":true})"),
         [](BridgeSettings& s) { s.permFiles = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.operations.clear();
        store.items[QStringLiteral("zelvo_bridge_settings")] = c.stored;
        // Stored in each case to show that damage in the JSON item does not keep the secrets from
        // being read.
        store.items[QStringLiteral("zelvo_bridge_ai_token")] = QStringLiteral("tok");

        const BridgeSettings settings = load();

        EXPECT_EQ(settingsFields(settings), settingsFields(expected([&](BridgeSettings& s) {
                      // Calling an empty std::function throws, and several cases leave change
                      // empty.
                      if (c.change)
                          c.change(s);
                      s.aiAccessToken = QStringLiteral("tok");
                  })));
        EXPECT_EQ(store.operations, allReads);
    }
}

TEST_F(BridgeSettingsLoad, ReadErrorsCountAsMissingItems)
{
    store.items[QStringLiteral("zelvo_bridge_settings")] = QStringLiteral(R"({"model":"m"})");
    store.items[QStringLiteral("zelvo_bridge_ai_token")] = QStringLiteral("tok");
    store.items[QStringLiteral("zelvo_bridge_openai_key")] = QStringLiteral("sk-o");
    store.items[QStringLiteral("zelvo_bridge_gemini_key")] = QStringLiteral("g");
    // Each change lists what survives when one item cannot be read. No anthropic key is stored, so
    // it stays absent throughout.
    const struct {
        const char* failingItem;
        std::function<void(BridgeSettings&)> change;
    } cases[] = {
        {"zelvo_bridge_settings",
         [](BridgeSettings& s) {
             // Only the model is lost here, as it is the one value kept in the JSON item.
             s.aiAccessToken = QStringLiteral("tok");
             s.openAiKey = QStringLiteral("sk-o");
             s.geminiKey = QStringLiteral("g");
         }},
        {"zelvo_bridge_ai_token",
         [](BridgeSettings& s) {
             s.model = QStringLiteral("m");
             s.openAiKey = QStringLiteral("sk-o");
             s.geminiKey = QStringLiteral("g");
         }},
        {"zelvo_bridge_openai_key",
         [](BridgeSettings& s) {
             s.model = QStringLiteral("m");
             s.aiAccessToken = QStringLiteral("tok");
             s.geminiKey = QStringLiteral("g");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingItem);
        store.operations.clear();
        // Replaces the list from the case before, so one item fails per load.
        store.failingReads = {QString::fromUtf8(c.failingItem)};
        EXPECT_EQ(settingsFields(load()), settingsFields(expected(c.change)));
        // The failed read is logged too and does not stop the ones after it: even when the first
        // item fails, all five reads appear.
        EXPECT_EQ(store.operations, allReads);
    }
}

TEST_F(BridgeSettingsLoad, SecretItemsDistinguishMissingFromEmpty)
{
    store.items[QStringLiteral("zelvo_bridge_ai_token")] = QString();
    store.items[QStringLiteral("zelvo_bridge_anthropic_key")] = QStringLiteral("sk-ant");
    store.items[QStringLiteral("zelvo_bridge_gemini_key")] = QString();

    const BridgeSettings settings = load();

    // An item that exists with empty text gives an optional holding an empty string, while the
    // openai item, which was not stored, gives nullopt. A check for emptiness alone would mix up
    // the two.
    EXPECT_EQ(settings.aiAccessToken, QString());
    EXPECT_EQ(settings.anthropicKey, QStringLiteral("sk-ant"));
    EXPECT_EQ(settings.openAiKey, std::nullopt);
    EXPECT_EQ(settings.geminiKey, QString());
}

TEST_F(BridgeSettingsLoad, HomeserverUrlComesOnlyFromTheDeployment)
{
    // A URL in the stored JSON must have no effect, or whoever can change that item could send the
    // bridge to another server. The model after it shows that the extra member does not stop the
    // reading.
    store.items[QStringLiteral("zelvo_bridge_settings")]
        = QStringLiteral(R"({"homeserverUrl":"https://evil.example","model":"m"})");

    const BridgeSettings settings = load();

    EXPECT_EQ(settings.homeserverUrl, homeserver);
    EXPECT_EQ(settings.model, QStringLiteral("m"));
}

TEST_F(BridgeSettingsLoad, NonAsciiAndEscapedTextsAreRead)
{
    store.items[QStringLiteral("zelvo_bridge_settings")] = QStringLiteral(
        R"({"parentUserId":"@jörg:zelvo.de","workingDir":"C:\\Pfad \"x\" — 🦀\n"})");

    const BridgeSettings settings = load();

    EXPECT_EQ(settings.parentUserId, QStringLiteral("@jörg:zelvo.de"));
    EXPECT_EQ(settings.workingDir, QStringLiteral("C:\\Pfad \"x\" — 🦀\n"));
}

} // namespace
} // namespace zelvo
