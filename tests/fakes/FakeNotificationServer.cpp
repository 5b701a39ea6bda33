/*
 * Stands up a Desktop Notifications server on a GLib main context of its own, run by a dedicated
 * thread. The constructor starts that thread. In serve() the thread connects to the session bus,
 * registers the object described by the introspection XML and claims the well-known name, then
 * reports success or failure through a promise before it runs the loop. A failure is rethrown in
 * the constructing thread. Method calls reach onMethodCall on the loop thread, which records them
 * under mutex_ and keeps onScreen_ as the list of live ids; tests read copies of these records and
 * play the user with invokeAction.
 */
#include "fakes/FakeNotificationServer.h"

#include <algorithm>
#include <future>
#include <stdexcept>

namespace quillory::testing {

namespace {

// kName is used only for RequestName, kPath for both registration and emitted signals, and
// kInterface for the signals.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// serve() parses this and registers its first and only interface. GDBus checks incoming arguments
// against these signatures, so the Notify branch's format string must follow the Notify arguments
// in order: s u s s s as a{sv} i.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities">
      <arg direction="out" name="capabilities" type="as"/>
    </method>
    <method name="Notify">
      <arg direction="in" name="app_name" type="s"/>
      <arg direction="in" name="replaces_id" type="u"/>
      <arg direction="in" name="app_icon" type="s"/>
      <arg direction="in" name="summary" type="s"/>
      <arg direction="in" name="body" type="s"/>
      <arg direction="in" name="actions" type="as"/>
      <arg direction="in" name="hints" type="a{sv}"/>
      <arg direction="in" name="expire_timeout" type="i"/>
      <arg direction="out" name="id" type="u"/>
    </method>
    <method name="CloseNotification">
      <arg direction="in" name="id" type="u"/>
    </method>
    <method name="GetServerInformation">
      <arg direction="out" name="name" type="s"/>
      <arg direction="out" name="vendor" type="s"/>
      <arg direction="out" name="version" type="s"/>
      <arg direction="out" name="spec_version" type="s"/>
    </method>
    <signal name="NotificationClosed">
      <arg name="id" type="u"/>
      <arg name="reason" type="u"/>
    </signal>
    <signal name="ActionInvoked">
      <arg name="id" type="u"/>
      <arg name="action_key" type="s"/>
    </signal>
  </interface>
</node>)";

}  // namespace

FakeNotificationServer::FakeNotificationServer() {
    // A context of its own keeps the server's D-Bus dispatch off whatever context the test thread
    // iterates.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // ready lives on the constructor's stack. The thread touches it only before started.get()
    // returns, and the constructor waits for that, so capturing it by reference holds.
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
        // Made thread default before serve(), so the object registered there gets its method calls
        // dispatched to this context, which only this thread runs.
        g_main_context_push_thread_default(context_);
        try {
            serve();
            ready.set_value();
        } catch (...) {
            // On failure the loop never runs, and the exception travels to the constructor through
            // the promise.
            ready.set_exception(std::current_exception());
            g_main_context_pop_thread_default(context_);
            return;
        }
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    try {
        // Blocks until serve() has succeeded or failed, so a fully constructed object already owns
        // the name.
        started.get();
    } catch (...) {
        // The thread has already returned after setting the exception, so joining is quick, and it
        // no longer uses the loop or context that are released next.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw;
    }
}

FakeNotificationServer::~FakeNotificationServer() {
    // The quit is queued on the loop's own context and runs on the loop thread. join then waits
    // until g_main_loop_run has returned.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    // The connection is closed only after the loop thread has ended, so no callback of this server
    // runs while it closes.
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void FakeNotificationServer::serve() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("no session bus: " + message);
    }
    // A private connection rather than a shared bus object, so the registered object and the name
    // belong to this server alone. MESSAGE_BUS_CONNECTION makes GDBus say Hello first, which gives
    // the connection a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the session bus: " + message);
    }
    // Parse errors are not collected; the registration uses interfaces[0], the single interface in
    // kIntrospection.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static because GDBus keeps this pointer for as long as the object stays registered. Only
    // method calls are handled: there are no property callbacks.
    static const GDBusInterfaceVTable vtable = {
        &FakeNotificationServer::onMethodCall, nullptr, nullptr, {}};
    const guint registered = g_dbus_connection_register_object(
        connection_, kPath, node->interfaces[0], &vtable, this, nullptr, &error);
    // The registration holds its own reference to the interface info, so the node can be released
    // here.
    g_dbus_node_info_unref(node);
    if (registered == 0) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot register the object: " + message);
    }
    // RequestName with DO_NOT_QUEUE (4): 1 means this connection is now the primary owner.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot own the name: " + message);
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // With DO_NOT_QUEUE the other possible answers are 3, meaning the name has another owner, and
    // 4, meaning this connection already owns it, which a fresh connection cannot.
    if (result != 1) {
        throw std::runtime_error("another notification server owns the name");
    }
}

