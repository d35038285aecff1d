// Outside input to the strict metadata rules: URLs, version texts and JSON documents. Whatever is
// accepted must survive the round trips the update service relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/https.h"
#include "net/metadata.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    using namespace kelvora;

    try {
        check(https_url(text) == text);
        for (char c : text) check(static_cast<unsigned char>(c) > 32 && c != '\\');
        check(text.size() >= 8 && (text[0] == 'h' || text[0] == 'H'));
    } catch (const Rejection&) {
    }

    try {
        check(version(text).to_string() == text);
    } catch (const Rejection&) {
    }

    Json value;
    try {
        value = read_json(text);
    } catch (const Rejection&) {
        return 0;
    }
    std::string form = canonical(value);
    for (char c : form) check(static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
    Json again = read_json(form);
    check(again == value);
    check(canonical(again) == form);
    return 0;
}
