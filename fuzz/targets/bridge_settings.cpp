// The settings JSON item as the keychain hands it over, through BridgeSettings::load on an in-memory
// secure store (whose operations complete at once), then save and load again.
//
// Rules checked beyond "no crash": loading never fails, whatever the item holds; and what was
// loaded survives a save and a second load field for field.

#include "fuzz_support.h"
#include "memory_secure_store.h"
#include "settings_fields.h"

#include "core/settings/bridge_settings.h"

namespace {

const QString homeserver = QStringLiteral("https://matrix.zelvo.test");

zelvo::BridgeSettings load(zelvo::SecureStore& store)
{
    try {
        return zelvo::fuzz::completeNow(zelvo::BridgeSettings::load(store, homeserver));
    } catch (const std::exception& error) {
        zelvo::fuzz::broken("loading the settings failed", error.what());
    }
}

std::string joined(const std::vector<std::string>& fields)
{
    std::string text;
    for (const std::string& field : fields)
        text += field + '\n';
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvo::fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvo::test::MemorySecureStore store;
    store.items.insert(QStringLiteral("zelvo_bridge_settings"),
                       QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    store.items.insert(QStringLiteral("zelvo_bridge_ai_token"), QStringLiteral("syt_fuzz_token"));
    store.items.insert(QStringLiteral("zelvo_bridge_openai_key"), QStringLiteral("sk-fuzz"));

    zelvo::BridgeSettings first = load(store);
    zelvo::fuzz::completeNow(first.save());
    const zelvo::BridgeSettings second = load(store);
    const std::string before = joined(zelvo::test::settingsFields(first));
    const std::string after = joined(zelvo::test::settingsFields(second));
    if (before != after)
        zelvo::fuzz::broken("settings changed through save and load", before + "--- became ---\n" + after);
    return 0;
}
