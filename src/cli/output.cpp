#include "cli/output.h"

namespace kelvora {

Json to_json(const FitReport& fit) {
    return Json{{"data_bytes", fit.data_bytes},
                {"image_estimate_bytes", fit.image_estimate_bytes},
                {"media_capacity_bytes", fit.media_capacity_bytes},
                {"fits", fit.fits},
                {"margin_bytes", fit.margin_bytes}};
}

void print_json(std::ostream& out, const Json& doc) { out << dump_pretty(doc) << "\n"; }

namespace {

/// A pretty-printed value placed `depth` levels deep: every line after the first gets the extra indent.
std::string indented(const Json& value, int depth) {
    std::string text = dump_pretty(value);
    std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out += pad;
    }
    return out;
}

}  // namespace

void JsonObjectWriter::key(const std::string& name) {
    out_ << (first_member_ ? "{\n  " : ",\n  ") << json_quote(name) << ": ";
    first_member_ = false;
}

void JsonObjectWriter::member(const std::string& name, const Json& value) {
    key(name);
    out_ << indented(value, 1);
}

void JsonObjectWriter::begin_array(const std::string& name, bool empty) {
    key(name);
    array_empty_ = empty;
    first_element_ = true;
    out_ << (empty ? "[" : "[\n");
}

void JsonObjectWriter::element(const Json& value) {
    out_ << (first_element_ ? "    " : ",\n    ") << indented(value, 2);
    first_element_ = false;
}

void JsonObjectWriter::end_array() { out_ << (array_empty_ ? "]" : "\n  ]"); }

void JsonObjectWriter::finish() { out_ << (first_member_ ? "{}\n" : "\n}\n"); }

}  // namespace kelvora
