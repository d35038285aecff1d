// Exceptions as text, so that tables of cases can compare what went wrong with one equality.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kelvora::testing {

namespace detail {
template <typename Error, typename... More>
std::string message_of(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const Error& error) {
        return error.what();
    } catch (...) {
        if constexpr (sizeof...(More) > 0) return message_of<More...>(thrown);
        throw;
    }
}
}  // namespace detail

/// Runs `action` and returns `if_none` when it returns normally, else the message of what it threw when
/// that is one of `Errors` (tried in order). Any other exception propagates, so an unexpected kind fails
/// the test instead of reading as a message.
template <typename... Errors>
std::string error_text(const std::function<void()>& action, const std::string& if_none = "") {
    static_assert(sizeof...(Errors) > 0, "name the error types the action may throw");
    try {
        action();
    } catch (...) {
        return detail::message_of<Errors...>(std::current_exception());
    }
    return if_none;
}

}  // namespace kelvora::testing
