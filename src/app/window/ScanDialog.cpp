/*
 * Runs the scan dialog. One shared ScanState is attached to the window under kStateKey, and every
 * signal handler reaches it through stateOf. The scanner callbacks capture the same state, so it
 * outlives the window while a scan winds down. A scan sets scanning and refresh disables the
 * controls; each page raises pages and adds a thumbnail. The finishing callback clears scanning
 * and then either carries out a deferred ending or refreshes. Every exit passes through
 * endWhenStopped or end, so the done callback is answered at most once.
 */
#include "app/window/ScanDialog.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/window/DialogParts.h"
#include "study/NotebookScanner.h"

namespace quillory {

namespace {

using namespace dialogparts;
using ScanEnd = WindowPort::ScanEnd;

// The window carries a heap-held shared_ptr to its ScanState under this key, and stateOf reads it
// back.
constexpr const char* kStateKey = "quillory-scan-dialog";
// Thumbnails get this fixed height, and their width follows the page's aspect ratio.
constexpr int kThumbnailHeight = 120;

// What the dialog and the callbacks of its scanner share. The callbacks hold it, so it outlives
// the dialog while a scan is still stopping.
struct ScanState {
    std::shared_ptr<NotebookScanner> scanner;
    std::function<void(ScanEnd)> done;
    GtkWindow* dialog = nullptr;  // null once destroyed
    GtkWidget* devices = nullptr;
    GtkWidget* scanPage = nullptr;
    GtkWidget* scanFeeder = nullptr;
    GtkWidget* finishButton = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* thumbnails = nullptr;
    std::vector<std::string> deviceNames;
    bool scanning = false;
    int pages = 0;
    std::optional<ScanEnd> ending;  // how the dialog ends once the running scan has stopped

    // Ends the dialog: answers once and closes it.
    void end(ScanEnd how) {
        // done is empty after the first answer, so a repeated call stops here.
        if (!done) {
            return;
        }
        // done is cleared before the window is destroyed. The destroy signal runs onDestroyed,
        // which then finds no pending answer and does not end a second time.
        auto answer = std::move(done);
        done = nullptr;
        if (dialog != nullptr) {
            GtkWindow* window = dialog;
            dialog = nullptr;
            gtk_window_destroy(window);
        }
        // The caller is answered last, after the window is already gone.
        answer(how);
    }

    // Ends now, or once the running scan has stopped.
    void endWhenStopped(ScanEnd how) {
        // While a scan runs, only the wish is recorded; the scan's finishing callback calls
        // end(*ending). A later request overwrites an earlier one, so Done followed by a close
        // ends as cancelled.
        if (scanning) {
            scanner->cancel();
            ending = how;
            // Stays on screen, inactive, until the scan has stopped.
            if (dialog != nullptr) {
                gtk_widget_set_sensitive(gtk_window_get_child(dialog), FALSE);
                setStatus("Đang dừng…");
            }
            return;
        }
        end(how);
    }

    // The scan controls need a listed device and no running scan. Done also needs at least one
    // page, so it stays insensitive until a page arrives.
    void refresh() {
        if (dialog == nullptr) {
            return;
        }
        const bool haveDevice = !deviceNames.empty();
        gtk_widget_set_sensitive(scanPage, haveDevice && !scanning);
        gtk_widget_set_sensitive(scanFeeder, haveDevice && !scanning);
        gtk_widget_set_sensitive(devices, haveDevice && !scanning);
        gtk_widget_set_sensitive(finishButton, pages > 0 && !scanning);
    }

