#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillory {

class ScannedPdf;

// The scanner of one "scanDocument" request: scans pages from a SANE device and turns each,
// as it arrives, into a page of one PDF (longest side 1600 px, JPEG quality 76, a page of half
// the pixel size in points). Every SANE call runs on one scanner thread shared by the process;
// callbacks run on the main thread. Methods are called on the main thread.
class NotebookScanner : public std::enable_shared_from_this<NotebookScanner> {
  public:
    struct Device {
        std::string name;   // SANE device name
        std::string label;  // vendor and model, for people
    };
    struct Settings {
        std::string device;  // none: the first one SANE lists
        std::map<std::string, nlohmann::json, std::less<>> options;  // set after our own
    };
    // A page scan: a number of pages from the device as set up, or every sheet in its feeder.
    enum class Feed { pages, feeder };

    using Failure = std::optional<std::string>;
    using DevicesDone = std::function<void(std::vector<Device>, Failure)>;
    using PageAdded = std::function<void(int index, const std::string& jpeg)>;
    using ScanDone = std::function<void(Failure)>;
    using Finished = std::function<void(std::optional<std::string> base64, Failure)>;

    static constexpr int kLongestSide = 1600;
    static constexpr int kJpegQuality = 76;
    static constexpr int kMaxPages = 100;
    static constexpr std::size_t kMaxBytes = 33'554'432;

    explicit NotebookScanner(Settings settings);
    ~NotebookScanner();

    const Settings& settings() const { return settings_; }

    // The devices SANE lists, read on the scanner thread (network backends are slow).
    static void listDevices(DevicesDone done);

    // Scans from `device` (empty: the configured one, else the first listed) `count` pages, or
    // with Feed::feeder every sheet of the feeder; `added` hears each page as it is added
    // (may be empty), `done` once when the run ends, with the error that ended it. A run that
    // goes past the page limit or the size limit ends with its refusal, which also ends the
    // whole scan.
    void scan(std::string device, Feed feed, int count, PageAdded added, ScanDone done);
    // Stops a running scan after the read in progress; its `done` hears no error. Any thread.
    void cancel();
    // Waits for the running scan, then the base64 of the PDF, or the refusal.
    void finish(Finished done);

  private:
    struct Run;
    void runOnScannerThread(Run& run);

    const Settings settings_;
    std::atomic<bool> cancelled_{false};
    // Only touched on the scanner thread.
    std::unique_ptr<ScannedPdf> pdf_;
    int pages_ = 0;
    Failure failure_;  // the refusal that ended the scan
};

}  // namespace quillory
