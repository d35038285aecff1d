// How a failure that escaped a task is told: whether it is one the program expects (the user's input, the
// system, a cancel) or a fault that deserves a problem report, its message, and where it happened.
#pragma once

#include <exception>
#include <string>

namespace kelvora {

/// Expected failures: I/O and other operating-system errors, time-outs, cancellation, invalid values, scan
/// errors, and our own errors carrying a code other than UNKNOWN. Everything else is a fault.
bool is_expected_failure(const std::exception_ptr& error);

/// The failure's own message, "Unknown failure." for an exception of no known kind.
std::string failure_message(const std::exception_ptr& error);

/// The exception's type and the program's own frames it passed, innermost first.
std::string failure_trace(const std::exception_ptr& error);

}  // namespace kelvora
