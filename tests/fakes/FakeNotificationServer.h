#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::testing {

// A notification server on the session bus (which the test makes private, e.g. with
// dbus-run-session): org.freedesktop.Notifications at /org/freedesktop/Notifications as the
// Desktop Notifications Specification 1.2 has it — GetCapabilities, Notify, CloseNotification,
// GetServerInformation and the NotificationClosed and ActionInvoked signals. It records every
// Notify and CloseNotification and can play the user: invoke an action, dismiss a notification.
// Serves on a thread of its own.
class FakeNotificationServer {
  public:
    struct Notify {
        std::string appName;
        std::uint32_t replacesId = 0;
        std::string appIcon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;  // key, label, key, label, …
        std::map<std::string, std::string> stringHints;
        std::int32_t expireTimeout = 0;
        std::uint32_t id = 0;  // the id answered
    };

    // Owns the well-known name, or throws std::runtime_error.
    FakeNotificationServer();
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    std::vector<Notify> notified() const;
    std::vector<std::uint32_t> closeRequests() const;
    // The ids on screen now.
    std::vector<std::uint32_t> onScreen() const;

    // The user activates `action` of notification `id`: ActionInvoked, then NotificationClosed
    // with reason 2 (dismissed by the user), as servers do for a non-resident notification.
    void invokeAction(std::uint32_t id, const std::string& action);

  private:
    void serve();
    void emitClosed(std::uint32_t id, std::uint32_t reason);
    static void onMethodCall(GDBusConnection* connection, const char* sender, const char* path,
                             const char* interface, const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Notify> notified_;
    std::vector<std::uint32_t> closeRequests_;
    std::vector<std::uint32_t> onScreen_;
    std::uint32_t lastId_ = 0;
    std::optional<std::string> failure_;
};

}  // namespace quillory::testing
