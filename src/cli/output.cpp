#include "cli/output.h"

namespace kelvora::cli {

Json to_json(const FitReport& fit) {
    return Json{{"data_bytes", fit.data_bytes},
                {"image_estimate_bytes", fit.image_estimate_bytes},
                {"media_capacity_bytes", fit.media_capacity_bytes},
                {"fits", fit.fits},
                {"margin_bytes", fit.margin_bytes}};
}

void print_json(std::ostream& out, const Json& doc) { out << dump_pretty(doc) << "\n"; }

}  // namespace kelvora::cli
