/*
 * Stores, reads and removes secret items in the session's Secret Service through libsecret's
 * synchronous calls, one item per (service, account) pair. Each public method first calls open,
 * which checks both names, connects to the service and builds the attribute table. Then read,
 * update and remove search by that table under the shared schema, while add stores straight into
 * the default collection. GLib and libsecret handles live in unique_ptr wrappers and GErrors in
 * ErrorSlot, so every early return frees them, and failureOf turns each library error into a
 * SecretOutcome. reachable stands apart: it only queries the session bus daemon.
 */
#include "platform/linux/LibsecretStore.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace quillory {

namespace {

// Owning wrappers for the GLib and libsecret handles used below.
struct ObjectUnref {
    // Each deleter calls the free function the library names for that handle type; unique_ptr
    // never calls its deleter on nullptr, so these functions never see null.
    void operator()(void* object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ObjectListFree {
    // Frees the list cells and drops one reference on each item in them, since search results own
    // both.
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct StrvFree {
    // g_variant_get_strv hands back only the array, whose strings point into the GVariant, so the
    // array alone is freed here.
    void operator()(const gchar** strv) const { g_free(static_cast<gpointer>(strv)); }
};

template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ItemList = std::unique_ptr<GList, ObjectListFree>;

// Receives the GError of one C call and frees it.
class ErrorSlot {
  public:
    ErrorSlot() = default;
    ~ErrorSlot() { clear(); }
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;

    // Frees any earlier error before handing out the slot, because GLib requires *error to be NULL
    // when a call may set it; that lets one slot serve several calls in a row, as in
    // unlockDefaultCollection and reachable.
    GError** out() {
        clear();
        return &error_;
    }
    const GError* get() const { return error_; }

  private:
    void clear() {
        if (error_ != nullptr) {
            g_error_free(error_);
            error_ = nullptr;
        }
    }
    GError* error_ = nullptr;
};

// The one place where a libsecret or GLib error becomes an outcome. `fallback` words a failure
// the library reported without a GError.
SecretOutcome failureOf(const GError* error, std::string_view fallback) {
    // Some libsecret calls can fail without setting a GError; the caller's fallback then words the
    // failure.
    if (error == nullptr) {
        return {SecretStatus::failed, std::string(fallback)};
    }
    const std::string message = error->message != nullptr ? error->message : "";
    // Only SECRET_ERROR_IS_LOCKED maps to locked, which is what lets add retry after an unlock;
    // every other error, D-Bus ones included, becomes failed with the library's message, or the
    // fallback when that message is empty.
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        return {SecretStatus::locked, message};
    }
    return {SecretStatus::failed, message.empty() ? std::string(fallback) : message};
}

const SecretSchema* schema() {
    // Built once on first use, and a function-local static is initialised thread-safely; made{}
    // zeroes the unused attribute entries, and the first entry with a null name ends the list
    // libsecret reads, so only service and account are matched.
    static const SecretSchema value = [] {
        SecretSchema made{};
        made.name = LibsecretStore::schemaName.data();
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &value;
}

// Marks stored values as opaque bytes, since update and add accept any byte string.
constexpr const char* kContentType = "application/octet-stream";

// Everything one call needs: the service connection and the attributes naming the item.
struct Target {
    // service holds the reference from secret_service_get_sync; attributes maps "service" and
    // "account" to copies that the table frees itself.
    ObjectPtr<SecretService> service;
    AttributesPtr attributes;
    std::string label;
};

// D-Bus carries attribute values as UTF-8 strings without NUL characters; anything else is
// refused here instead of reaching GLib's assertions.
bool validName(std::string_view text) {
    // An empty view may carry a null data pointer, so a literal empty string goes in instead; the
    // explicit length makes an embedded NUL fail validation instead of ending the text early.
    return g_utf8_validate(text.empty() ? "" : text.data(), static_cast<gssize>(text.size()),
                           nullptr) != FALSE;
}

std::optional<Target> open(std::string_view service, std::string_view account,
                           SecretOutcome& failure) {
    // Names are checked before connecting, so a bad name never costs a D-Bus round trip.
    if (!validName(service) || !validName(account)) {
        failure = {SecretStatus::failed,
                   "Secret item names must be UTF-8 text without NUL characters"};
        return std::nullopt;
    }
    ErrorSlot error;
    Target target;
    target.service.reset(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!target.service) {
        failure = failureOf(error.get(), "The Secret Service is not available");
        return std::nullopt;
    }
    // These copies supply the NUL-terminated text g_strdup needs, as a string_view need not end in
    // NUL.
    const std::string serviceText(service);
    const std::string accountText(account);
    // The table frees keys and values with g_free, so each insert hands over fresh g_strdup
    // copies.
    target.attributes.reset(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(target.attributes.get(), g_strdup("service"),
                        g_strdup(serviceText.c_str()));
    g_hash_table_insert(target.attributes.get(), g_strdup("account"),
                        g_strdup(accountText.c_str()));
    // Service "mail" and account "a" give a label ending in "mail / a"; only add uses it, as the
    // stored item's display label.
    target.label = "Quillory: " + serviceText + " / " + accountText;
    return target;
}

// libsecret's flags are a C enum, which C++ does not combine with | into the enum type; remove
// needs SECRET_SEARCH_UNLOCK | SECRET_SEARCH_ALL.
SecretSearchFlags operator|(SecretSearchFlags a, SecretSearchFlags b) {
    return static_cast<SecretSearchFlags>(static_cast<int>(a) | static_cast<int>(b));
}

// Matching items; unlocks them first when `flags` say so (one prompt at most).
ItemList search(const Target& target, SecretSearchFlags flags, SecretOutcome& failure) {
    ErrorSlot error;
    ItemList items(secret_service_search_sync(
        target.service.get(), schema(), target.attributes.get(), flags, nullptr, error.out()));
    // Only the GError marks a failed search: a null list with no error means nothing matched, so
    // failure is reset to ok and callers check it before testing the list.
    if (error.get() != nullptr) {
        failure = failureOf(error.get(), "The Secret Service search failed");
        return nullptr;
    }
    failure = {};
    return items;
}

SecretValuePtr valueOf(std::string_view bytes) {
    // The explicit length keeps embedded NUL bytes, and an empty input passes a literal "" so the
    // data pointer is never null.
    return SecretValuePtr(secret_value_new(bytes.empty() ? "" : bytes.data(),
                                           static_cast<gssize>(bytes.size()), kContentType));
}

// Asks the service once to unlock the default collection; true when it is unlocked now.
bool unlockDefaultCollection(SecretService* service) {
    ErrorSlot error;
    // Resolves the default alias to its collection; without one there is nothing to unlock.
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (!collection) {
        return false;
    }
    // A stack GList with zeroed links serves as a one-element list for the unlock call without
    // allocating; it points at collection, which stays alive until the function returns.
    GList single{};
    single.data = collection.get();
    const gint unlocked =
        secret_service_unlock_sync(service, &single, nullptr, nullptr, error.out());
    // The unlock call returns how many objects it unlocked; 0 without an error still counts as
    // locked.
    return error.get() == nullptr && unlocked > 0;
}

}  // namespace

SecretRead LibsecretStore::read(std::string_view service, std::string_view account) {
    SecretOutcome failure;
    const auto target = open(service, account, failure);
    if (!target) {
        return {failure.status, std::move(failure.detail), std::nullopt};
    }
    // No unlock prompt for a read: reads happen on every library request, some with the
    // account service's lock held, and one prompt must not hold them all up. A locked
    // collection is reported as locked; writes (a sign-in) may still ask to unlock.
    const ItemList items = search(*target, SECRET_SEARCH_LOAD_SECRETS, failure);
    if (!failure.ok()) {
        return {failure.status, std::move(failure.detail), std::nullopt};
    }
    // A null list with an ok outcome means no item has this service and account.
    if (!items) {
        return {SecretStatus::notFound, {}, std::nullopt};
    }
    // Without SECRET_SEARCH_ALL libsecret returns at most one item, so the first node is the
    // match.
    auto* item = static_cast<SecretItem*>(items->data);
    // secret_item_get_secret returns a new reference, owned here, or null when the secret has not
    // been loaded.
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
        if (secret_item_get_locked(item) != FALSE) {
            return {SecretStatus::locked, "The secret item is locked", std::nullopt};
        }
        // The secret did not come with the search: load it on its own so that the service says
        // why.
        ErrorSlot error;
        if (secret_item_load_secret_sync(item, nullptr, error.out()) == FALSE) {
            failure = failureOf(error.get(), "The secret could not be loaded");
            return {failure.status, std::move(failure.detail), std::nullopt};
        }
        // A second look after loading: a null value now means either a lock or an item that holds
        // no secret.
        value.reset(secret_item_get_secret(item));
        if (!value) {
            if (secret_item_get_locked(item) != FALSE) {
                return {SecretStatus::locked, "The secret item is locked", std::nullopt};
            }
            return {SecretStatus::failed, "The secret item holds no secret", std::nullopt};
        }
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // Built with the explicit length, so secrets containing NUL bytes come back whole; data is
    // checked for null before std::string reads it.
    return {SecretStatus::ok, {}, std::string(data != nullptr ? data : "", length)};
}

SecretOutcome LibsecretStore::update(std::string_view service, std::string_view account,
                                     std::string_view bytes) {
    SecretOutcome failure;
    const auto target = open(service, account, failure);
    if (!target) {
        return failure;
    }
    // SECRET_SEARCH_UNLOCK may show the service's unlock prompt, which writes are allowed to do,
    // unlike read; only the first match is rewritten.
    const ItemList items = search(*target, SECRET_SEARCH_UNLOCK, failure);
    if (!failure.ok()) {
        return failure;
    }
    // update never creates an item; notFound lets the caller turn to add.
    if (!items) {
        return {SecretStatus::notFound, {}};
    }
    const SecretValuePtr value = valueOf(bytes);
    ErrorSlot error;
    if (secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), value.get(), nullptr,
                                    error.out()) == FALSE) {
        return failureOf(error.get(), "The secret could not be updated");
    }
    return {};
}

SecretOutcome LibsecretStore::add(std::string_view service, std::string_view account,
                                  std::string_view bytes) {
    SecretOutcome failure;
    const auto target = open(service, account, failure);
    if (!target) {
        return failure;
    }
    const SecretValuePtr value = valueOf(bytes);
    // A lambda so the identical store call can run a second time after an unlock.
    const auto store = [&] {
        ErrorSlot error;
        if (secret_service_store_sync(target->service.get(), schema(), target->attributes.get(),
                                      SECRET_COLLECTION_DEFAULT, target->label.c_str(), value.get(),
                                      nullptr, error.out()) == FALSE) {
            return failureOf(error.get(), "The secret could not be stored");
        }
        return SecretOutcome{};
    };
    SecretOutcome outcome = store();
    // Retries exactly once, and only for a locked outcome whose default collection did unlock;
    // otherwise the first outcome, locked included, is returned.
    if (outcome.status == SecretStatus::locked && unlockDefaultCollection(target->service.get())) {
        outcome = store();
    }
    return outcome;
}

SecretOutcome LibsecretStore::remove(std::string_view service, std::string_view account) {
    SecretOutcome failure;
    const auto target = open(service, account, failure);
    if (!target) {
        return failure;
    }
    // SECRET_SEARCH_ALL returns every item with these attributes, so duplicates are all deleted,
    // not just the first.
    const ItemList items = search(*target, SECRET_SEARCH_UNLOCK | SECRET_SEARCH_ALL, failure);
    if (!failure.ok()) {
        return failure;
    }
    if (!items) {
        return {SecretStatus::notFound, {}};
    }
    // Stops at the first failed delete; items deleted before it stay deleted and the rest remain.
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        ErrorSlot error;
        if (secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, error.out()) ==
            FALSE) {
            return failureOf(error.get(), "The secret could not be deleted");
        }
    }
    return {};
}

