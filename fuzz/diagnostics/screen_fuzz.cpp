// Outside text through the report screening: it must never crash, must stay within its limit, and must
// not leave the home folder, the host name or the user name standing in what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/privacy_filter.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Non-ASCII bytes count as word characters here, so the check never blames a letter it cannot classify.
bool joins(char c) {
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

void check_no_standing_name(std::string_view out, std::string_view name) {
    for (auto at = out.find(name); at != std::string_view::npos; at = out.find(name, at + 1)) {
        bool before = at > 0 && joins(out[at - 1]);
        bool after = at + name.size() < out.size() && joins(out[at + name.size()]);
        check(before || after);
    }
}

void check_no_home(std::string_view out, std::string_view home) {
    for (auto at = out.find(home); at != std::string_view::npos; at = out.find(home, at + 1)) {
        std::size_t next = at + home.size();
        check(next < out.size() && std::string_view("/ \t\n\r\"'<>").find(out[next]) == std::string_view::npos);
    }
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const kelvora::LocalIdentity identity{"/home/ann", "kelvbox", "ann"};
    std::size_t limit = data[0] < 128 ? data[0] : kelvora::DEFAULT_SCREEN_LIMIT;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string out = kelvora::screened_text(text, limit, identity);
    check(characters(out) <= limit);
    check_no_home(out, identity.home);
    check_no_standing_name(out, identity.user);
    check_no_standing_name(out, identity.host);

    std::string sanitized = kelvora::sanitize_support_text(text, identity);
    check_no_standing_name(sanitized, identity.host);
    check_no_standing_name(sanitized, identity.user);

    std::string model = kelvora::_model(text, 64, identity);
    for (char c : model)
        check(static_cast<unsigned char>(c) < 0x80 &&
              (joins(c) || std::string_view(" .()+-").find(c) != std::string_view::npos));
    return 0;
}
