/*
 * Keeps the review-reminder schedule: a JSON file of reminders, each pending or shown, shared
 * between processes through an exclusive lock file. A request from the page is checked and turned
 * into one reminder per book entry, with its next fire time in the configured zone. On the main
 * thread, replace() writes these reminders and withdraws the notifications of any that are no
 * longer kept. showDue() shows each pending reminder whose time has passed, or drops it when
 * notifications are not granted, stores the result, and arms a realtime timer for the earliest
 * pending date.
 */
#include "study/ReviewReminders.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <future>
#include <set>
#include <system_error>

#include "account/AccountVault.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/InterfaceLanguage.h"
#include "core/Time.h"
#include "study/internal/ReminderTimer.h"

namespace quillory {

namespace {

using json = nlohmann::json;

constexpr const char* kLibraryChanged = "Thư viện đã thay đổi.";
constexpr const char* kBadList = "Danh sách nhắc ôn không hợp lệ.";
constexpr const char* kNotAllowed = "Hãy cho phép thông báo của Quillory trong Cài đặt của iPad.";
constexpr const char* kBadTime = "Giờ nhắc ôn không hợp lệ.";
constexpr const char* kTitle = "Quillory";

constexpr std::size_t kMaxBookLength = 80;
constexpr double kMaxDue = 8.64e15;
// 9999-12-31T23:59:59Z, the last second a calendar date here can name.
constexpr std::int64_t kLastSecond = 253402300799;

// A decimal integer with an optional sign and nothing else.
std::optional<long long> decimal(std::string_view text) {
    // A leading sign is stripped and the rest is parsed recursively. A second sign is refused, so
    // "+-5" and "-" give nothing, while "-7" gives -7 and "+7" gives 7.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        const bool negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty() || text.front() == '+' || text.front() == '-') {
            return std::nullopt;
        }
        const auto value = decimal(text);
        return value && negative ? std::optional<long long>(-*value) : value;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars has to consume the whole text without overflowing long long, so "12a", an empty
    // text and an out-of-range value all give nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Owns a GTimeZone.
struct Zone {
    // An empty name means the machine's local zone.
    explicit Zone(const std::string& name)
        : zone(name.empty() ? g_time_zone_new_local() : g_time_zone_new_identifier(name.c_str())) {
        // An identifier that GLib does not know falls back to UTC instead of failing.
        if (zone == nullptr) {
            zone = g_time_zone_new_utc();
        }
    }
    ~Zone() { g_time_zone_unref(zone); }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

