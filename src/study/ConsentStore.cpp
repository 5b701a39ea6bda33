/*
 * Keeps each permission answer under "quillory.consent.<name>" in user defaults. Only "granted" or
 * "denied" is ever written; any other stored value, missing or not a string, reads as none.
 */
#include "study/ConsentStore.h"

#include <string>

namespace quillory {

namespace {

std::string keyOf(std::string_view name) { return "quillory.consent." + std::string(name); }

}  // namespace

ConsentStore::Answer ConsentStore::answer(std::string_view name) const {
    const nlohmann::json value = defaults_.value(keyOf(name));
    if (value == "granted") {
        return Answer::granted;
    }
    if (value == "denied") {
        return Answer::denied;
    }
    return Answer::none;
}

void ConsentStore::record(std::string_view name, bool granted) {
    defaults_.set(keyOf(name), granted ? "granted" : "denied");
}

const char* ConsentStore::accessStatus(Answer answer) {
    switch (answer) {
        case Answer::granted: return "full";
        case Answer::denied: return "denied";
        case Answer::none: break;
    }
    // Reached for none and for any value outside the enum.
    return "none";
}

}  // namespace quillory
