/*
 * Routes the study bridge's calendar and audio operations by name, checks their arguments and
 * hands calendar work to one DeviceCalendar. Every calendar operation except status, request and
 * settings first needs the "calendar" consent to be granted. Listing, reading and writing all go
 * through the calendar store, which does the file work. An edit or delete first finds the event at
 * its original start, then compares the caller's version with the item's before the store writes.
 * shared() builds one process-wide instance from the Config on its first call, and
 * finishSharedRecording() reaches that instance through an atomic pointer.
 */
#include "study/DeviceStudyTools.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "account/AccountVault.h"
#include "core/Arguments.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/Utf8.h"
#include "study/AudioRecorder.h"
#include "study/CalendarFolderWatch.h"
#include "study/SpeechTranscriber.h"

namespace quillory {

using json = nlohmann::json;

namespace {

// One day in ms; events() widens the query by this much on each side.
constexpr double kDayMs = 86'400'000.0;
// The widest [from, to) events() accepts: 43 × 86,400,000 = 3,715,200,000.
constexpr double kLongestRangeMs = 3'715'200'000.0;  // 43 days
// 365 × 1440, the reminder range DeviceCalendar::Change allows.
constexpr int kLongestReminder = 525'600;            // minutes: one year

// Every argument or access failure leaves as a study issue carrying this text.
[[noreturn]] void fail(const char* text) { throw studyIssue(text); }

// A time argument in milliseconds since 1970: a finite number below 8.64e15 in magnitude.
double timeArgument(const json& request, std::string_view key) {
    const std::optional<double> value = args::number(request, key);
    // A missing or non-numeric key, NaN, an infinity, or a magnitude at or past the limit all fail
    // with badTime.
    if (!value || !std::isfinite(*value) || std::fabs(*value) >= 8.64e15) {
        fail(calendartext::badTime);
    }
    return *value;
}

// A decimal integer with an optional sign, nothing else; none when it is not one or overflows.
std::optional<long long> decimalInteger(std::string_view text) {
    // The sign is taken off by hand because std::from_chars takes '-' but not '+'. "+15" gives 15,
    // "-" alone and "12a" give none, and an out-of-range value gives none through the error code.
    std::size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
    }
    if (at == text.size()) {
        return std::nullopt;
    }
    long long value = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A configured calendar folder wins; otherwise "calendars" beside the data folder.
std::filesystem::path calendarRoot(const Config& config) {
    if (config.calendarFolder) {
        return *config.calendarFolder;
    }
    return Locations::fromEnvironment().dataFolder.parent_path() / "calendars";
}

}  // namespace

DeviceStudyTools::DeviceStudyTools(Setup setup)
    : calendar_(std::move(setup.calendar)),
      consent_(std::move(setup.consent)),
      scope_(std::move(setup.scope)),
      speech_(std::make_unique<SpeechTranscriber>(std::move(setup.speechModels),
                                                  setup.speechTimeout)),
      audioSource_(std::move(setup.audioSource)),
      recordingsFolder_(std::move(setup.recordingsFolder)) {}

DeviceStudyTools::~DeviceStudyTools() = default;

namespace {
// Null until shared() first runs, so finishSharedRecording() does nothing before then.
std::atomic<DeviceStudyTools*> sharedTools{nullptr};
}  // namespace

void DeviceStudyTools::finishSharedRecording() {
    if (DeviceStudyTools* tools = sharedTools.load()) {
        tools->finishRecording();
    }
}

DeviceStudyTools& DeviceStudyTools::shared(const Config& config) {
    // A function-local static is built once, so only the first call's Config is used. The instance
    // is made with new and never deleted, so it lasts for the whole process. The folder watch is
    // started later on the main thread.
    static DeviceStudyTools* const tools = [&config] {
        DeviceCalendar::Options options;
        options.root = calendarRoot(config);
        options.appleMailDomains = config.appleMailDomains;
        options.googleMailDomains = config.googleMailDomains;
        Setup setup{std::move(options), ConsentStore::standard(), [] { return currentScope(); },
                    config.audioSource,
                    Locations::fromEnvironment().dataFolder / "QuilloryRecordings",
                    config.speechModels};
        auto* made = new DeviceStudyTools(std::move(setup));
        MainThread::post([made] { made->watchFolders(); });
        sharedTools.store(made);
        return made;
    }();
    return *tools;
}

// The watch is made on the first call only; later calls just rearm it. Its check copies consent_
// by value and reports whether calendar consent is granted.
void DeviceStudyTools::watchFolders() {
    if (!watch_) {
        watch_ = std::make_unique<CalendarFolderWatch>(
            calendar_.root(), [consent = consent_] {
                return consent.answer("calendar") == ConsentStore::Answer::granted;
            });
    }
    watch_->rearm();
}

bool DeviceStudyTools::hasFullAccess() const {
    return consent_.answer("calendar") == ConsentStore::Answer::granted;
}

void DeviceStudyTools::requireCalendar() const {
    if (!hasFullAccess()) {
        fail(calendartext::noAccess);
    }
}

// ensureDefaultCalendar() creates a calendar only when the root holds none, so repeated calls add
// nothing once any calendar exists.
void DeviceStudyTools::accessGranted() {
    // The folder watch sees the new folders come and tells the page.
    calendar_.ensureDefaultCalendar();
}

// "audioTranscribe" must be tested before the "audio" prefix, which it also matches.
json DeviceStudyTools::perform(const std::string& op, const json& request,
                               const StudyWindow& window) {
    if (op == "calendarStatus") {
        return ConsentStore::accessStatus(consent_.answer("calendar"));
    }
    if (op == "calendarRequest") {
        // The user is asked once; a refusal stands until it is changed in the settings.
        if (consent_.answer("calendar") == ConsentStore::Answer::none && window.askConsent) {
            if (const std::optional<bool> granted = window.askConsent("calendar")) {
                consent_.record("calendar", *granted);
            }
        }
        const ConsentStore::Answer answer = consent_.answer("calendar");
        if (answer == ConsentStore::Answer::granted) {
            accessGranted();
        }
        return ConsentStore::accessStatus(answer);
    }
    if (op == "calendarSettings") {
        // Gives false when the window cannot open the settings.
        return window.openPermissions ? window.openPermissions() : false;
    }
    if (op == "calendarSources") {
        requireCalendar();
        // Access may also have been given in the permission settings.
        accessGranted();
        json rows = json::array();
        // Kept parses are dropped only when "refresh" is exactly true.
        for (const auto& calendar : calendar_.calendars(args::boolean(request, "refresh") == true)) {
            rows.push_back(calendar.row());
        }
        return rows;
    }
    if (op == "calendarEvents") {
        return events(request);
    }
    if (op == "calendarSave" || op == "calendarDelete") {
        return saveOrDelete(op, request);
    }
    if (op == "audioTranscribe") {
        return transcribe(request, window);
    }
    if (op.starts_with("audio")) {
        return audio(op, request, window);
    }
    fail(calendartext::unknownOperation);
}

// The range must be increasing and at most 43 days long, and "ids" must be an array of strings;
// duplicates collapse in the set. Ids not listed by the store are dropped silently, and when none
// remain the result is an empty array without reading any item.
json DeviceStudyTools::events(const json& request) {
    requireCalendar();
    const double from = timeArgument(request, "from");
    const double to = timeArgument(request, "to");
    const json* ids = args::find(request, "ids");
    if (!(to > from) || to - from > kLongestRangeMs || ids == nullptr || !ids->is_array()) {
        fail(calendartext::badRange);
    }
    std::set<std::string> wanted;
    for (const auto& id : *ids) {
        if (!id.is_string()) {
            fail(calendartext::badRange);
        }
        wanted.insert(id.get<std::string>());
    }
    std::vector<std::string> known;
    for (const auto& calendar : calendar_.calendars()) {
        if (wanted.contains(calendar.id)) {
            known.push_back(calendar.id);
        }
    }
    json rows = json::array();
    if (known.empty()) {
        return rows;
    }
    // The store is asked for one extra day on each side. For from = 0 and to = 86,400,000 it scans
    // [−86,400,000, 172,800,000), so rows up to a day outside the request are returned too.
    for (const auto& event : calendar_.events(from - kDayMs, to + kDayMs, known)) {
        rows.push_back(event.row());
    }
    return rows;
}

// Both "id" and "calendar" must be strings naming a listed calendar. The event is the occurrence
// whose start is within 1 ms of "originalStart".
DeviceStudyTools::Found DeviceStudyTools::findEvent(const json& request) {
    requireCalendar();
    const std::string* id = args::string(request, "id");
    const std::string* calendarId = args::string(request, "calendar");
    std::optional<DeviceCalendar::Calendar> calendar;
    if (id != nullptr && calendarId != nullptr) {
        calendar = calendar_.calendar(*calendarId);
    }
    if (!calendar) {
        fail(calendartext::noSourceCalendar);
    }
    const double originalStart = timeArgument(request, "originalStart");
    std::optional<DeviceCalendar::Event> event = calendar_.find(*calendarId, *id, originalStart);
    if (!event) {
        fail(calendartext::eventMoved);
    }
    return Found{std::move(*event), std::move(*calendar)};
}

json DeviceStudyTools::saveOrDelete(const std::string& op, const json& request) {
    requireCalendar();
    const std::string* scope = args::string(request, "scope");
    // A missing scope, or one that differs from the current scope, fails before anything is read
    // or written.
    if (scope == nullptr || *scope != scope_()) {
        fail(calendartext::scopeChanged);
    }
    const std::string* calendarId = args::string(request, "calendar");
    std::optional<DeviceCalendar::Calendar> calendar;
    if (calendarId != nullptr) {
        calendar = calendar_.calendar(*calendarId);
    }
    if (!calendar || !calendar->writable) {
        fail(calendartext::readOnly);
    }

    std::optional<DeviceCalendar::Event> existing;
    // Any "id" key, whatever its type, selects the edit or delete path; findEvent then requires it
    // to be a string.
    if (args::find(request, "id") != nullptr) {
        Found found = findEvent(request);
        const std::optional<double> version = args::number(request, "version");
        // The caller's version must be within 0.5 ms of the item's mtime in ms (1000.2 against
        // 1000.6 passes), and advanced events are refused. save() and remove() check the mtime
        // again under the folder lock.
        if (found.event.advanced || !version || !std::isfinite(*version) ||
            std::fabs(*version - found.event.version) >= 0.5) {
            fail(calendartext::staleOrAdvanced);
        }
        if (op == "calendarDelete") {
            calendar_.remove(found.event, calendartext::staleOrAdvanced);
            // A delete answers with JSON true.
            return true;
        }
        existing = std::move(found.event);
        calendar = std::move(found.calendar);
    } else if (op == "calendarDelete") {
        // A delete without an id has nothing to remove.
        fail(calendartext::noEvent);
    }

    DeviceCalendar::Change change;
    // The title is trimmed, so a whitespace-only title fails.
    change.title = utf8::trimmed(args::stringOr(request, "title", ""));
    if (change.title.empty()) {
        fail(calendartext::noTitle);
    }
    change.start = timeArgument(request, "start");
    change.end = timeArgument(request, "end");
    if (!(change.end > change.start)) {
        fail(calendartext::endBeforeStart);
    }
    change.allDay = args::boolean(request, "allDay").value_or(false);
    // A missing or non-string location or notes leaves the optional empty, which removes that
    // property on save.
    if (const std::string* location = args::string(request, "location")) {
        change.location = *location;
    }
    if (const std::string* notes = args::string(request, "notes")) {
        change.notes = *notes;
    }
    // An empty "repeat" means no repeat rule.
    if (const std::string* repeat = args::string(request, "repeat"); repeat && !repeat->empty()) {
        if (*repeat != "daily" && *repeat != "weekly" && *repeat != "monthly") {
            fail(calendartext::badRepeat);
        }
        change.repeat = *repeat;
    }
    if (const std::string* reminder = args::string(request, "reminder");
        reminder && !reminder->empty()) {
        // "90" gives 90; "-5", "1.5" and "525601" all fail with badReminder.
        const std::optional<long long> minutes = decimalInteger(*reminder);
        if (!minutes || *minutes < 0 || *minutes > kLongestReminder) {
            fail(calendartext::badReminder);
        }
        change.reminderMinutes = static_cast<int>(*minutes);
    }
    // The store's event id is returned as a JSON string.
    return calendar_.save(*calendar, existing, change, calendartext::staleOrAdvanced);
}

}  // namespace quillory
