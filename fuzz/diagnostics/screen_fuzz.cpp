// Outside text through the report screening: it must never crash, must stay within its limit, must not
// leave the home folder, the host name or the user name standing in what it returns, and must hide a
// secret or an address of each known form planted in it on a line of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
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

// Every secret here holds a 'Q' and every address a '7'; the rest of its line and every token hold neither.
// With both removed from the outside text, one left in the output is part of a planted value that survived.
constexpr std::string_view PLANTED[] = {
    "note aws_secret_access_key = wJalrQXUtnFEMI/K7MDENG",
    "note SECRET_KEY_BASE=9fQ3ab",
    "note private_key = kQ1",
    "note pwd=hQ pass: hQ2 DB_PASS=hQ3 passphrase=hQ4",
    "note password: correct hQrse battery stQple",
    "note {\\\"password\\\":\\\"hQ x\\\"}",
    "note mysql --password hQ5 db",
    "note mysql -uroot -phQ6 db",
    "note curl -u bob:hQ7 -o x",
    "note sqlplus scott/tiQer@orcl",
    "note jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.Qig sent",
    "note slack xoxb-123456789012-abcQefABCDEF",
    "note stripe sk_live_4eC39HqLyjWDarjtT1zdQ",
    "note google AIzaSyA-1234567890abcdefghijklmnopqrsQu",
    "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF0abc\n-----END PGP PRIVATE KEY BLOCK-----",
    "note serialnumber=K9QC ID_SERIAL_SHORT=K9QC sn: K9QC",
    "note from 172.16.7.77 port",
    "note from fe80::7%eth0 port",
    "note ether 00:1a:2b:3c:4d:7e brd",
};

bool holds_marker(std::string_view text) { return text.find_first_of("Q7") != std::string_view::npos; }

// The planted line goes where the third byte says, between two pieces of the outside text. The screening
// looks at a bounded prefix only, so it is asked only when the planted line lies wholly inside that prefix.
void check_planted(std::string_view text, std::uint8_t family, std::uint8_t place,
                   const kelvora::LocalIdentity& identity) {
    std::string outside;
    for (char c : text)
        if (c != 'Q' && c != '7') outside += c;
    std::string_view planted = PLANTED[family % std::size(PLANTED)];
    std::size_t at = outside.size() * place / 255;
    std::string input = outside.substr(0, at) + "\n" + std::string(planted) + "\n" + outside.substr(at);
    check(!holds_marker(kelvora::sanitize_support_text(input, identity)));
    if (input.size() <= kelvora::SCREEN_INPUT_CHARS)
        check(!holds_marker(kelvora::screened_text(input, kelvora::SCREEN_INPUT_CHARS, identity)));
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

    if (size > 2) check_planted(text.substr(2), data[1], data[2], identity);

    std::string model = kelvora::_model(text, 64, identity);
    for (char c : model)
        check(static_cast<unsigned char>(c) < 0x80 &&
              (joins(c) || std::string_view(" .()+-").find(c) != std::string_view::npos));
    return 0;
}