    // The offset from UTC in seconds in effect at `utc` (seconds since 1970).
    std::int64_t offsetAt(std::int64_t utc) const {
        const int interval = g_time_zone_find_interval(zone, G_TIME_TYPE_UNIVERSAL, utc);
        // When no interval covers the instant, the offset is taken as 0.
        return interval < 0 ? 0 : g_time_zone_get_offset(zone, interval);
    }
    GTimeZone* zone;
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    // Rounds toward negative infinity, unlike plain division: floorDiv(-1, 1000) is -1 while -1 /
    // 1000 is 0, so instants before 1970 land in the right second and day.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The first instant (seconds since 1970) whose wall-clock reading in `zone` is `local` (wall
// seconds counted as if UTC); the end of the skip when the clocks jumped over it.
std::int64_t instantOf(const Zone& zone, std::int64_t local) {
    // The offsets a day on either side are the two candidates. A candidate instant counts only
    // when its own offset is the one used to reach it.
    const std::int64_t before = zone.offsetAt(local - 86400);
    const std::int64_t after = zone.offsetAt(local + 86400);
    std::optional<std::int64_t> found;
    for (const std::int64_t offset : {before, after}) {
        const std::int64_t candidate = local - offset;
        // When both candidates fit, the local hour was repeated and the earlier instant wins. In a
        // zone going from +2h to +1h at 01:00 UTC, local 02:30 exists at 00:30 and at 01:30 UTC,
        // and 00:30 is returned.
        if (zone.offsetAt(candidate) == offset && (!found || candidate < *found)) {
            found = candidate;
        }
    }
    if (found) {
        return *found;
    }
    // Skipped: the clocks changed between local - after and local - before; the change itself
    // is the first existing time after the skipped one.
    std::int64_t low = local - std::max(before, after);
    std::int64_t high = local - std::min(before, after);
    const std::int64_t lowOffset = zone.offsetAt(low);
    while (high - low > 1) {
        const std::int64_t middle = low + (high - low) / 2;
        (zone.offsetAt(middle) == lowOffset ? low : high) = middle;
    }
    return high;
}

const char* stateName(Reminder::State state) {
    // Any state other than shown is written as pending.
    return state == Reminder::State::shown ? "shown" : "pending";
}

json toJson(const Reminder& reminder) {
    json row = {{"id", reminder.identifier},
                {"title", reminder.title},
                {"body", reminder.body},
                {"scope", reminder.scope},
                {"book", reminder.book},
                {"fireDate", reminder.fireDate},
                {"state", stateName(reminder.state)}};
    // serverId is written only when a notification was shown. When it is absent, it reads back as
    // none.
    if (reminder.serverId) {
        row["serverId"] = *reminder.serverId;
    }
    return row;
}

// Throws on a missing field, a field of the wrong type or an unknown state; load() catches all of
// these.
Reminder fromJson(const json& row) {
    Reminder reminder;
    reminder.identifier = row.at("id").get<std::string>();
    reminder.title = row.at("title").get<std::string>();
    reminder.body = row.at("body").get<std::string>();
    reminder.scope = row.at("scope").get<std::string>();
    reminder.book = row.at("book").get<std::string>();
    reminder.fireDate = row.at("fireDate").get<std::int64_t>();
    const std::string state = row.at("state").get<std::string>();
    if (state != "pending" && state != "shown") {
        throw std::invalid_argument("unknown state");
    }
    reminder.state = state == "shown" ? Reminder::State::shown : Reminder::State::pending;
    if (const auto id = row.find("serverId"); id != row.end()) {
        reminder.serverId = id->get<std::uint32_t>();
    }
    return reminder;
}

class NoNotifier final : public ReminderNotifier {
  public:
    // Used until a real notifier is given. Showing yields no server id, so replace() never calls
    // withdraw for reminders shown through it.
    std::optional<std::uint32_t> show(const Reminder&) override { return std::nullopt; }
    void withdraw(const Reminder&) override {}
};

// Runs `step` on the main thread and waits for it on this task's thread.
template <typename Step>
auto onMainThread(Step step) -> decltype(step()) {
    using Result = decltype(step());
    // The step's result or exception travels back through the promise, and future.get() blocks
    // this thread until the posted step has run, rethrowing what it threw.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    MainThread::post([promise, step = std::move(step)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                step();
                promise->set_value();
            } else {
                promise->set_value(step());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future.get();
}

}  // namespace

json Reminder::detail() const {
    return {{"id", identifier}, {"title", title}, {"body", body}, {"scope", scope}, {"book", book}};
}

namespace reminders {

std::optional<std::pair<int, int>> readTime(const std::string& time) {
    // Empty pieces are skipped, so "9:30", ":9:30" and "9::30" all read as 9 and 30, while
    // "9:30:00" has three pieces and is refused.
    std::vector<std::string_view> pieces;
    std::string_view rest = time;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    if (pieces.size() != 2) {
        return std::nullopt;
    }
    const auto hour = decimal(pieces[0]);
    const auto minute = decimal(pieces[1]);
    // Because decimal() is used, "+9" and "09" are accepted. The hour has to be 0–23 and the
    // minute 0–59.
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) {
        return std::nullopt;
    }
    return std::pair(static_cast<int>(*hour), static_cast<int>(*minute));
}

std::optional<ReminderEntry> readEntry(const json& entry) {
    const auto id = entry.find("id");
    const auto time = entry.find("time");
    const auto due = entry.find("due");
    // Each entry needs a string id, a string time and a numeric due. Any other shape gives
    // nothing, which plan() turns into an error for the whole request.
    if (id == entry.end() || time == entry.end() || due == entry.end() || !id->is_string() ||
        !time->is_string() || !due->is_number()) {
        return std::nullopt;
    }
    const std::string& book = id->get_ref<const std::string&>();
    // The book id has to be valid UTF-8 of at most kMaxBookLength characters, counted as code
    // points, not bytes.
    if (!g_utf8_validate(book.data(), static_cast<gssize>(book.size()), nullptr) ||
        g_utf8_strlen(book.data(), static_cast<gssize>(book.size())) >
            static_cast<glong>(kMaxBookLength)) {
        return std::nullopt;
    }
    const auto clock = readTime(time->get<std::string>());
    const double millis = due->get<double>();
    // A due that is NaN, infinite, or at or beyond kMaxDue in size is refused, which keeps
    // plan()'s floor and cast to 64 bits in range.
    if (!clock || !std::isfinite(millis) || std::fabs(millis) >= kMaxDue) {
        return std::nullopt;
    }
    return ReminderEntry{book, clock->first, clock->second, millis};
}

std::optional<std::int64_t> nextFireDate(std::int64_t afterMillis, int hour, int minute,
                                         const std::string& zoneName) {
    const Zone zone(zoneName);
    // Works in whole seconds, floored, so negative milliseconds round down.
    const std::int64_t after = floorDiv(afterMillis, 1000);
    if (after >= kLastSecond) {
        return std::nullopt;
    }
    // The local day number of `after`: its UTC second shifted by the zone offset, then floored to
    // days.
    const std::int64_t day = floorDiv(after + zone.offsetAt(after), 86400);
    // The wanted time lies on the day of `after` or one of the next two (a clock change moves an
    // instant by hours, never by days).
    for (std::int64_t d = day - 1; d <= day + 2; ++d) {
        // d * 86400 plus the clock time is the wanted wall time, counted as if it were UTC. The
        // first day whose instant is strictly later than afterMillis wins. For example, in UTC,
        // with after at 10:00 and a wanted time of 09:30, today's 09:30 is not later, so
        // tomorrow's is returned.
        const std::int64_t fire = instantOf(zone, d * 86400 + hour * 3600 + minute * 60);
        if (fire * 1000 > afterMillis) {
            // A fire time past the last nameable second gives nothing rather than a date.
            return fire > kLastSecond ? std::nullopt : std::optional(fire * 1000);
        }
    }
    return std::nullopt;
}

}  // namespace reminders

// ---- the schedule file

std::filesystem::path ReminderSchedule::lockFile() const {
    // The lock is taken on a hidden sibling of the schedule, such as .ReviewReminders.json.lock,
    // not on the schedule file itself.
    return file_.parent_path() / ("." + file_.filename().string() + ".lock");
}

std::vector<Reminder> ReminderSchedule::load() const {
    // A missing file means no reminders. load() and store() take no lock themselves; each caller
    // in this file holds the lock file around them.
    if (!files::exists(file_)) {
        return {};
    }
    const std::string text = files::readAll(file_);
    try {
        const json document = json::parse(text);
        std::vector<Reminder> reminders;
        for (const json& row : document.at("reminders")) {
            reminders.push_back(fromJson(row));
        }
        return reminders;
    } catch (const std::exception&) {
        // Kept for a person to look at; the schedule starts again empty.
        std::filesystem::path aside = file_;
        // Renaming onto the .broken sibling replaces any earlier .broken file. A failed rename is
        // ignored, so the same file is parsed and set aside again on the next load.
        aside += ".broken";
        std::error_code ignored;
        std::filesystem::rename(file_, aside, ignored);
        return {};
    }
}

void ReminderSchedule::store(const std::vector<Reminder>& reminders) const {
    json rows = json::array();
    for (const Reminder& reminder : reminders) {
        rows.push_back(toJson(reminder));
    }
    files::ensurePrivateDirectory(file_.parent_path());
    files::writeAtomically(file_, json{{"reminders", rows}}.dump(1));
}

std::vector<Reminder> ReminderSchedule::read() const {
    files::ensurePrivateDirectory(file_.parent_path());
    // The lock is held only while the file is read, so the result may already be outdated when it
    // is used.
    const FileLock lock = FileLock::exclusive(lockFile());
    return load();
}

std::optional<std::int64_t> ReminderSchedule::nextPending() const {
    std::optional<std::int64_t> next;
    for (const Reminder& reminder : read()) {
        if (reminder.state == Reminder::State::pending && (!next || reminder.fireDate < *next)) {
            next = reminder.fireDate;
        }
    }
    return next;
}

void ReminderSchedule::withPending(
    const std::function<void(const std::vector<std::int64_t>&)>& use) const {
    files::ensurePrivateDirectory(file_.parent_path());
    const FileLock lock = FileLock::exclusive(lockFile());
    std::vector<std::int64_t> pending;
    for (const Reminder& reminder : load()) {
        if (reminder.state == Reminder::State::pending) {
            pending.push_back(reminder.fireDate);
        }
    }
    // `use` runs with the lock still held, so the work it does on the dates is serialised with
    // every change to the schedule.
    use(pending);
}

void ReminderSchedule::replace(const std::vector<Reminder>& kept,
                               ReminderNotifier& notifier) const {
    files::ensurePrivateDirectory(file_.parent_path());
    const FileLock lock = FileLock::exclusive(lockFile());
    // Reminders whose identifier is not kept have their notification withdrawn, but only when one
    // was shown. Kept reminders inherit the old serverId. Identifiers are built from scope and
    // book, so a re-planned book keeps its identifier.
    const std::vector<Reminder> before = load();
    std::set<std::string> keptIds;
    for (const Reminder& reminder : kept) {
        keptIds.insert(reminder.identifier);
    }
    std::vector<Reminder> after = kept;
    for (const Reminder& old : before) {
        if (!keptIds.contains(old.identifier)) {
            if (old.serverId) {
                notifier.withdraw(old);
            }
            continue;
        }
        // The notification still on screen for this identifier is replaced when it fires again.
        for (Reminder& fresh : after) {
            if (fresh.identifier == old.identifier) {
                fresh.serverId = old.serverId;
            }
        }
    }
    store(after);
}

std::optional<std::int64_t> ReminderSchedule::showDue(std::int64_t nowMillis, bool showing,
                                                      ReminderNotifier& notifier) const {
    files::ensurePrivateDirectory(file_.parent_path());
    const FileLock lock = FileLock::exclusive(lockFile());
    std::vector<Reminder> reminders = load();
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < reminders.size(); ++i) {
        // Due means pending with a fire date at or before now.
        if (reminders[i].state == Reminder::State::pending && reminders[i].fireDate <= nowMillis) {
            due.push_back(i);
        }
    }
    // Due reminders are handled earliest first; reminders with equal dates keep their order in the
    // file.
    std::stable_sort(due.begin(), due.end(), [&](std::size_t a, std::size_t b) {
        return reminders[a].fireDate < reminders[b].fireDate;
    });
    std::vector<bool> dropped(reminders.size(), false);
    for (const std::size_t i : due) {
        // When notifications are not granted, due reminders are removed from the file instead of
        // being marked shown.
        if (showing) {
            reminders[i].serverId = notifier.show(reminders[i]);
            reminders[i].state = Reminder::State::shown;
        } else {
            dropped[i] = true;
        }
    }
    // The file is rewritten only when something was due.
    if (!due.empty()) {
        std::vector<Reminder> kept;
        for (std::size_t i = 0; i < reminders.size(); ++i) {
            if (!dropped[i]) {
                kept.push_back(reminders[i]);
            }
        }
        reminders = std::move(kept);
        store(reminders);
    }
    // Returns the earliest date that is still pending, for arming the timer; shown reminders never
    // count.
    std::optional<std::int64_t> next;
    for (const Reminder& reminder : reminders) {
        if (reminder.state == Reminder::State::pending && (!next || reminder.fireDate < *next)) {
            next = reminder.fireDate;
        }
    }
    return next;
}

