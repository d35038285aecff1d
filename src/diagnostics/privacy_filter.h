// The best-effort privacy filter for free text that may enter a problem report: personal identifiers,
// secrets, URLs, e-mail addresses and absolute paths become fixed tokens in braces. It can miss things,
// which is why a report is always shown to the user before it leaves the machine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora {

inline constexpr std::size_t SCREEN_INPUT_CHARS = 32768;
inline constexpr std::size_t DEFAULT_SCREEN_LIMIT = 2048;

/// The three facts about the local system that the filter hides.
struct LocalIdentity {
    std::string home;  // the user's home directory
    std::string host;  // the kernel's node name
    std::string user;  // the login name of the current user
};

/// Read afresh on every call: home as the program resolves it, uname's node name, the user database's name
/// for the real user id. A fact that cannot be read is empty.
LocalIdentity local_identity();

/// The general redaction, rules in their fixed order. Never fails; text no rule recognises is unchanged.
std::string sanitize_support_text(std::string_view text, const LocalIdentity& identity);
std::string sanitize_support_text(std::string_view text);

/// The bounded screening applied to report text: the first 32768 characters, more secret forms, foreign
/// paths, code markers, file names and control characters, at most `limit` characters of UTF-8.
std::string screened_text(std::string_view text, std::size_t limit, const LocalIdentity& identity);
std::string screened_text(std::string_view text, std::size_t limit = DEFAULT_SCREEN_LIMIT);

/// The screened text when it holds only ASCII letters, digits, space, '.', '_', '(', ')', '+' and '-';
/// else "". For drive and system model strings.
std::string _model(std::string_view text, std::size_t limit, const LocalIdentity& identity);
std::string _model(std::string_view text, std::size_t limit);

}  // namespace kelvora