bool LibsecretStore::reachable() {
    constexpr const char* kBusName = "org.freedesktop.secrets";
    constexpr gint kTimeoutMs = 2000;
    ErrorSlot error;
    // Without a session bus no Secret Service can be reached or activated.
    const ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        return false;
    }
    // Both queries go to the bus daemon itself, never to the secrets service, so no keyring prompt
    // or start-up can delay this; each waits at most kTimeoutMs.
    const auto ask = [&](const char* method, GVariant* parameters) {
        return VariantPtr(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, error.out()));
    };
    const VariantPtr owned = ask("NameHasOwner", g_variant_new("(s)", kBusName));
    // The reply type is checked before g_variant_get, which expects the exact format; a failed or
    // unexpected reply falls through to the activation check.
    if (owned && g_variant_is_of_type(owned.get(), reinterpret_cast<const GVariantType*>("(b)"))) {
        gboolean hasOwner = FALSE;
        g_variant_get(owned.get(), "(b)", &hasOwner);
        if (hasOwner != FALSE) {
            return true;
        }
    }
    // Not running now: the name still counts when the bus can start it on demand.
    const VariantPtr activatable = ask("ListActivatableNames", nullptr);
    if (!activatable ||
        !g_variant_is_of_type(activatable.get(), reinterpret_cast<const GVariantType*>("(as)"))) {
        return false;
    }
    // Child 0 of the (as) tuple is the string array; g_variant_get_strv yields count entries
    // pointing into names, which stays alive while list is read.
    const VariantPtr names(g_variant_get_child_value(activatable.get(), 0));
    gsize count = 0;
    const std::unique_ptr<const gchar*, StrvFree> list(g_variant_get_strv(names.get(), &count));
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(list.get()[i], kBusName) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace quillory
