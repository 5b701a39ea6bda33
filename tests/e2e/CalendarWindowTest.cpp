// The reference page's calendar panel in the real window over the host's own calendar store:
// a person gives access in the consent dialog, adds an event with the panel's form, sees another
// program's event appear when it lands in the calendar folder, and edits an event in the host's
// event dialog. A screenshot of the week is saved to look at.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/HostSetup.h"
#include "app/window/NotebookWindow.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "e2e/PageCalls.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using pagetest::callInPage;
using pagetest::runUntil;

fs::path calendars;

// Waits in the page until `test` (an expression over `card`) holds; whether it did.
std::string waitFor(const std::string& test) {
    return "const card = document.querySelector('[data-panel=calendar]');\n"
           "for (let i = 0; i < 600; i++) {\n"
           "  if (" + test + ") return true;\n"
           "  await new Promise((done) => setTimeout(done, 50));\n"
           "}\n"
           "return false;";
}

// The .ics items of a calendar folder.
std::vector<fs::path> items(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".ics") {
            found.push_back(entry.path());
        }
    }
    return found;
}

TEST(CalendarWindow, APersonGivesAccessAddsAnEventAndEditsItInTheDialog) {
    int loads = 0;
    auto window = std::make_unique<NotebookWindow>(bridgeServices());
    WebKitWebView* view = window->webView();
    pagetest::countLoads(view, &loads);
    window->present();
    ASSERT_TRUE(runUntil([&] { return loads >= 1; }));
    ASSERT_EQ(callInPage(view, waitFor("card && card.querySelector('#calendar-access')")), true);
    EXPECT_EQ(callInPage(view, "return document.querySelector('#calendar-access').dataset.status;"),
              "none");

    // "Xin quyền" asks in the host's consent dialog; Allow gives full access and a calendar.
    callInPage(view, R"(
      const card = document.querySelector('[data-panel=calendar]');
      [...card.querySelectorAll('button')].find((b) => b.textContent === 'Xin quyền').click();
      return true;)");
    GtkWindow* consent = nullptr;
    ASSERT_TRUE(runUntil([&] { return (consent = pagetest::dialogOver(window->window())); }));
    ASSERT_TRUE(pagetest::press(consent, "consent-allow"));
    ASSERT_EQ(callInPage(view, waitFor("card.querySelector('#calendar-access').dataset.status === "
                                       "'full' && card.querySelectorAll('.calendar-chip').length "
                                       "=== 1")),
              true);
    const fs::path quillory = calendars / "local" / "quillory";
    ASSERT_TRUE(fs::is_directory(quillory));

    // The form adds an event to today's column, and the file is in the calendar folder.
    callInPage(view, R"(
      const card = document.querySelector('[data-panel=calendar]');
      [...card.querySelectorAll('button')].find((b) => b.textContent === 'Thêm sự kiện').click();
      card.querySelector('#calendar-title').value = 'Ôn tập Giải tích';
      card.querySelector('#calendar-start-time').value = '09:00';
      card.querySelector('#calendar-end-time').value = '10:30';
      card.querySelector('#calendar-location').value = 'Thư viện';
      card.querySelector('#calendar-reminder').value = '15';
      card.querySelector('#calendar-save').click();
      return true;)");
    ASSERT_EQ(callInPage(view, waitFor("card.textContent.includes('Ôn tập Giải tích')")), true)
        << callInPage(view, "return [...document.querySelectorAll('[data-panel=calendar] .status')]"
                            ".map((n) => n.textContent);");
    ASSERT_EQ(items(quillory).size(), 1u);
    EXPECT_NE(files::readAll(items(quillory)[0]).find("SUMMARY:Ôn tập Giải tích"),
              std::string::npos);

    // Another program writes an event for today: the folder watch tells the page, which reloads.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    std::ofstream(quillory / "khal-made.ics")
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\nBEGIN:VEVENT\r\n"
           "UID:khal-made\r\nDTSTAMP:20261201T000000Z\r\nDTSTART;VALUE=DATE:"
        << day << "\r\nSUMMARY:Học nhóm\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    ASSERT_EQ(callInPage(view, waitFor("card.textContent.includes('Học nhóm')")), true);

    // "Sửa trong cửa sổ" opens the host's editor; the title changed there reaches the file.
    callInPage(view, R"(
      const card = document.querySelector('[data-panel=calendar]');
      const event = [...card.querySelectorAll('li, .calendar-event, div')]
        .filter((n) => n.textContent.includes('Ôn tập Giải tích'))
        .filter((n) => [...n.querySelectorAll('button')].some((b) => b.textContent === 'Sửa trong cửa sổ'))
        .pop();  // the innermost: the event's own row
      [...event.querySelectorAll('button')].find((b) => b.textContent === 'Sửa trong cửa sổ').click();
      return true;)");
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(runUntil([&] { return (dialog = pagetest::dialogOver(window->window())); }));
    GtkWidget* title = pagetest::named(dialog, "event-title");
    ASSERT_TRUE(GTK_IS_EDITABLE(title));
    gtk_editable_set_text(GTK_EDITABLE(title), "Ôn tập Giải tích 2");
    ASSERT_TRUE(pagetest::press(dialog, "event-save"));
    ASSERT_TRUE(runUntil([&] { return pagetest::dialogOver(window->window()) == nullptr; }));
    ASSERT_EQ(callInPage(view, waitFor("card.textContent.includes('Ôn tập Giải tích 2')")), true);
    bool renamed = false;
    for (const auto& item : items(quillory)) {
        renamed = renamed ||
                  files::readAll(item).find("SUMMARY:Ôn tập Giải tích 2") != std::string::npos;
    }
    EXPECT_TRUE(renamed);

    callInPage(view, R"(
      document.querySelector('[data-panel=calendar]').scrollIntoView();
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      return true;)");
    ASSERT_TRUE(pagetest::screenshot(GTK_WIDGET(view), std::string(QUILLORY_SCREENSHOT_DIR) +
                                                              "/calendar-window.png"));
}

}  // namespace
}  // namespace quillory

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    const auto desktop = quillory::pagetest::privateDesktop(
        "quillory-calendar-window", QUILLORY_BUILD_WEB_DIR, QUILLORY_BUILD_WEB_EXTENSIONS_DIR);
    if (!desktop) {
        return 1;
    }
    const std::filesystem::path& home = *desktop;
    std::ofstream(home / "config" / "quillory" / "config.json")
        << nlohmann::json{{"vault", "file"}}.dump();
    quillory::calendars = home / "data" / "calendars";
    const auto locations = quillory::Locations::fromEnvironment();
    quillory::installHostServices(quillory::Config::load(locations.configFile), locations);
    quillory::MainThread::claim();
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
