#pragma once

#include <stdexcept>
#include <utility>

#include "core/HostError.h"

namespace quillory::testing {

// The error of type `Error` that `action` throws. Throwing nothing fails the test; another
// exception propagates and fails it too.
template <typename Error = HostError, typename Action>
Error thrownBy(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const Error& error) {
        return error;
    }
    throw std::runtime_error("no error was thrown");
}

}  // namespace quillory::testing
