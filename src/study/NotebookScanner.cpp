/*
 * Scans notebook pages from a SANE device into one PDF. Every SANE call runs as a task on one
 * scanner queue. listDevices, scan and finish each submit such a task and post their callbacks to
 * the main thread. Repeated scan calls share the object's PDF, page count and refusal, so pages
 * from several runs add up. A limit or device error stored in failure_ stops later runs. finish,
 * queued behind them, turns the PDF into base64 or reports that refusal; cancel only sets a flag
 * that the read loop checks.
 */
#include "study/NotebookScanner.h"

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/Base64.h"
#include "core/Executors.h"
#include "core/HostError.h"
#include "study/ScanImages.h"
#include "study/ScannedPdf.h"

namespace quillory {

namespace {

using json = nlohmann::json;

constexpr const char* kUnsupported = "Camera quét tài liệu chưa sẵn sàng trên thiết bị này.";
constexpr const char* kPageCount = "Hãy quét từ 1 đến 100 trang.";
constexpr const char* kTooLarge = "Bản quét vượt 32 MB. Hãy quét thành các phần nhỏ hơn.";
// Dots per inch asked of the device; setUp takes the nearest value the device allows.
constexpr int kResolution = 200;

// The thread every SANE call runs on; SANE is initialised there on first use.
SerialQueue& scannerThread() {
    // The queue is never deleted, so it stays usable during static destruction at exit.
    static SerialQueue* const queue = new SerialQueue("app.quillory.scanner");
    return *queue;
}

void ensureSane() {
    // Touched only from tasks on the scanner queue. A failed sane_init leaves it false, so the
    // next call tries again.
    static bool initialised = false;
    if (!initialised) {
        SANE_Int version = 0;
        const SANE_Status status = sane_init(&version, nullptr);
        if (status != SANE_STATUS_GOOD) {
            throw accountIssue(sane_strstatus(status));
        }
        initialised = true;
    }
}

std::vector<NotebookScanner::Device> devicesNow() {
    ensureSane();
    const SANE_Device** list = nullptr;
    // SANE_FALSE asks for remote devices too, not only local ones.
    const SANE_Status status = sane_get_devices(&list, SANE_FALSE);
    if (status != SANE_STATUS_GOOD) {
        throw accountIssue(sane_strstatus(status));
    }
    std::vector<NotebookScanner::Device> devices;
    // The list ends with a null entry. A missing vendor or model becomes "", so the label is
    // "vendor model" with a space either way.
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
        devices.push_back({list[i]->name, std::string(list[i]->vendor ? list[i]->vendor : "") +
                                              " " + (list[i]->model ? list[i]->model : "")});
    }
    return devices;
}

// An open device; closed on the scanner thread when it goes.
class Handle {
  public:
    explicit Handle(const std::string& name) {
        // Throwing here means the destructor never runs on a handle that failed to open.
        const SANE_Status status = sane_open(name.c_str(), &handle_);
        if (status != SANE_STATUS_GOOD) {
            throw accountIssue(sane_strstatus(status));
        }
    }
    ~Handle() {
        // Cancelling first stops any frame still being read before the device is closed.
        sane_cancel(handle_);
        sane_close(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SANE_Handle get() const { return handle_; }

    // The index and descriptor of the option called `name`, or none.
    std::pair<int, const SANE_Option_Descriptor*> find(std::string_view name) const {
        SANE_Int count = 0;
        // Option 0 holds the number of options, so real options are 1 to count-1.
        if (sane_control_option(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) !=
            SANE_STATUS_GOOD) {
            return {-1, nullptr};
        }
        for (int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* option = sane_get_option_descriptor(handle_, i);
            if (option != nullptr && option->name != nullptr && name == option->name) {
                return {i, option};
            }
        }
        return {-1, nullptr};
    }

    // Sets `name` to `value`; false when the device has no such settable option. Throws
    // HostError when the device refuses the value.
    bool set(std::string_view name, const json& value) {
        const auto [index, option] = find(name);
        if (option == nullptr || !SANE_OPTION_IS_ACTIVE(option->cap) ||
            !SANE_OPTION_IS_SETTABLE(option->cap)) {
            return false;
        }
        SANE_Status status = SANE_STATUS_INVAL;
        SANE_Int info = 0;
        // The number of words the option holds, at least 1. For example, a size of 12 bytes with
        // 4-byte words gives 3.
        const auto words =
            static_cast<std::size_t>(std::max<SANE_Int>(option->size, 1)) / sizeof(SANE_Word);
        switch (option->type) {
            case SANE_TYPE_BOOL: {
                // Numbers count as true when non-zero, and strings only when they are "yes" or
                // "true".
                SANE_Bool flag = value.is_boolean()  ? value.get<bool>()
                                 : value.is_number() ? value.get<double>() != 0
                                                     : value == "yes" || value == "true";
                status = sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, &flag, &info);
                break;
            }
            case SANE_TYPE_INT:
            case SANE_TYPE_FIXED: {
                // A string that does not parse as a number gives 0.
                const double number = value.is_number() ? value.get<double>()
                                      : value.is_boolean()
                                          ? (value.get<bool>() ? 1 : 0)
                                          : std::strtod(value.get<std::string>().c_str(), nullptr);
                const SANE_Word word = option->type == SANE_TYPE_INT
                                           ? static_cast<SANE_Word>(std::lround(number))
                                           : SANE_FIX(number);
                // Array options get the same value in every word, so a 3-word option set to 5
                // receives {5, 5, 5}.
                std::vector<SANE_Word> all(std::max<std::size_t>(words, 1), word);
                status =
                    sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, all.data(), &info);
                break;
            }
            case SANE_TYPE_STRING: {
                std::string text = value.is_string() ? value.get<std::string>() : value.dump();
                // The buffer is at least the option's declared size and zero-padded, so the text
                // is always terminated.
                std::vector<char> buffer(std::max<std::size_t>(option->size, text.size() + 1),
                                         '\0');
                std::memcpy(buffer.data(), text.data(), text.size());
                status = sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, buffer.data(),
                                             &info);
                break;
            }
            case SANE_TYPE_BUTTON:
                // A button takes no value; setting it triggers its action.
                status = sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, nullptr, &info);
                break;
            default:
                // Any other type, such as group headers, is reported as not settable.
                return false;
        }
        if (status != SANE_STATUS_GOOD) {
            throw accountIssue("Cannot set scanner option \"" + std::string(name) +
                               "\": " + sane_strstatus(status));
        }
        return true;
    }

    // The value of a range or word-list option nearest `wanted` (the lowest or highest for
    // ±infinity), or none.
    std::optional<double> nearest(std::string_view name, double wanted) const {
        const auto [index, option] = find(name);
        if (option == nullptr || !SANE_OPTION_IS_ACTIVE(option->cap) ||
            (option->type != SANE_TYPE_INT && option->type != SANE_TYPE_FIXED)) {
            return std::nullopt;
        }
        const bool fixed = option->type == SANE_TYPE_FIXED;  // lambdas may not capture bindings
        const auto number = [fixed](SANE_Word word) {
            return fixed ? SANE_UNFIX(word) : static_cast<double>(word);
        };
        if (option->constraint_type == SANE_CONSTRAINT_RANGE) {
            const SANE_Range* range = option->constraint.range;
            const double low = number(range->min);
            const double high = number(range->max);
            // Worked example: range 50 to 600 with quant 25 and wanted 210 clamps to 210, then 50
            // + round(160/25)*25 = 200. Wanted -infinity clamps straight to 50.
            double value = std::clamp(wanted, low, high);
            const double step = number(range->quant);
            if (step > 0) {
                value = low + std::round((value - low) / step) * step;
                // Rounding up on the last step could pass the maximum, so it is capped again.
                value = std::min(value, high);
            }
            return value;
        }
        if (option->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            const SANE_Word* list = option->constraint.word_list;
            std::optional<double> best;
            // list[0] holds the entry count; the values follow from index 1.
            for (SANE_Word i = 1; i <= list[0]; ++i) {
                const double value = number(list[i]);
                // For an infinite target every distance is infinite, so the second clause keeps
                // the largest entry for +infinity and the smallest for -infinity.
                if (!best || std::abs(value - wanted) < std::abs(*best - wanted) ||
                    (std::isinf(wanted) && (wanted > 0 ? value > *best : value < *best))) {
                    best = value;
                }
            }
            return best;
        }
        return std::nullopt;
    }

    // The entry of a string-list option that `accept` takes, or none.
    template <typename Accept>
    std::optional<std::string> choice(std::string_view name, Accept accept) const {
        const auto [index, option] = find(name);
        if (option == nullptr || !SANE_OPTION_IS_ACTIVE(option->cap) ||
            option->constraint_type != SANE_CONSTRAINT_STRING_LIST) {
            return std::nullopt;
        }
        // The list ends with null; the first entry accepted wins.
        for (const SANE_String_Const* entry = option->constraint.string_list; *entry != nullptr;
             ++entry) {
            if (accept(std::string(*entry))) {
                return std::string(*entry);
            }
        }
        return std::nullopt;
    }

  private:
    SANE_Handle handle_ = nullptr;
};

