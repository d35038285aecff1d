#include "core/json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace kelvora {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// Builds the document like the library's own parser, but sees each key and each number's text first.
class StrictSax {
public:
    explicit StrictSax(Json& result) : dom_(result, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (v > static_cast<Json::number_unsigned_t>(INT64_MAX)) return fail("integer out of range");
        return dom_.number_integer(static_cast<Json::number_integer_t>(v));
    }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        // The library turns integers it cannot hold into floats; an integer must never change value.
        if (text.find_first_of(".eE") == std::string::npos) return fail("integer out of range: " + text);
        return dom_.number_float(v, text);
    }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        if (!keys_.back().insert(k).second) return fail("repeated key \"" + k + "\"");
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = ex.what();
        (void)position, (void)token;
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    DomParser dom_;
    std::vector<std::set<std::string>> keys_;
    std::string error_;
};

}  // namespace

JsonParse parse_json_strict(std::string_view text) {
    JsonParse out;
    if (!is_valid_utf8(text)) {
        out.error = "not valid UTF-8";
        return out;
    }
    // The library skips a leading byte-order mark and takes a NUL byte for the end of the input, so either
    // would let bytes the document does not account for pass; a NUL can never be part of valid JSON.
    if (text.starts_with("\xEF\xBB\xBF")) {
        out.error = "byte-order mark before the document";
        return out;
    }
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        out.error = fmt::format("NUL byte at offset {}", nul);
        return out;
    }
    Json result;
    StrictSax sax(result);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& ex) {
        out.error = ex.what();
        return out;
    }
    if (!ok) {
        out.error = sax.error().empty() ? "malformed JSON" : sax.error();
        return out;
    }
    out.value = std::move(result);
    return out;
}

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string dump_line(const Json& value, bool ascii_only) {
    // The library's compact form has no spaces; the file formats want ", " and ": ".
    switch (value.type()) {
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += json_quote(it.key(), ascii_only);
                out += ": ";
                out += dump_line(it.value(), ascii_only);
            }
            return out + "}";
        }
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                out += dump_line(element, ascii_only);
            }
            return out + "]";
        }
        default:
            return value.dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
    }
}

std::string json_quote(std::string_view text, bool ascii_only) {
    return Json(std::string(text)).dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
}

}  // namespace kelvora
