/*
 * Any update outcome but notFound, whether success or failure, ends the write there. Only a
 * missing item falls through to add, whose outcome is then returned.
 */
#include "platform/SecretStore.h"

namespace quillory {

SecretWrite SecretStore::write(std::string_view service, std::string_view account,
                               std::string_view bytes) {
    SecretOutcome outcome = update(service, account, bytes);
    if (outcome.status != SecretStatus::notFound) {
        return {outcome.status, std::move(outcome.detail), SecretWriteStep::update};
    }
    outcome = add(service, account, bytes);
    return {outcome.status, std::move(outcome.detail), SecretWriteStep::add};
}

}  // namespace quillory
