/*
 * Checks LibsecretStore against a real Secret Service inside the throw-away keyring session: round
 * trips through add, update and remove, how items are labelled and keyed, byte-exact values,
 * refusal of names D-Bus cannot carry, the automatic backend choice, and the locked state. Each
 * test gets a fresh store from the fixture, whose SetUp skips the test unless
 * QUILLORY_TEST_KEYRING is set. inspect reads items back with libsecret's own attribute search,
 * apart from the store, so counts, labels and schema are checked without relying on the store's
 * read.
 */
#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/Files.h"
#include "core/TempFolder.h"
#include "platform/KeyringSession.h"
#include "platform/linux/LibsecretStore.h"

namespace quillory {
namespace {

// Service attribute for most items; the expected label in the labelling test embeds it, so
// changing it means changing that text too.
constexpr std::string_view kService = "app.quillory.ipad.account";

// The label and attributes the item of (service, account) carries in the keyring, read back
// with libsecret's own search.
struct StoredItem {
    // Display label of the first matching item.
    std::string label;
    // Value of the item's "xdg:schema" attribute, empty when the item has none.
    std::string schema;
    // Number of items matching both attributes: 0 means absent, more than 1 means a write
    // duplicated the item.
    std::size_t count = 0;
};

// Searches only on "service" and "account" with no schema, so items match whatever schema they
// carry; only the first match's label and schema are read.
StoredItem inspect(std::string_view service, std::string_view account) {
    StoredItem found;
    // The table has no destroy functions: it borrows the key literals and the two local strings'
    // buffers, which stay alive until the table is unreffed at the end.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const std::string serviceText(service);
    const std::string accountText(account);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(serviceText.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(accountText.c_str()));
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    // SECRET_SEARCH_ALL returns every match rather than only the first, which is what lets count
    // expose a duplicate.
    GList* items = secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, nullptr);
    // g_list_length of an empty (null) list is 0, so an absent item gives count 0.
    found.count = g_list_length(items);
    if (items != nullptr) {
        auto* item = static_cast<SecretItem*>(items->data);
        gchar* label = secret_item_get_label(item);
        found.label = label;
        g_free(label);
        // secret_item_get_attributes hands back a table reference the caller owns, hence the unref
        // once the schema text is copied.
        GHashTable* stored = secret_item_get_attributes(item);
        const auto* schema = static_cast<const char*>(g_hash_table_lookup(stored, "xdg:schema"));
        found.schema = schema != nullptr ? schema : "";
        g_hash_table_unref(stored);
    }
    // Frees the list and drops the reference each listed item held.
    g_list_free_full(items, g_object_unref);
    g_object_unref(secrets);
    g_hash_table_unref(attributes);
    return found;
}

class LibsecretStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { QUILLORY_REQUIRE_TEST_KEYRING(); }
    LibsecretStore store;
};

// The order matters: an update of an absent account must report notFound and create nothing, so
// write has to fall back to its add step.
TEST_F(LibsecretStoreTest, RoundTripsThroughUpdateAddAndRemove) {
    EXPECT_EQ(store.read(kService, "never-written").status, SecretStatus::notFound);
    EXPECT_EQ(store.update(kService, "session", "one").status, SecretStatus::notFound);
    EXPECT_EQ(inspect(kService, "session").count, 0u) << "an update of nothing wrote an item";

    // A first write finds no item and reports the add step.
    const SecretWrite added = store.write(kService, "session", "one");
    EXPECT_EQ(added.status, SecretStatus::ok) << added.detail;
    EXPECT_EQ(added.step, SecretWriteStep::add);
    EXPECT_EQ(store.read(kService, "session").bytes, "one");

    // The second write to the same pair takes the update step; the count below proves it replaced
    // the item rather than adding one.
    const SecretWrite updated = store.write(kService, "session", "two");
    EXPECT_EQ(updated.status, SecretStatus::ok) << updated.detail;
    EXPECT_EQ(updated.step, SecretWriteStep::update);
    const SecretRead read = store.read(kService, "session");
    EXPECT_EQ(read.status, SecretStatus::ok) << read.detail;
    EXPECT_EQ(read.bytes, "two");
    EXPECT_EQ(inspect(kService, "session").count, 1u) << "the update made a second item";

    EXPECT_EQ(store.remove(kService, "session").status, SecretStatus::ok);
    EXPECT_EQ(store.read(kService, "session").status, SecretStatus::notFound);
    // Removing an already removed item reports notFound, not ok.
    EXPECT_EQ(store.remove(kService, "session").status, SecretStatus::notFound);
    EXPECT_EQ(store.remove(kService, "never-written").status, SecretStatus::notFound);
}

