#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileText.h"
#include "core/TempFolder.h"
#include "core/Time.h"
#include "study/DeviceCalendar.h"

namespace quillory::testing {

// Runs with TZ set to `zone` and puts the previous value back afterwards.
class LocalZone {
  public:
    explicit LocalZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

  private:
    std::optional<std::string> previous_;
};

// Milliseconds since 1970 of an RFC 3339 time ("2026-03-10T09:00:00Z").
inline double ms(std::string_view iso) {
    const auto t = timefmt::parseIso8601(iso);
    EXPECT_TRUE(t.has_value()) << iso;
    return t ? static_cast<double>(timefmt::millisSince1970(*t)) : 0;
}

inline constexpr double kDay = 86'400'000;

// A calendar root in a temporary folder, in Berlin time (which has summer time, unlike UTC).
class CalendarRoot : public ::testing::Test {
  protected:
    CalendarRoot() : zone_("Europe/Berlin") {}

    std::filesystem::path root() const { return folder_.path() / "calendars"; }

    DeviceCalendar::Options options(std::size_t maxOccurrences = 1000) const {
        DeviceCalendar::Options o;
        o.root = root();
        o.maxOccurrences = maxOccurrences;
        return o;
    }

    // Creates <root>/<path> with the given metadata files.
    std::filesystem::path makeFolder(const std::string& path,
                                     std::vector<std::pair<std::string, std::string>> files = {}) {
        const std::filesystem::path folder = root() / path;
        std::filesystem::create_directories(folder);
        for (const auto& [name, text] : files) {
            writeFile(folder / name, text);
        }
        return folder;
    }

    // Writes an item: `body` is the VCALENDAR's content, without BEGIN/END:VCALENDAR.
    static std::filesystem::path writeItem(const std::filesystem::path& folder,
                                           const std::string& name, std::string_view body) {
        const std::filesystem::path file = folder / name;
        writeFile(file, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Test//EN\r\n" +
                            std::string(body) + "END:VCALENDAR\r\n");
        return file;
    }

    // Gives a file a modification time `seconds` later than it has, as another program's write.
    static void touchLater(const std::filesystem::path& file, long seconds = 2) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        timespec times[2] = {info.st_atim, info.st_mtim};
        times[1].tv_sec += seconds;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    static std::vector<std::string> namesIn(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    TempFolder folder_;
    LocalZone zone_;
};

}  // namespace quillory::testing