// Converting through unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Colour, the resolution nearest 200 dpi, the whole area; then the configured options.
void setUp(Handle& device, NotebookScanner::Feed feed,
           const std::map<std::string, json, std::less<>>& options) {
    // Colour is chosen only when the device offers exactly that mode; otherwise the device keeps
    // its current mode.
    if (const auto colour = device.choice(SANE_NAME_SCAN_MODE, [](const std::string& mode) {
            return mode == SANE_VALUE_SCAN_MODE_COLOR;
        })) {
        // Results of these built-in sets are ignored, so a device missing one of the options is
        // simply left as it is.
        device.set(SANE_NAME_SCAN_MODE, *colour);
    }
    if (const auto resolution = device.nearest(SANE_NAME_SCAN_RESOLUTION, kResolution)) {
        device.set(SANE_NAME_SCAN_RESOLUTION, *resolution);
    }
    // Top-left goes to the lowest allowed value and bottom-right to the highest, which selects the
    // whole scan area.
    for (const char* corner : {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y}) {
        if (const auto value = device.nearest(corner, -INFINITY)) {
            device.set(corner, *value);
        }
    }
    for (const char* corner : {SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y}) {
        if (const auto value = device.nearest(corner, INFINITY)) {
            device.set(corner, *value);
        }
    }
    // The feeder, or a page on the glass; a device may remember the last source chosen.
    const bool feeder = feed == NotebookScanner::Feed::feeder;
    // A source whose lower-cased name contains "adf" or "feeder" counts as a feeder. The first
    // source matching the requested kind is chosen.
    if (const auto source = device.choice(SANE_NAME_SCAN_SOURCE, [feeder](const std::string& name) {
            const std::string text = lower(name);
            const bool feeds =
                text.find("adf") != std::string::npos || text.find("feeder") != std::string::npos;
            return feeds == feeder;
        })) {
        device.set(SANE_NAME_SCAN_SOURCE, *source);
    }
    // Configured options come last, so they override the values above. An option that is missing,
    // inactive or read-only throws instead of being skipped.
    for (const auto& [name, value] : options) {
        if (!device.set(name, value)) {
            throw accountIssue("The scanner has no option \"" + name + "\" to set");
        }
    }
}

