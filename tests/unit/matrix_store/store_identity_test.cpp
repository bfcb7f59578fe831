// A user's identity keeps, beside the master key pinned on first sight, the one verified interactively.
#include "store_fixture.h"

#include "matrix/store/device_key_store.h"

namespace matrix::test {
namespace {

StoredIdentity pinned(const QString& master)
{
    StoredIdentity identity;
    identity.master = {{"user_id", "@owner:localhost"}};
    identity.pinnedMaster = master;
    return identity;
}

TEST_F(StoreTest, TheVerifiedMasterKeyOutlivesTheConnection)
{
    StoredIdentity identity = pinned("M1");
    identity.verifiedMaster = "M1";
    DeviceKeyStore(*open()).saveIdentity("@owner:localhost", identity);
    const std::optional<StoredIdentity> read = DeviceKeyStore(*open()).identity("@owner:localhost");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->verifiedMaster, "M1");
    EXPECT_EQ(read->pinnedMaster, "M1");
    EXPECT_FALSE(DeviceKeyStore(*open("other")).identity("@owner:localhost"));
}

// A file of version 7 knew only first-use pins: they stay pinned, none of them verified.
TEST_F(StoreTest, FileOfVersionSevenKeepsItsPinsAsFirstUse)
{
    DeviceKeyStore(*open()).saveIdentity("@owner:localhost", pinned("M1"));
    {
        sqlite::Database db(path());
        db.exec("ALTER TABLE identities DROP COLUMN verified_master");
        db.exec("PRAGMA user_version = 7");
    }
    auto file = open();
    EXPECT_EQ(userVersion(path()), 8);
    const std::optional<StoredIdentity> read = DeviceKeyStore(*file).identity("@owner:localhost");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pinnedMaster, "M1");
    EXPECT_TRUE(read->verifiedMaster.isEmpty());
    EXPECT_EQ(read->master, pinned("M1").master);
}

} // namespace
} // namespace matrix::test
