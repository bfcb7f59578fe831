/*
 * Checks how the bridge's 32-byte store key is read from, or created in, a secure store, here one
 * held in memory. That store logs its operations and can be told to fail, so the tests see both
 * the returned key and whether anything was written.
 */
#include "core/bridge/store_key.h"

#include "memory_secure_store.h"
#include "run_task.h"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::detail;

namespace {

class StoreKeyTest : public ::testing::Test {
protected:
    test::MemorySecureStore secure;

    // Calls within one test share the same store, so a second call acts like a later start of the
    // program.
    StoreKey load() { return test::runTask(loadOrCreateStoreKey(secure)); }
};

TEST_F(StoreKeyTest, FirstUseCreatesAndKeepsARandomKey)
{
    const StoreKey first = load();
    EXPECT_TRUE(first.created);
    ASSERT_EQ(first.bytes.size(), 32);
    EXPECT_EQ(secure.items.value("zelvo_bridge_store_key"), QString::fromLatin1(first.bytes.toBase64()));

    // Clears the log of the first load, so the check below proves that the second one read once
    // and wrote nothing.
    secure.operations.clear();
    const StoreKey again = load();
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.bytes, first.bytes);
    EXPECT_EQ(secure.operations, QStringList{"read zelvo_bridge_store_key"});
}

TEST_F(StoreKeyTest, TwoStoresGetDifferentKeys)
{
    test::MemorySecureStore other;
    EXPECT_NE(load().bytes, test::runTask(loadOrCreateStoreKey(other)).bytes);
}

TEST_F(StoreKeyTest, MalformedItemIsReplaced)
{
    // The second item is valid base64 but decodes to 16 bytes, so the length must be checked as
    // well as the encoding.
    const QString malformed[] = {QStringLiteral("kein base64 !"), QString::fromLatin1(QByteArray(16, 'k').toBase64()),
                                 QString()};
    for (const QString& kept : malformed) {
        secure.items.insert("zelvo_bridge_store_key", kept);
        const StoreKey key = load();
        EXPECT_TRUE(key.created) << kept.toStdString();
        EXPECT_EQ(key.bytes.size(), 32);
        EXPECT_EQ(secure.items.value("zelvo_bridge_store_key"), QString::fromLatin1(key.bytes.toBase64()));
    }
}

TEST_F(StoreKeyTest, UnreadableKeychainIsNeverAnsweredWithANewKey)
{
    // A well-formed key is in place, so only the failing read can cause the error. The log then
    // shows that no write replaced it.
    secure.items.insert("zelvo_bridge_store_key", QString::fromLatin1(QByteArray(32, 'k').toBase64()));
    secure.failingReads.insert("zelvo_bridge_store_key");
    EXPECT_THROW(load(), GeneralError);
    EXPECT_EQ(secure.operations, QStringList{"read zelvo_bridge_store_key"});
}

TEST_F(StoreKeyTest, FailedWriteFailsInsteadOfUsingAKeyThatIsNotKept)
{
    secure.failingWrites.insert("zelvo_bridge_store_key");
    EXPECT_THROW(load(), GeneralError);
    EXPECT_FALSE(secure.items.contains("zelvo_bridge_store_key"));
}

} // namespace
