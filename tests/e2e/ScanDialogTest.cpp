// The scan dialog under a virtual X server, clicked as a person would, scanning from SANE's test
// backend: pages become thumbnails and Done hands them over; Cancel, Escape's close and closing
// the parent during a slow scan answer once, as a cancel, only after the scan has stopped.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/window/ScanDialog.h"
#include "core/Base64.h"
#include "core/Executors.h"
#include "e2e/PageCalls.h"
#include "study/NotebookScanner.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using pagetest::dialogOver;
using pagetest::named;
using pagetest::pressable;
using pagetest::runUntil;
using ScanEnd = WindowPort::ScanEnd;

// What `done` heard and how often.
struct Ends {
    int calls = 0;
    std::optional<ScanEnd> last;
    std::function<void(ScanEnd)> callback() {
        return [this](ScanEnd end) {
            ++calls;
            last = end;
        };
    }
};

int pagesShown(GtkWindow* dialog) {
    int count = 0;
    for (GtkWidget* child = gtk_widget_get_first_child(named(dialog, "scan-pages"));
         child != nullptr; child = gtk_widget_get_next_sibling(child)) {
        ++count;
    }
    return count;
}

std::string statusText(GtkWindow* dialog) {
    return gtk_label_get_text(GTK_LABEL(named(dialog, "scan-status")));
}

class ScanDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        parent_ = GTK_WINDOW(gtk_window_new());
        gtk_window_present(parent_);
    }
    void TearDown() override {
        if (parent_ != nullptr) {
            gtk_window_destroy(parent_);
        }
    }

    static std::shared_ptr<NotebookScanner> scanner(nlohmann::json options) {
        NotebookScanner::Settings settings;
        settings.device = "test:1";
        options["resolution"] = 25;
        for (const auto& [name, value] : options.items()) {
            settings.options[name] = value;
        }
        return std::make_shared<NotebookScanner>(settings);
    }

    // Opens the dialog and waits until it has listed the devices.
    GtkWindow* open(std::shared_ptr<NotebookScanner> scan, Ends& ends) {
        GtkWindow* dialog = showScanDialog(parent_, std::move(scan), ends.callback());
        EXPECT_TRUE(runUntil([&] { return pressable(named(dialog, "scan-page")); }))
            << statusText(dialog);
        return dialog;
    }

    GtkWindow* parent_ = nullptr;
};

TEST_F(ScanDialog, PagesBecomeThumbnailsAndDoneHandsThemOver) {
    Ends ends;
    auto scan = scanner({{"test-picture", "Color pattern"}});
    GtkWindow* dialog = open(scan, ends);
    // The configured device is the one chosen.
    EXPECT_EQ(gtk_drop_down_get_selected(GTK_DROP_DOWN(named(dialog, "scan-devices"))), 1u);
    EXPECT_FALSE(pressable(named(dialog, "scan-done")));  // nothing scanned yet
    for (int page = 1; page <= 2; ++page) {
        ASSERT_TRUE(pagetest::press(dialog, "scan-page"));
        ASSERT_TRUE(runUntil(
            [&] { return pagesShown(dialog) == page && pressable(named(dialog, "scan-page")); }));
    }
    pagetest::screenshot(GTK_WIDGET(dialog), QUILLORY_SCREENSHOT_DIR "/scan-dialog.png");
    ASSERT_TRUE(pagetest::press(dialog, "scan-done"));
    EXPECT_EQ(ends.calls, 1);
    EXPECT_EQ(ends.last, ScanEnd::done);
    EXPECT_EQ(dialogOver(parent_), nullptr);

    std::optional<std::string> pdf;
    bool finished = false;
    scan->finish([&](std::optional<std::string> base64, NotebookScanner::Failure failure) {
        EXPECT_FALSE(failure) << *failure;
        pdf = std::move(base64);
        finished = true;
    });
    ASSERT_TRUE(runUntil([&] { return finished; }));
    ASSERT_TRUE(pdf.has_value());
    const auto bytes = base64::decode(*pdf);
    ASSERT_TRUE(bytes.has_value());
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_NE(text.find("/Count 2"), std::string::npos);
}

TEST_F(ScanDialog, TheFeederIsScannedUntilItIsEmpty) {
    // The test backend's feeder holds ten sheets.
    Ends ends;
    GtkWindow* dialog = open(scanner(nlohmann::json::object()), ends);
    ASSERT_TRUE(pagetest::press(dialog, "scan-feeder"));
    ASSERT_TRUE(runUntil([&] { return pressable(named(dialog, "scan-done")); }))
        << statusText(dialog);
    EXPECT_EQ(pagesShown(dialog), 10);
    ASSERT_TRUE(pagetest::press(dialog, "scan-cancel"));
    EXPECT_EQ(ends.last, ScanEnd::cancelled);
    EXPECT_EQ(ends.calls, 1);
}

TEST_F(ScanDialog, EveryWayOutDuringASlowScanIsOneCancelAfterTheScanStopped) {
    const nlohmann::json slow = {{"read-limit", true},
                                 {"read-limit-size", 1024},
                                 {"read-delay", true},
                                 {"read-delay-duration", 100000}};
    const std::function<void(GtkWindow*)> ways[] = {
        [](GtkWindow* dialog) { ASSERT_TRUE(pagetest::press(dialog, "scan-cancel")); },
        [](GtkWindow* dialog) {
            // What the window manager's close button asks (gtk_window_close() skips a window
            // that is not realized yet, which a virtual X server without one may leave it).
            gboolean handled = FALSE;
            g_signal_emit_by_name(dialog, "close-request", &handled);
            EXPECT_TRUE(handled) << "the dialog closes itself once the scan has stopped";
        },
        [this](GtkWindow*) {
            gtk_window_destroy(parent_);
            parent_ = nullptr;
        },
    };
    int way = 0;
    for (const auto& leave : ways) {
        SCOPED_TRACE("way " + std::to_string(++way));
        if (parent_ == nullptr) {
            SetUp();
        }
        Ends ends;
        GtkWindow* dialog = open(scanner(slow), ends);
        ASSERT_TRUE(pagetest::press(dialog, "scan-page"));
        leave(dialog);
        ASSERT_TRUE(runUntil([&] { return ends.calls > 0; }, std::chrono::seconds(20)));
        EXPECT_EQ(ends.last, ScanEnd::cancelled);
        // Nothing more arrives once the scanner thread is idle again.
        bool listed = false;
        NotebookScanner::listDevices([&](auto, auto) { listed = true; });
        ASSERT_TRUE(runUntil([&] { return listed; }));
        EXPECT_EQ(ends.calls, 1);
        if (parent_ != nullptr) {
            EXPECT_EQ(dialogOver(parent_), nullptr);
        }
    }
}

}  // namespace
}  // namespace quillory

int main(int argc, char** argv) {
    // SANE's test backend only: a private configuration folder naming it.
    namespace fs = std::filesystem;
    const fs::path sane =
        fs::temp_directory_path() / ("quillory-scan-dialog-" + std::to_string(::getpid()));
    fs::create_directories(sane);
    std::ofstream(sane / "dll.conf") << "test\n";
    g_setenv("SANE_CONFIG_DIR", sane.c_str(), TRUE);
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check()) {
        return 1;
    }
    quillory::MainThread::claim();
    const int status = RUN_ALL_TESTS();
    fs::remove_all(sane);
    return status;
}
