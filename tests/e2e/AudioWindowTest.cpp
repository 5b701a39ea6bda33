// The reference page's audio panel in the real window over the host's recorder and recogniser:
// a person records (GStreamer's live test source stands in for the microphone), allows the
// microphone in the consent dialog, stops and hears the recording, removes it from the machine,
// then transcribes a spoken sentence from a file. A screenshot is saved to look at.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/HostSetup.h"
#include "app/window/NotebookWindow.h"
#include "core/Base64.h"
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

// Holds the private home directory that main sets from privateDesktop before RUN_ALL_TESTS, where
// recordings() looks for files on disk. The test drives the page with small scripts: waitFor turns
// a JavaScript condition into a polling script, click presses an element by selector, and allow
// answers the host's GTK consent dialog. main writes a config that sets a file vault and a live
// GStreamer test source as the audio input, then loads host services from it. The order is record,
// consent, stop, play back, delete, then transcribe a generated WAV with a second consent.
fs::path home;

// Builds a page script that binds `card` to the audio panel and evaluates `test` as raw
// JavaScript, so the condition may use `card`. It tries up to 1200 times, 50 ms apart, which is
// about 60 s, and returns true on the first success or false on timeout.
std::string waitFor(const std::string& test) {
    return "const card = document.querySelector('[data-panel=audio]');\n"
           "for (let i = 0; i < 1200; i++) {\n"
           "  if (" + test + ") return true;\n"
           "  await new Promise((done) => setTimeout(done, 50));\n"
           "}\n"
           "return false;";
}

// The selector is passed as a bound argument rather than spliced into the script, so quotes in it
// need no escaping.
void click(WebKitWebView* view, const std::string& selector) {
    callInPage(view, "document.querySelector(selector).click(); return true;",
               {{"selector", selector}});
}

// Answers the consent dialog that opens over the window with Allow.
void allow(NotebookWindow& window) {
    GtkWindow* consent = nullptr;
    // The lambda assigns the dialog it finds, so `consent` holds the window once runUntil
    // succeeds.
    ASSERT_TRUE(runUntil([&] { return (consent = pagetest::dialogOver(window.window())); }));
    ASSERT_TRUE(pagetest::press(consent, "consent-allow"));
}

// The error_code overload turns a missing folder into an empty result instead of an exception.
std::vector<fs::path> recordings() {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(home / "data" / "quillory" / "QuilloryRecordings", error)) {
        found.push_back(entry.path());
    }
    return found;
}

