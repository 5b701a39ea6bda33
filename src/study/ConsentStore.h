#pragma once

#include <string_view>

#include "core/UserDefaults.h"

namespace quillory {

// The user's answers to "may Quillory use …" for the calendar, the microphone, speech
// recognition and notifications, kept in user defaults as "quillory.consent.<name>" =
// "granted" | "denied". A missing key (or anything else there) means the user was never asked.
class ConsentStore {
  public:
    enum class Answer { none, granted, denied };

    explicit ConsentStore(UserDefaults defaults) : defaults_(std::move(defaults)) {}
    // The store in this user's defaults file.
    static ConsentStore standard() { return ConsentStore(UserDefaults::standard()); }

    Answer answer(std::string_view name) const;
    // Throws HostError when the defaults cannot be written.
    void record(std::string_view name, bool granted);

    // The bridge's access status: "none", "full" or "denied".
    static const char* accessStatus(Answer answer);

    // The permissions a user can be asked for, in the order the settings list them.
    static constexpr std::string_view names[] = {"calendar", "microphone", "speech",
                                                 "notifications"};

  private:
    UserDefaults defaults_;
};

}  // namespace quillory