// Copies the SANE frame description into the assembler's own type; any format other than grey, RGB
// or a single colour channel throws.
ScanFrame frameOf(const SANE_Parameters& parameters) {
    ScanFrame frame;
    switch (parameters.format) {
        case SANE_FRAME_GRAY:
            frame.kind = ScanFrame::Kind::gray;
            break;
        case SANE_FRAME_RGB:
            frame.kind = ScanFrame::Kind::rgb;
            break;
        case SANE_FRAME_RED:
            frame.kind = ScanFrame::Kind::red;
            break;
        case SANE_FRAME_GREEN:
            frame.kind = ScanFrame::Kind::green;
            break;
        case SANE_FRAME_BLUE:
            frame.kind = ScanFrame::Kind::blue;
            break;
        default:
            throw platformError(
                "sane", "Unsupported scan frame format " + std::to_string(parameters.format));
    }
    frame.lastFrame = parameters.last_frame != 0;
    frame.bytesPerLine = parameters.bytes_per_line;
    frame.pixelsPerLine = parameters.pixels_per_line;
    frame.lines = parameters.lines;
    frame.depth = parameters.depth;
    return frame;
}

// Turns a caught exception into text: a HostError's message, else what(), else kUnsupported.
std::string messageOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HostError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return kUnsupported;
    }
}

}  // namespace