TEST(AudioWindow, APersonRecordsListensRemovesAndTranscribes) {
    int loads = 0;
    auto window = std::make_unique<NotebookWindow>(bridgeServices());
    WebKitWebView* view = window->webView();
    pagetest::countLoads(view, &loads);
    window->present();
    ASSERT_TRUE(runUntil([&] { return loads >= 1; }));
    // The panel is built by the page after load, so its record button is awaited before any click.
    ASSERT_EQ(callInPage(view, waitFor("card && card.querySelector('#audio-record')")), true);

    click(view, "#audio-record");
    allow(*window);
    // Stop becomes enabled only once recording has actually started after consent.
    ASSERT_EQ(callInPage(view, waitFor("!card.querySelector('#audio-stop').disabled")), true);
    // Waiting for the clock to reach 00:02 makes the recording long enough for the duration check
    // below.
    ASSERT_EQ(callInPage(view, waitFor("card.querySelector('#audio-clock').textContent === '00:02'")),
              true);
    click(view, "#audio-stop");
    // After stop, the player is fed the recording as a base64 MP4 data URL.
    ASSERT_EQ(callInPage(view, waitFor("card.querySelector('#audio-player').src"
                                       ".startsWith('data:audio/mp4;base64,')")),
              true);
    // The player reads the host's file: it knows the length.
    ASSERT_EQ(callInPage(view, waitFor("card.querySelector('#audio-player').duration > 1.5")), true);
    // Stopping leaves exactly one file in the recordings folder.
    ASSERT_EQ(recordings().size(), 1u);
    ASSERT_EQ(callInPage(view, waitFor("card.querySelectorAll('#audio-kept li[data-id]').length "
                                       "=== 1")),
              true);

    // Removes the kept item through its 'Xóa khỏi máy' button, found by text.
    callInPage(view, R"(
      const item = document.querySelector('#audio-kept li[data-id]');
      [...item.querySelectorAll('button')].find((b) => b.textContent === 'Xóa khỏi máy').click();
      return true;)");
    // The list entry must disappear and the file must be gone from disk.
    ASSERT_EQ(callInPage(view, waitFor("!card.querySelector('#audio-kept li[data-id]')")), true);
    EXPECT_TRUE(recordings().empty());

    // A sentence spoken by flite, chosen as a file and transcribed on the machine.
    const fs::path speech = home / "speech.wav";
    // Needs flite on PATH. The output path is wrapped in single quotes for the shell.
    const std::string command = "flite -voice slt -t 'the students read their notes every "
                                "evening before the exam' -o '" + speech.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The WAV bytes are base64-encoded here and decoded in the page into a File. The File is
    // placed in the file input through a DataTransfer, as a person choosing it would.
    const std::string wav = files::readAll(speech);
    callInPage(view, R"(
      const bytes = Uint8Array.from(atob(wav), (c) => c.charCodeAt(0));
      const chosen = new DataTransfer();
      chosen.items.add(new File([bytes], 'speech.wav', {type: 'audio/wav'}));
      document.querySelector('#audio-file').files = chosen.files;
      document.querySelector('#audio-transcribe-file').click();
      return true;)",
               {{"wav", base64::encode(wav)}});
    // Transcribing asks for consent again, separately from the recording.
    allow(*window);
    // If no segment appears, the panel's status text is printed to show why.
    ASSERT_EQ(callInPage(view, waitFor("card.querySelectorAll('#audio-segments li').length > 0")),
              true)
        << callInPage(view, "return document.querySelector('#audio-transcribe-status').textContent;")
               .dump();
    const std::string text =
        callInPage(view, "return document.querySelector('#audio-segments').textContent;");
    // Segments carry timestamps, and the first starts at 00:00.
    EXPECT_NE(text.find("00:00"), std::string::npos) << text;
    // At least three of the four words must be heard, which tolerates one misrecognised word.
    int heard = 0;
    for (const char* word : {"students", "notes", "evening", "exam"}) {
        heard += text.find(word) != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(heard, 3) << text;

    // Scrolls the panel into view and waits two animation frames so the screenshot shows it
    // painted.
    callInPage(view, R"(
      document.querySelector('[data-panel=audio]').scrollIntoView();
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      return true;)");
    ASSERT_TRUE(pagetest::screenshot(GTK_WIDGET(view),
                                     std::string(QUILLORY_SCREENSHOT_DIR) + "/audio-window.png"));
}

}  // namespace
}  // namespace quillory

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    const auto desktop = quillory::pagetest::privateDesktop(
        "quillory-audio-window", QUILLORY_BUILD_WEB_DIR, QUILLORY_BUILD_WEB_EXTENSIONS_DIR);
    if (!desktop) {
        return 1;
    }
    quillory::home = *desktop;
    // The audio source is a GStreamer pipeline; is-live makes the test tone run in real time, so
    // the record clock advances as with a microphone. The file is written before Config::load
    // reads it.
    std::ofstream(quillory::home / "config" / "quillory" / "config.json")
        << nlohmann::json{{"vault", "file"}, {"audioSource", "audiotestsrc is-live=true wave=sine"}}
               .dump();
    const auto locations = quillory::Locations::fromEnvironment();
    quillory::installHostServices(quillory::Config::load(locations.configFile), locations);
    // Claimed before any test runs, since the window and page calls run on this thread.
    quillory::MainThread::claim();
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    // The private home is removed whatever the outcome, and removal errors are ignored so they
    // cannot change the exit status.
    std::filesystem::remove_all(quillory::home, ignored);
    return status;
}