// ---- the service

class ReviewReminders::Timer {
  public:
    explicit Timer(std::function<void()> fired) : timer_(std::move(fired)) {}
    void arm(std::optional<std::int64_t> at) { timer_.arm(at); }

  private:
    ReminderTimer timer_;
};

// Starts with a notifier that shows nothing until start() supplies one.
ReviewReminders::ReviewReminders(Setup setup)
    : setup_(std::move(setup)), schedule_(setup_.file), notifier_(std::make_shared<NoNotifier>()) {}

ReviewReminders::~ReviewReminders() = default;

ReviewReminders& ReviewReminders::shared(const std::filesystem::path& dataFolder) {
    // Created once, with the folder from the first call, and never destroyed; later calls return
    // the same object whatever folder they pass.
    static auto* reminders = new ReviewReminders(Setup{dataFolder / "ReviewReminders.json",
                                                       ConsentStore::standard(),
                                                       [] { return currentScope(); },
                                                       {}});
    return *reminders;
}

bool ReviewReminders::granted() const {
    return setup_.consent.answer("notifications") == ConsentStore::Answer::granted;
}

std::vector<Reminder> ReviewReminders::plan(const std::string& scope, const json& request,
                                            std::int64_t nowMillis) const {
    const json* entries =
        request.is_object() && request.contains("entries") ? &request.at("entries") : nullptr;
    // The entries have to be an array of objects, otherwise the whole list is refused.
    if (entries == nullptr || !entries->is_array() ||
        !std::all_of(entries->begin(), entries->end(),
                     [](const json& entry) { return entry.is_object(); })) {
        throw accountIssue(kBadList);
    }
    // One body text, in the request's interface language, is used for every reminder.
    const std::string body = InterfaceLanguage::fromRequest(request).reviewReminder();
    std::vector<Reminder> planned;
    for (const json& item : *entries) {
        const auto entry = reminders::readEntry(item);
        if (!entry) {
            throw accountIssue(kBadTime);
        }
        // The due date is a whole number of milliseconds well inside 64 bits here.
        const auto due = static_cast<std::int64_t>(std::floor(entry->due));
        // A due date in the past counts from now. Searching from one second earlier lets a fire
        // time exactly at base count: with base at 09:30:00.000 and a wanted time of 09:30, the
        // reminder fires at base itself rather than a day later.
        const std::int64_t base = std::max(due, nowMillis);
        const auto fire =
            reminders::nextFireDate(base - 1000, entry->hour, entry->minute, setup_.zone);
        // Entries whose next fire date cannot be named are skipped without an error.
        if (!fire) {
            continue;
        }
        Reminder reminder;
        // The identifier joins the prefix, scope and book, which is what replace() matches old and
        // new reminders on.
        reminder.identifier = reminders::identifierPrefix + scope + "." + entry->book;
        reminder.title = kTitle;
        reminder.body = body;
        reminder.scope = scope;
        reminder.book = entry->book;
        reminder.fireDate = *fire;
        planned.push_back(std::move(reminder));
    }
    // Sorting before cutting keeps the earliest maxScheduled reminders.
    std::stable_sort(planned.begin(), planned.end(),
                     [](const Reminder& a, const Reminder& b) { return a.fireDate < b.fireDate; });
    if (planned.size() > reminders::maxScheduled) {
        planned.resize(reminders::maxScheduled);
    }
    return planned;
}

