/*
 * Checks how DeviceCalendar turns a root of account folders, each holding calendar folders, into
 * calendar records. It covers the provider and writability taken from an account's type file and
 * display name, holiday and colour detection, listing order, the single default calendar, creation
 * of a default calendar, and which item ids map to file names. The fixture tests build folders
 * under the root before a DeviceCalendar is made, then read back calendars() or calendar(id). The
 * title, colour and item-name helpers in vdir are tested directly as plain functions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CalendarTestKit.h"
#include "study/CalendarFolders.h"
#include "study/DeviceCalendar.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::CalendarRoot;

using CalendarFolders = CalendarRoot;

// Linear search by id that returns a pointer into all, so the pointer is valid only while that
// vector lives unchanged; it returns nullptr when no calendar has that id.
const DeviceCalendar::Calendar* byId(const std::vector<DeviceCalendar::Calendar>& all,
                                     const std::string& id) {
    for (const auto& c : all) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// Each case makes an account folder with a displayname file, an optional type file and one
// calendar folder "cal", so the calendar id is "<folder>/cal". Google and iCloud are recognised
// from the title whatever its case, while "gmail.com.example" stays plain system. The subscribed
// and birthdays types come out as read-only subscriptions.
TEST_F(CalendarFolders, ProviderFollowsTheAccountTypeAndTitle) {
    const struct {
        const char* folder;
        const char* type;  // nullptr: no "type" file, as sync tools leave it
        const char* title;
        const char* provider;
        bool writable;
    } cases[] = {
        {"gmail", nullptr, "nguyen.an@gmail.com", "google-system", true},
        {"googlemail", "caldav", "An <an@GoogleMail.com", "google-system", true},
        {"google", "caldav", "Google", "google-system", true},
        {"icloud", "caldav", "iCloud", "icloud", true},
        {"mycloud", "CalDAV", "Lan's ICLOUD account", "icloud", true},
        {"me", "caldav", "lan@me.com", "icloud", true},
        {"mac", "caldav", "lan@mac.com", "icloud", true},
        {"other", "caldav", "Fastmail", "system", true},
        {"almostgmail", "caldav", "gmail.com.example", "system", true},
        {"office", "exchange", "Office", "exchange", true},
        {"feeds", "subscribed", "Feeds", "subscription", false},
        {"bday", "birthdays", "Birthdays", "subscription", false},
        {"mine", "local", "On this computer", "device", true},
        {"odd", "mobile", "Odd", "system", true},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> files = {{"displayname", c.title}};
        if (c.type != nullptr) {
            // The type is written with a trailing newline, so the store is expected to trim it;
            // the "CalDAV" case also checks that its case does not matter.
            files.emplace_back("type", std::string(c.type) + "\n");
        }
        makeFolder(c.folder, files);
        makeFolder(std::string(c.folder) + "/cal");
    }
    // The store is made only after every case's folders exist, so one listing covers them all.
    DeviceCalendar store(options());
    const auto all = store.calendars();
    for (const auto& c : cases) {
        const auto* calendar = byId(all, std::string(c.folder) + "/cal");
        ASSERT_NE(calendar, nullptr) << c.folder;
        EXPECT_EQ(calendar->provider, c.provider) << c.folder;
        EXPECT_EQ(calendar->source, c.title) << c.folder;
        EXPECT_EQ(calendar->writable, c.writable) << c.folder;
    }

    // A calendar straight under the root has no account.
    makeFolder("loose", {{"color", "#00ff00"}});
    // The folder is made after the listing above and is still found, so a single lookup reads the
    // folders rather than the earlier listing; with no account, title falls back to the folder
    // name and source is empty.
    const auto loose = store.calendar("loose");
    ASSERT_TRUE(loose.has_value());
    EXPECT_EQ(loose->provider, "device");
    EXPECT_EQ(loose->source, "");
    EXPECT_EQ(loose->title, "loose");
}

// The first two cases are the same title in precomposed and decomposed form, so matching must not
// depend on Unicode normalisation or letter case; "Holi day" shows the word must be unbroken, and
// empty is no holiday.
TEST(CalendarTitles, HolidaysAreFoundWhateverTheCaseAndAccents) {
    const struct {
        const char* title;
        bool holiday;
    } cases[] = {
        {"Ng\u00e0y l\u1ec5 \u1edf Vi\u1ec7t Nam", true},                        // composed
        {"Nga\u0300y le\u0302\u0303 o\u031b\u0309 Vie\u0323\u0302t Nam", true},  // decomposed
        {"NG\u00c0Y L\u1ec4 VI\u1ec6T NAM", true},
        {"US Holidays", true},
        {"HOLIDAYS", true},
        {"holiday", true},
        {"Ng\u00e0y l\u00e0m vi\u1ec7c", false},  // working days
        {"Holi day", false},
        {"Work", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vdir::isHolidayTitle(c.title), c.holiday) << c.title;
    }
}

// Only '#' followed by 6 or 8 hex digits is accepted; an 8-digit value drops its last two digits
// ("#abcdef80" gives "#ABCDEF"), letters are upper-cased, and anything else, including a missing
// '#' or 5 or 7 digits, gives black.
TEST(CalendarTitles, ColorFileGivesUpperCaseRgb) {
    const struct {
        const char* text;
        const char* color;
    } cases[] = {
        {"#1a2b3c", "#1A2B3C"},  {"#1A2B3CFF", "#1A2B3C"}, {"#abcdef80", "#ABCDEF"},
        {"1a2b3c", "#000000"},   {"#12345", "#000000"},    {"#1234567", "#000000"},
        {"#ggggggg", "#000000"}, {"red", "#000000"},       {"", "#000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vdir::colorOf(c.text), c.color) << c.text;
    }
}

// Expected order: calendars with a numeric order file first, ascending (first=1, team=2), then the
// rest by id; "junk" counts as no order, so a-local/kept sorts among the unordered ones by its id.
TEST_F(CalendarFolders, ListingReadsTheMetadataAndOrdersAndPicksTheDefault) {
    makeFolder("remote", {{"displayname", "Work account"}});
    makeFolder("remote/team", {{"displayname", "Team"}, {"color", "#336699ff\n"}, {"order", "2"}});
    makeFolder("remote/plain");
    makeFolder("z-local", {{"type", "local"}});
    makeFolder("z-local/first", {{"order", "1"}});
    makeFolder("z-local/second");
    makeFolder("a-local", {{"type", "local"}});
    makeFolder("a-local/kept", {{"order", "junk"}});
    makeFolder("holidays", {{"displayname", "US Holidays"}});
    // A folder straight under the root that holds items is itself listed as a calendar, and its
    // "US Holidays" title sets the holiday flag.
    writeItem(root() / "holidays", "day.ics", "");
    // Folders whose names start with a dot are skipped at both the account and the calendar level.
    makeFolder(".hidden/cal");
    makeFolder("remote/.cache");

    DeviceCalendar store(options());
    const auto all = store.calendars();
    std::vector<std::string> ids;
    for (const auto& c : all) {
        ids.push_back(c.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"z-local/first", "remote/team", "a-local/kept",
                                             "holidays", "remote/plain", "z-local/second"}));
    const auto* team = byId(all, "remote/team");
    EXPECT_EQ(team->title, "Team");
    EXPECT_EQ(team->color, "#336699");
    EXPECT_EQ(team->source, "Work account");
    EXPECT_EQ(team->folder, root() / "remote/team");
    EXPECT_EQ(byId(all, "remote/plain")->title, "plain");
    EXPECT_EQ(byId(all, "remote/plain")->color, "#000000");
    EXPECT_TRUE(byId(all, "holidays")->holiday);
    EXPECT_FALSE(team->holiday);

    // The first writable calendar of a local account in listing order, and only that one.
    std::vector<std::string> defaults;
    for (const auto& c : all) {
        if (c.isDefault) {
            defaults.push_back(c.id);
        }
    }
    // a-local/kept is also in a local account but comes later in the listing, so the default
    // follows listing order, not account name order.
    EXPECT_EQ(defaults, std::vector<std::string>{"z-local/first"});

    EXPECT_EQ(team->row(), nlohmann::json({{"id", "remote/team"},
                                           {"title", "Team"},
                                           {"source", "Work account"},
                                           {"provider", "system"},
                                           {"color", "#336699"},
                                           {"writable", true},
                                           {"default", false},
                                           {"holiday", false}}));
    // An account folder is not a calendar, and an id climbing out with ".." is not resolved even
    // though it names a real calendar.
    EXPECT_FALSE(store.calendar("remote").has_value());
    EXPECT_FALSE(store.calendar("../calendars/remote/team").has_value());
}

// With no root folder the listing is empty; ensureDefaultCalendar reports true when it creates
// local/quillory (mode 0700, title "Quillory", source "Local") and false on the next call, which
// adds nothing.
TEST_F(CalendarFolders, MissingRootListsNothingAndTheDefaultCalendarIsMadeOnce) {
    DeviceCalendar store(options());
    EXPECT_TRUE(store.calendars().empty());
    EXPECT_TRUE(store.ensureDefaultCalendar());
    const auto all = store.calendars();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "local/quillory");
    EXPECT_EQ(all[0].title, "Quillory");
    EXPECT_EQ(all[0].source, "Local");
    EXPECT_EQ(all[0].provider, "device");
    EXPECT_TRUE(all[0].isDefault);
    EXPECT_TRUE(all[0].writable);
    struct stat info {};
    ASSERT_EQ(::stat((root() / "local/quillory").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(store.ensureDefaultCalendar());
    EXPECT_EQ(store.calendars().size(), 1u);
}

TEST_F(CalendarFolders, DefaultCalendarNeverTakesOverAnotherAccount) {
    // An account named "local" that holds no calendar yet is somebody else's.
    makeFolder("local", {{"type", "caldav"}, {"displayname", "Server"}});
    DeviceCalendar store(options());
    // The existing "local" account keeps its type file and the new calendar goes to "local-2", the
    // next free account name.
    EXPECT_TRUE(store.ensureDefaultCalendar());
    EXPECT_EQ(testing::readFile(root() / "local/type"), "caldav");
    const auto all = store.calendars();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "local-2/quillory");
    EXPECT_TRUE(all[0].isDefault);
}

// Only an id made of the calendar id, a '/', and one non-empty name that does not start with a dot
// and holds no further '/' maps to "<name>.ics"; spaces are kept, and "acc/calx" fails because the
// calendar id must be followed by '/'.
TEST(CalendarItemNames, OnlyNamesOfItemsInThatCalendar) {
    DeviceCalendar::Calendar calendar;
    calendar.id = "acc/cal";
    const struct {
        const char* id;
        const char* name;  // nullptr: refused
    } cases[] = {
        {"acc/cal/ABC", "ABC.ics"}, {"acc/cal/a b", "a b.ics"},   {"acc/cal/", nullptr},
        {"acc/cal/../x", nullptr},  {"acc/cal/.hidden", nullptr}, {"acc/cal/sub/x", nullptr},
        {"acc/calx/ABC", nullptr},  {"acc/cal", nullptr},         {"other/ABC", nullptr},
    };
    for (const auto& c : cases) {
        const auto name = vdir::itemNameOf(calendar, c.id);
        if (c.name == nullptr) {
            EXPECT_FALSE(name.has_value()) << c.id;
        } else {
            EXPECT_EQ(name.value_or("(none)"), c.name) << c.id;
        }
    }
}

}  // namespace
}  // namespace quillory