// The arguments of one scan call, held by shared_ptr so the queued task owns them until it runs.
struct NotebookScanner::Run {
    std::string device;
    Feed feed = Feed::pages;
    int count = 0;
    PageAdded added;
};

NotebookScanner::NotebookScanner(Settings settings) : settings_(std::move(settings)) {}

NotebookScanner::~NotebookScanner() = default;

// The device list, or an error in its place, is handed to `done` on the main thread.
void NotebookScanner::listDevices(DevicesDone done) {
    scannerThread().submit([done = std::move(done)]() mutable {
        std::vector<Device> devices;
        Failure failure;
        try {
            devices = devicesNow();
        } catch (...) {
            failure = messageOf(std::current_exception());
        }
        MainThread::post([done = std::move(done), devices = std::move(devices),
                          failure = std::move(failure)] { done(devices, failure); });
    });
}

void NotebookScanner::scan(std::string device, Feed feed, int count, PageAdded added,
                           ScanDone done) {
    auto run = std::make_shared<Run>(Run{std::move(device), feed, count, std::move(added)});
    // shared_from_this keeps the scanner alive until the task has run, so it must already be owned
    // by a shared_ptr.
    scannerThread().submit([self = shared_from_this(), run, done = std::move(done)]() mutable {
        Failure failure;
        try {
            self->runOnScannerThread(*run);
        } catch (...) {
            failure = messageOf(std::current_exception());
        }
        // Only the first refusal is kept, and none is recorded once a cancel has happened.
        if (failure && !self->failure_ && !self->cancelled_) {
            // A device error ends the scan as the limits do.
            self->failure_ = failure;
        }
        if (!failure) {
            failure = self->failure_;  // a limit reached ends the run with its refusal
        }
        // A cancelled run reports no error, even if the device failed.
        if (self->cancelled_) {
            failure.reset();
        }
        MainThread::post([done = std::move(done), failure = std::move(failure)] { done(failure); });
    });
}

void NotebookScanner::cancel() {
    cancelled_ = true;
}

void NotebookScanner::finish(Finished done) {
    // Queued behind any scan already submitted, so it sees the state those scans left.
    scannerThread().submit([self = shared_from_this(), done = std::move(done)]() mutable {
        std::optional<std::string> base64;
        Failure failure = self->failure_;
        if (!failure) {
            try {
                // No pages, more than kMaxPages, or a PDF already consumed by an earlier finish
                // all give the page-count refusal.
                if (self->pages_ < 1 || self->pages_ > kMaxPages || !self->pdf_) {
                    throw accountIssue(kPageCount);
                }
                std::string pdf = self->pdf_->finish();
                self->pdf_.reset();
                if (pdf.size() > kMaxBytes) {
                    throw accountIssue(kTooLarge);
                }
                base64 = base64::encode(std::string_view(pdf));
            } catch (...) {
                failure = messageOf(std::current_exception());
                base64.reset();
            }
        }
        // The PDF is dropped on every path, including when a refusal was already stored.
        self->pdf_.reset();
        MainThread::post([done = std::move(done), base64 = std::move(base64),
                          failure = std::move(failure)]() mutable {
            done(std::move(base64), std::move(failure));
        });
    });
}

