// JSON forms of the shared records for command output.
#pragma once

#include <ostream>

#include "core/json.h"
#include "core/models.h"

namespace kelvora::cli {

Json to_json(const FitReport& fit);

/// One document, two-space indent, sorted keys, non-ASCII as is, then a newline.
void print_json(std::ostream& out, const Json& doc);

}  // namespace kelvora::cli