    void setStatus(const std::string& text) {
        if (dialog != nullptr) {
            gtk_label_set_text(GTK_LABEL(status), text.c_str());
        }
    }
};

// Returns a copy of the shared pointer, so the state survives the handler even if the window drops
// its holder. Returns null when nothing is attached.
std::shared_ptr<ScanState> stateOf(gpointer dialog) {
    auto* holder =
        static_cast<std::shared_ptr<ScanState>*>(g_object_get_data(G_OBJECT(dialog), kStateKey));
    return holder != nullptr ? *holder : nullptr;
}

void addThumbnail(ScanState& state, const std::string& jpeg) {
    if (state.dialog == nullptr) {
        return;
    }
    // The bytes are released once the texture holds the image. If the JPEG does not decode,
    // texture is null and a label with the page number is shown instead.
    GBytes* bytes = g_bytes_new(jpeg.data(), jpeg.size());
    GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr);
    g_bytes_unref(bytes);
    GtkWidget* picture = texture != nullptr ? gtk_picture_new_for_paintable(GDK_PAINTABLE(texture))
                                            : gtk_label_new(std::to_string(state.pages).c_str());
    if (texture != nullptr) {
        // The width keeps the aspect ratio: a 1700×2200 page gives 1700*120/2200 = 92 in integer
        // division. std::max guards against a zero height.
        const int width = gdk_texture_get_width(texture) * kThumbnailHeight /
                          std::max(1, gdk_texture_get_height(texture));
        gtk_widget_set_size_request(picture, width, kThumbnailHeight);
        g_object_unref(texture);
    }
    // pages was raised before this call, so the third page is named "scan-page-3".
    gtk_widget_set_name(picture, ("scan-page-" + std::to_string(state.pages)).c_str());
    gtk_flow_box_append(GTK_FLOW_BOX(state.thumbnails), picture);
}

void startScan(ScanState& state, NotebookScanner::Feed feed) {
    if (state.scanning || state.deviceNames.empty()) {
        return;
    }
    const guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(state.devices));
    // A selection outside the list, such as GTK_INVALID_LIST_POSITION, yields an empty device
    // name.
    const std::string device =
        selected < state.deviceNames.size() ? state.deviceNames[selected] : std::string();
    state.scanning = true;
    state.setStatus("Đang quét…");
    state.refresh();
    // The callbacks hold this pointer, which keeps the state alive until the scan reports its end.
    auto self = stateOf(state.dialog);
    self->scanner->scan(
        device, feed, 1,
        [self](int, const std::string& jpeg) {
            // The count is raised before the thumbnail is added, so its name and fallback label
            // are 1-based.
            ++self->pages;
            addThumbnail(*self, jpeg);
        },
        [self](NotebookScanner::Failure failure) {
            // scanning is cleared first, so that end and refresh see the scan as stopped.
            self->scanning = false;
            // A pending close or Done takes precedence over both success and failure.
            if (self->ending) {
                self->end(*self->ending);
                return;
            }
            if (failure) {
                // The scan is over: its refusal is the request's answer.
                self->end(ScanEnd::done);
                return;
            }
            self->setStatus(std::to_string(self->pages) + " trang");
            self->refresh();
        });
}

void onScanPage(GtkButton*, gpointer dialog) {
    if (auto state = stateOf(dialog)) {
        startScan(*state, NotebookScanner::Feed::pages);
    }
}

void onScanFeeder(GtkButton*, gpointer dialog) {
    if (auto state = stateOf(dialog)) {
        startScan(*state, NotebookScanner::Feed::feeder);
    }
}

void onFinish(GtkButton*, gpointer dialog) {
    if (auto state = stateOf(dialog)) {
        state->endWhenStopped(ScanEnd::done);
    }
}

void onCancel(GtkButton*, gpointer dialog) {
    if (auto state = stateOf(dialog)) {
        state->endWhenStopped(ScanEnd::cancelled);
    }
}

// Returning TRUE blocks GTK's default close. end destroys the window, either now or once the scan
// has stopped.
gboolean onCloseRequest(GtkWindow* dialog, gpointer) {
    if (auto state = stateOf(dialog)) {
        state->endWhenStopped(ScanEnd::cancelled);
    }
    return TRUE;  // end() destroys it
}

void onDestroyed(GtkWidget* dialog, gpointer) {
    // Gone with its parent (or closed by end()): whatever is still pending ends as a cancel.
    if (auto state = stateOf(dialog)) {
        // Nulling dialog makes later callbacks skip the widgets. If an answer is still pending,
        // endWhenStopped cancels the running scan and end later answers without touching the
        // window.
        state->dialog = nullptr;
        if (state->done) {
            state->endWhenStopped(ScanEnd::cancelled);
        }
    }
}

}  // namespace