void FakeNotificationServer::onMethodCall(GDBusConnection*, const char*, const char*, const char*,
                                          const char* method, GVariant* parameters,
                                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    const std::string name = method;
    // Each branch answers its call synchronously on the loop thread. Any method outside the four
    // gets UnknownMethod.
    if (name == "GetCapabilities") {
        // NULL-terminated, as the ^as format needs.
        const char* capabilities[] = {"actions", "body", "sound", nullptr};
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(^as)", const_cast<char**>(capabilities)));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "fake", "Quillory tests", "1", "1.2"));
    } else if (name == "Notify") {
        Notify notify;
        const char* appName = nullptr;
        const char* appIcon = nullptr;
        const char* summary = nullptr;
        const char* body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // The &s strings are borrowed from parameters, so they are copied into notify before the
        // call ends. The as and a{sv} arguments come back as iterators that must be freed.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &appName, &notify.replacesId, &appIcon,
                      &summary, &body, &actions, &hints, &notify.expireTimeout);
        notify.appName = appName;
        notify.appIcon = appIcon;
        notify.summary = summary;
        notify.body = body;
        const char* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) {
            notify.actions.emplace_back(action);
        }
        const char* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            // Only string-typed hints are kept; hints of any other type never appear in
            // stringHints.
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                notify.stringHints[key] = g_variant_get_string(value, nullptr);
            }
            // g_variant_iter_next with "v" hands out a new reference for each value.
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        {
            std::lock_guard lock(self->mutex_);
            // A replaces_id counts only while that id is still on screen. With 5 shown, Notify
            // with replaces_id 5 answers 5 and leaves onScreen_ unchanged; after 5 was closed, it
            // gets lastId_+1 and that id is appended.
            const bool replacing =
                notify.replacesId != 0 && std::find(self->onScreen_.begin(), self->onScreen_.end(),
                                                    notify.replacesId) != self->onScreen_.end();
            // Ids start at 1 because lastId_ begins at 0 and is incremented before use, which
            // keeps 0 free to mean no replacement.
            notify.id = replacing ? notify.replacesId : ++self->lastId_;
            if (!replacing) {
                self->onScreen_.push_back(notify.id);
            }
            // Every Notify is recorded, replacements included.
            self->notified_.push_back(notify);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notify.id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        bool shown = false;
        {
            std::lock_guard lock(self->mutex_);
            // Recorded before the lookup, so requests for unknown or already closed ids show up
            // too.
            self->closeRequests_.push_back(id);
            const auto found = std::find(self->onScreen_.begin(), self->onScreen_.end(), id);
            shown = found != self->onScreen_.end();
            if (shown) {
                self->onScreen_.erase(found);
            }
        }
        // Reason 3: closed by a call to CloseNotification. An unknown id gets an empty reply.
        if (shown) {
            // Emitted before the method returns, so the client receives NotificationClosed ahead
            // of the reply.
            self->emitClosed(id, 3);
        }
        // nullptr gives an empty reply, since CloseNotification has no out arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    }
}

void FakeNotificationServer::emitClosed(std::uint32_t id, std::uint32_t reason) {
    // No destination: the signal is broadcast to every listener on the bus that matches it.
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "NotificationClosed",
                                  g_variant_new("(uu)", id, reason), nullptr);
}

// ActionInvoked goes out before NotificationClosed. The id is dropped from onScreen_, and reason 2
// is sent even when the id was never shown.
void FakeNotificationServer::invokeAction(std::uint32_t id, const std::string& action) {
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    {
        std::lock_guard lock(mutex_);
        onScreen_.erase(std::remove(onScreen_.begin(), onScreen_.end(), id), onScreen_.end());
    }
    emitClosed(id, 2);
}

// Each accessor returns a copy taken under mutex_, so the test can inspect it while calls keep
// arriving.
std::vector<FakeNotificationServer::Notify> FakeNotificationServer::notified() const {
    std::lock_guard lock(mutex_);
    return notified_;
}

std::vector<std::uint32_t> FakeNotificationServer::closeRequests() const {
    std::lock_guard lock(mutex_);
    return closeRequests_;
}

std::vector<std::uint32_t> FakeNotificationServer::onScreen() const {
    std::lock_guard lock(mutex_);
    return onScreen_;
}

}  // namespace quillory::testing
