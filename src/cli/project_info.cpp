#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/output.h"
#include "core/project.h"

namespace kelvora {

int project_info(const ParsedArgs& args, Streams& streams, const Context& context) {
    auto scanned = scan_sources(args, streams);
    if (!scanned) return 2;
    Project& project = *scanned;
    std::optional<MediaInfo> media;
    if (auto device = args.text("--device")) {
        // The medium only refines the fit; an inspection that fails, even by throwing, leaves the project
        // shown as without a medium.
        try {
            media = inspect_medium(context, *device).media;
        } catch (const std::exception&) {
            media.reset();
        }
    }
    FitReport fit = compute_fit(project, media);

    if (args.flag("--json")) {
        // Written member by member so that a project of 100,000 files never exists twice as a JSON tree.
        Json skipped = Json::array();
        for (const auto& [source, reason] : project.skipped) skipped.push_back(Json::array({source, reason}));
        JsonObjectWriter doc(streams.out);
        doc.member("files", project.file_count());
        doc.member("fit", media ? to_json(fit) : Json(nullptr));
        doc.begin_array("items", project.items.empty());
        for (const auto& item : project.items) doc.element(Json{{"path", item.relpath}, {"size", item.size}});
        doc.end_array();
        doc.member("label", project.label);
        doc.member("skipped", skipped);
        doc.member("total_bytes", project.total_bytes());
        doc.finish();
        return 0;
    }
    streams.out << "Files: " << project.file_count() << "\n" << fit.usage_text() << "\n";
    for (const auto& [source, reason] : project.skipped)
        streams.out << "skipped: " << source << " (" << reason << ")\n";
    return 0;
}

}  // namespace kelvora