GtkWindow* showScanDialog(GtkWindow* parent, std::shared_ptr<NotebookScanner> scanner,
                          std::function<void(ScanEnd)> done) {
    GtkWindow* dialog = newDialog(parent, "Quét tài liệu");
    gtk_window_set_default_size(dialog, 560, 420);
    auto state = std::make_shared<ScanState>();
    state->scanner = std::move(scanner);
    state->done = std::move(done);
    state->dialog = dialog;
    // The signal handlers find the state through this key; the lambdas below hold their own
    // references.
    attach(dialog, kStateKey, new std::shared_ptr<ScanState>(state));

    GtkWidget* box = paddedBox(GTK_ORIENTATION_VERTICAL, 12);
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    state->devices = gtk_drop_down_new_from_strings(nullptr);
    gtk_widget_set_name(state->devices, "scan-devices");
    gtk_widget_set_hexpand(state->devices, TRUE);
    state->scanPage = namedButton("Quét một trang", "scan-page", "suggested-action");
    state->scanFeeder = namedButton("Quét cả khay giấy", "scan-feeder");
    gtk_box_append(GTK_BOX(top), state->devices);
    gtk_box_append(GTK_BOX(top), state->scanPage);
    gtk_box_append(GTK_BOX(top), state->scanFeeder);

    state->status = wrappedLabel("Đang tìm máy quét…", 60);
    gtk_widget_set_name(state->status, "scan-status");
    gtk_widget_add_css_class(state->status, "dim-label");

    state->thumbnails = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(state->thumbnails), GTK_SELECTION_NONE);
    gtk_widget_set_name(state->thumbnails, "scan-pages");
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), state->thumbnails);
    gtk_widget_set_vexpand(scroller, TRUE);

    GtkWidget* buttons = buttonRow();
    GtkWidget* cancel = namedButton("Hủy", "scan-cancel");
    state->finishButton = namedButton("Xong", "scan-done", "suggested-action");
    gtk_box_append(GTK_BOX(buttons), cancel);
    gtk_box_append(GTK_BOX(buttons), state->finishButton);

    gtk_box_append(GTK_BOX(box), top);
    gtk_box_append(GTK_BOX(box), state->status);
    gtk_box_append(GTK_BOX(box), scroller);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(dialog, box);

    g_signal_connect(state->scanPage, "clicked", G_CALLBACK(onScanPage), dialog);
    g_signal_connect(state->scanFeeder, "clicked", G_CALLBACK(onScanFeeder), dialog);
    g_signal_connect(state->finishButton, "clicked", G_CALLBACK(onFinish), dialog);
    g_signal_connect(cancel, "clicked", G_CALLBACK(onCancel), dialog);
    // These two signals pass the window as their instance, so they need no user data.
    g_signal_connect(dialog, "close-request", G_CALLBACK(onCloseRequest), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroyed), nullptr);
    // No device is listed yet, so this first refresh disables both scan buttons and Done.
    state->refresh();

    NotebookScanner::listDevices(
        [state](std::vector<NotebookScanner::Device> devices, NotebookScanner::Failure failure) {
            // The listing finishes asynchronously, and by then the window may already be gone.
            if (state->dialog == nullptr) {
                return;
            }
            GtkStringList* names = gtk_string_list_new(nullptr);
            guint chosen = 0;
            for (const auto& device : devices) {
                if (device.name == state->scanner->settings().device) {
                    // chosen is taken before the push, so it is the index of this device's row.
                    // Without a match to the scanner's saved device, the first row stays selected.
                    chosen = static_cast<guint>(state->deviceNames.size());
                }
                state->deviceNames.push_back(device.name);
                gtk_string_list_append(names, (device.label + " (" + device.name + ")").c_str());
            }
            gtk_drop_down_set_model(GTK_DROP_DOWN(state->devices), G_LIST_MODEL(names));
            g_object_unref(names);
            gtk_drop_down_set_selected(GTK_DROP_DOWN(state->devices), chosen);
            // A listing failure's text wins; otherwise the status says either that no scanner was
            // found or how to start.
            state->setStatus(failure           ? *failure
                             : devices.empty() ? "Không tìm thấy máy quét."
                                               : "Đặt giấy vào máy quét rồi bấm quét.");
            state->refresh();
        });
    // Focus starts on Cancel.
    gtk_widget_grab_focus(cancel);
    gtk_window_present(dialog);
    return dialog;
}

}  // namespace quillory