void NotebookScanner::runOnScannerThread(Run& run) {
    // Once failure_ or cancelled_ is set, every later run returns at once without opening the
    // device.
    if (failure_ || cancelled_) {
        return;
    }
    // The run's device comes first, then the configured one, then the first device SANE lists.
    std::string name = !run.device.empty() ? run.device : settings_.device;
    if (name.empty()) {
        const auto devices = devicesNow();
        if (devices.empty()) {
            throw accountIssue(kUnsupported);
        }
        name = devices.front().name;
    } else {
        ensureSane();
    }
    Handle device(name);
    setUp(device, run.feed, settings_.options);
    // Made once and kept, so later runs append pages to the same PDF.
    if (!pdf_) {
        pdf_ = std::make_unique<ScannedPdf>();
    }

    // Each sane_read fills at most 64 KiB.
    std::vector<SANE_Byte> buffer(64 * 1024);
    PageAssembler assembler;
    // A feeder run goes on until the feeder is empty; a page run stops after `count` attempts,
    // counting skipped empty frames.
    for (int taken = 0; run.feed == Feed::feeder || taken < run.count; ++taken) {
        SANE_Status status = sane_start(device.get());
        // "No documents" or EOF ends a feeder run or a later page. On the first page of a page run
        // it falls through and throws.
        if ((status == SANE_STATUS_NO_DOCS || status == SANE_STATUS_EOF) &&
            (taken > 0 || run.feed == Feed::feeder)) {
            break;  // the feeder is empty
        }
        if (status != SANE_STATUS_GOOD) {
            throw accountIssue(sane_strstatus(status));
        }
        // Checked only after the device has started a page. For example, with pages_ already at
        // 100, a 101st page stores the page-count refusal.
        if (pages_ >= kMaxPages) {
            // Another page is coming: more than the PDF may hold.
            failure_ = kPageCount;
            return;
        }
        // Three-pass devices send red, green and blue as separate frames of one page; each frame
        // has its own parameters.
        for (;;) {
            SANE_Parameters parameters;
            status = sane_get_parameters(device.get(), &parameters);
            if (status != SANE_STATUS_GOOD) {
                throw accountIssue(sane_strstatus(status));
            }
            assembler.beginFrame(frameOf(parameters));
            for (;;) {
                // Checked before every read, so a cancel takes effect after at most one 64 KiB
                // read; the Handle destructor then cancels and closes the device.
                if (cancelled_) {
                    return;
                }
                SANE_Int length = 0;
                status = sane_read(device.get(), buffer.data(),
                                   static_cast<SANE_Int>(buffer.size()), &length);
                // EOF from sane_read ends the current frame, not the page.
                if (status == SANE_STATUS_EOF) {
                    break;
                }
                if (status != SANE_STATUS_GOOD) {
                    throw accountIssue(sane_strstatus(status));
                }
                assembler.add(buffer.data(), static_cast<std::size_t>(length));
            }
            assembler.endFrame();
            // The page is complete after a single-pass frame, or once all three colour frames are
            // in.
            if (assembler.complete()) {
                break;
            }
            status = sane_start(device.get());  // the next frame of the same page
            if (status != SANE_STATUS_GOOD) {
                throw accountIssue(sane_strstatus(status));
            }
        }
        const ScannedImage page = assembler.take();
        // An empty page adds nothing and takes no index.
        if (page.width <= 0 || page.height <= 0) {
            continue;  // an empty frame is no page
        }
        // The page is shrunk to at most kLongestSide on its longest side, then JPEG-encoded at
        // kJpegQuality.
        RgbImage scaled = scaleToLongestSide(page, kLongestSide);
        std::string jpeg = encodeScanJpeg(scaled, kJpegQuality);
        pdf_->addPage(jpeg, scaled.width, scaled.height);
        // The index is the page's position among all pages of the PDF, counting from 0 across
        // runs.
        const int index = pages_++;
        if (run.added) {
            MainThread::post(
                [added = run.added, index, jpeg = std::move(jpeg)] { added(index, jpeg); });
        }
        // The page that crossed the size limit stays in the PDF; the stored refusal makes finish
        // report an error.
        if (pdf_->estimatedSize() > kMaxBytes) {
            failure_ = kTooLarge;
            return;
        }
    }
}

}  // namespace quillory