json ReviewReminders::perform(const std::string& op, const json& request,
                              const StudyWindow& window) {
    const json* scopeValue =
        request.is_object() && request.contains("scope") ? &request.at("scope") : nullptr;
    // The request has to name the scope currently in use, otherwise it is refused.
    if (scopeValue == nullptr || !scopeValue->is_string() ||
        scopeValue->get<std::string>() != setup_.scope()) {
        throw accountIssue(kLibraryChanged);
    }
    const std::string scope = scopeValue->get<std::string>();
    if (op == "reviewTarget") {
        // takeTarget reads and clears selected_ on the main thread, the same thread as apply().
        return onMainThread([this, scope] { return takeTarget(scope); });
    }
    const json* entries = request.contains("entries") ? &request.at("entries") : nullptr;
    if (entries == nullptr || !entries->is_array() ||
        !std::all_of(entries->begin(), entries->end(),
                     [](const json& entry) { return entry.is_object(); })) {
        throw accountIssue(kBadList);
    }
    // Only a request with ask set to true may show the consent dialog and is refused without
    // permission. Without ask, reminders are still planned, and showDue later drops rather than
    // shows those that fall due.
    if (request.value("ask", json()) == true) {
        if (setup_.consent.answer("notifications") == ConsentStore::Answer::none &&
            window.askConsent) {
            if (const std::optional<bool> answer = window.askConsent("notifications")) {
                setup_.consent.record("notifications", *answer);
            }
        }
        if (!granted()) {
            throw accountIssue(kNotAllowed);
        }
    }
    const std::vector<Reminder> kept =
        plan(scope, request, timefmt::millisSince1970(Clock::current().now()));
    onMainThread([this, scope, &kept] { apply(scope, kept); });
    return true;
}

