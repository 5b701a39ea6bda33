#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

typedef struct _GFileMonitor GFileMonitor;

namespace quillory {

// Watches a vdir calendar root: the root itself, every account folder and every calendar
// folder, re-armed as folders come and go. Changes are coalesced: one CalendarChanges::post()
// `quiet` after the last change, and no later than `longest` after the first, so a sync that
// writes hundreds of items is told in a few notices. Nothing is posted while `allowed()` is
// false (no calendar access). Main thread only.
class CalendarFolderWatch {
  public:
    CalendarFolderWatch(std::filesystem::path root, std::function<bool()> allowed,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(250),
                        std::chrono::milliseconds longest = std::chrono::seconds(1));
    ~CalendarFolderWatch();
    CalendarFolderWatch(const CalendarFolderWatch&) = delete;
    CalendarFolderWatch& operator=(const CalendarFolderWatch&) = delete;

    // Watches the folders that exist now and stops watching those that are gone.
    void rearm();

  private:
    static void changed(GFileMonitor* monitor, void* file, void* other, int event, void* self);
    static int fire(void* self);
    void schedule();

    std::filesystem::path root_;
    std::function<bool()> allowed_;
    std::chrono::milliseconds quiet_;
    std::chrono::milliseconds longest_;
    std::map<std::filesystem::path, GFileMonitor*> monitors_;
    unsigned timer_ = 0;
    std::chrono::steady_clock::time_point firstChange_{};
    bool pending_ = false;
    bool structureChanged_ = false;
};

}  // namespace quillory
