#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>

// Helpers for tests that with-keyring.sh runs inside a throw-away D-Bus session and keyring.
namespace quillory::testing {

inline bool insideTestKeyring() {
    return std::getenv("QUILLORY_TEST_KEYRING") != nullptr;
}

// Run directly, these tests would write to (and lock) the user's own keyring: they only run
// through with-keyring.sh, which CTest uses.
#define QUILLORY_REQUIRE_TEST_KEYRING()                                                      \
    do {                                                                                     \
        if (!::quillory::testing::insideTestKeyring()) {                                     \
            GTEST_SKIP() << "run through tests/platform/with-keyring.sh (ctest -L keyring)"; \
        }                                                                                    \
    } while (false)

// Locks the default collection of the session's Secret Service, as a screen lock would.
inline void lockDefaultCollection() {
    GError* error = nullptr;
    std::unique_ptr<SecretService, void (*)(void*)> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error), g_object_unref);
    ASSERT_TRUE(service) << (error != nullptr ? error->message : "no service");
    std::unique_ptr<SecretCollection, void (*)(void*)> collection(
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, nullptr, &error),
        g_object_unref);
    ASSERT_TRUE(collection) << (error != nullptr ? error->message : "no default collection");
    GList single{};
    single.data = collection.get();
    const gint locked = secret_service_lock_sync(service.get(), &single, nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error->message : "";
    g_clear_error(&error);
    ASSERT_EQ(locked, 1) << message;
}

}  // namespace quillory::testing
