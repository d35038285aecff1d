// JSON forms of the shared records for command output.
#pragma once

#include <ostream>

#include "core/json.h"
#include "core/models.h"

namespace kelvora {

Json to_json(const FitReport& fit);

/// One document, two-space indent, sorted keys, non-ASCII as is, then a newline.
void print_json(std::ostream& out, const Json& doc);

/// Writes one pretty-printed object member by member, in the caller's order (callers give keys sorted),
/// with exactly the layout print_json would produce. Large arrays stream element by element.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::ostream& out) : out_(out) {}
    void member(const std::string& key, const Json& value);
    void begin_array(const std::string& key, bool empty);
    void element(const Json& value);
    void end_array();
    void finish();

private:
    void key(const std::string& key);

    std::ostream& out_;
    bool first_member_ = true;
    bool first_element_ = true;
    bool array_empty_ = false;
};

}  // namespace kelvora