TEST_F(LibsecretStoreTest, ItemsAreLabelledAndKeyedByServiceAndAccount) {
    ASSERT_TRUE(store.write(kService, "ai.openai.uid-1", "sk-first").ok());
    ASSERT_TRUE(store.write(kService, "ai.openai.uid-2", "sk-second").ok());
    // The same account under another service is a distinct item, so an item is keyed by the pair.
    ASSERT_TRUE(store.write("other.service", "ai.openai.uid-1", "elsewhere").ok());

    EXPECT_EQ(store.read(kService, "ai.openai.uid-1").bytes, "sk-first");
    EXPECT_EQ(store.read(kService, "ai.openai.uid-2").bytes, "sk-second");
    EXPECT_EQ(store.read("other.service", "ai.openai.uid-1").bytes, "elsewhere");

    const StoredItem item = inspect(kService, "ai.openai.uid-1");
    EXPECT_EQ(item.count, 1u);
    // The label is "Quillory: " followed by the service, " / " and the account.
    EXPECT_EQ(item.label, "Quillory: app.quillory.ipad.account / ai.openai.uid-1");
    EXPECT_EQ(item.schema, LibsecretStore::schemaName);

    // Removing one pair leaves the sibling account and the same account under the other service
    // untouched.
    ASSERT_EQ(store.remove(kService, "ai.openai.uid-1").status, SecretStatus::ok);
    EXPECT_EQ(store.read(kService, "ai.openai.uid-2").bytes, "sk-second");
    EXPECT_EQ(store.read("other.service", "ai.openai.uid-1").bytes, "elsewhere");
}

TEST_F(LibsecretStoreTest, KeepsBytesAndUnicodeNamesExactly) {
    // The length argument keeps the embedded NUL bytes, 11 bytes in all; the loop also covers an
    // empty value and a 100000-byte one, all under a non-ASCII UTF-8 account name.
    const std::string binary("\0\xff\n{\"a\":1}\0", 11);
    for (const std::string& bytes : {binary, std::string(), std::string(100000, 'k')}) {
        ASSERT_TRUE(store.write(kService, "tài khoản 🔑", bytes).ok());
        const SecretRead read = store.read(kService, "tài khoản 🔑");
        ASSERT_EQ(read.status, SecretStatus::ok) << read.detail;
        EXPECT_EQ(read.bytes, bytes);
    }
}

TEST_F(LibsecretStoreTest, NamesTheBusCannotCarryAreRefused) {
    // "\xff\xfe" is not valid UTF-8 and "a\0b" holds a NUL; neither can travel as a D-Bus string,
    // so each operation must report failed with a detail rather than notFound.
    for (const std::string& account : {std::string("\xff\xfe"), std::string("a\0b", 3)}) {
        EXPECT_EQ(store.read(kService, account).status, SecretStatus::failed);
        const SecretWrite written = store.write(kService, account, "x");
        EXPECT_EQ(written.status, SecretStatus::failed);
        EXPECT_FALSE(written.detail.empty());
        EXPECT_EQ(store.remove(kService, account).status, SecretStatus::failed);
    }
}

TEST_F(LibsecretStoreTest, AutomaticChoiceFindsTheSecretService) {
    EXPECT_TRUE(LibsecretStore::reachable());
    // The data folder points into a scratch folder, so a file fallback would only write there.
    const testing::TempFolder scratch;
    Locations locations;
    locations.dataFolder = scratch.path();
    // With the default config and a reachable service, the factory picks LibsecretStore.
    const auto chosen = makeSecretStore(Config::defaults(), locations);
    EXPECT_NE(dynamic_cast<LibsecretStore*>(chosen.get()), nullptr);
}

// Runs in a keyring session of its own (see KeyringTest.cmake): it locks the keyring.
TEST_F(LibsecretStoreTest, LockedKeyringReportsLocked) {
    // Written before locking so "session" exists while the collection is locked.
    ASSERT_TRUE(store.write(kService, "session", "kept").ok());
    testing::lockDefaultCollection();

    // Each call asks for one unlock; with nobody to answer the prompt it stays locked.
    const SecretRead read = store.read(kService, "session");
    EXPECT_EQ(read.status, SecretStatus::locked) << read.detail;
    // No bytes come back for a locked item.
    EXPECT_FALSE(read.bytes);
    const SecretWrite updated = store.write(kService, "session", "changed");
    EXPECT_EQ(updated.status, SecretStatus::locked) << updated.detail;
    // While locked, write still tells an existing item (update step) from an absent one (add
    // step).
    EXPECT_EQ(updated.step, SecretWriteStep::update);
    const SecretWrite added = store.write(kService, "new-slot", "value");
    EXPECT_EQ(added.status, SecretStatus::locked) << added.detail;
    EXPECT_EQ(added.step, SecretWriteStep::add);
    EXPECT_EQ(store.remove(kService, "session").status, SecretStatus::locked);
    // An item that does not exist is still simply absent.
    EXPECT_EQ(store.read(kService, "never-written").status, SecretStatus::notFound);
}

}  // namespace
}  // namespace quillory