void ReviewReminders::apply(const std::string& scope, const std::vector<Reminder>& kept) {
    // The account may have changed while the user answered the dialog: check it here, in the
    // same main-thread step as the one write of the new schedule.
    if (scope != setup_.scope()) {
        throw accountIssue(kLibraryChanged);
    }
    // The following showDue shows anything already due under the new schedule and arms the timer
    // for its earliest date.
    schedule_.replace(kept, *notifier_);
    showDue();
}

void ReviewReminders::start(std::shared_ptr<ReminderNotifier> notifier,
                            std::function<void()> tapped) {
    // A null notifier falls back to the one that shows nothing.
    notifier_ = notifier ? std::move(notifier) : std::make_shared<NoNotifier>();
    tapped_ = std::move(tapped);
    // The timer is made only once; calling start again only swaps the notifier and tap handler and
    // checks what is due.
    if (!timer_) {
        timer_ = std::make_unique<Timer>([this] { showDue(); });
    }
    showDue();
}

void ReviewReminders::showDue() {
    std::optional<std::int64_t> next;
    try {
        // Only HostError is caught; other exceptions reach the caller, and the timer is then not
        // re-armed.
        next = schedule_.showDue(timefmt::millisSince1970(Clock::current().now()), granted(),
                                 *notifier_);
    } catch (const HostError&) {
        // The schedule could not be read or written now; the next change or start tries again.
        return;
    }
    // Arming with no date disarms the timer.
    arm(next);
    if (changed_) {
        changed_();
    }
}

void ReviewReminders::arm(std::optional<std::int64_t> at) {
    if (timer_) {
        timer_->arm(at);
    }
}

void ReviewReminders::tap(const std::string& scope, const std::string& book) {
    // Only the latest tap is remembered.
    selected_ = std::pair(scope, book);
    if (tapped_) {
        tapped_();
    }
}

std::string ReviewReminders::takeTarget(const std::string& scope) {
    std::string book;
    // The book is handed out once and only for the same scope; a target from another scope is
    // still discarded.
    if (selected_ && selected_->first == scope) {
        book = selected_->second;
    }
    selected_.reset();
    return book;
}

}  // namespace quillory
