#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/output.h"
#include "core/project.h"

namespace kelvora::cli {

int project_info(const ParsedArgs& args, Streams& streams, const Context& context) {
    Project project;
    project.label = args.text("--label").value_or("");
    std::vector<std::filesystem::path> paths(args.positional("paths").begin(), args.positional("paths").end());
    try {
        project.add_paths(paths);
    } catch (const ScanError& error) {
        streams.err << fmt::format("error ({}): {}\n", error.code_text(), error.message());
        return 2;
    }
    std::optional<MediaInfo> media;
    if (auto device = args.text("--device"); device && context.inspect_media) media = context.inspect_media(*device);
    FitReport fit = compute_fit(project, media);

    if (args.flag("--json")) {
        Json items = Json::array();
        for (const auto& item : project.items) items.push_back(Json{{"path", item.relpath}, {"size", item.size}});
        Json skipped = Json::array();
        for (const auto& [source, reason] : project.skipped) skipped.push_back(Json::array({source, reason}));
        Json doc{{"files", project.file_count()},
                 {"total_bytes", project.total_bytes()},
                 {"label", project.label},
                 {"fit", media ? to_json(fit) : Json(nullptr)},
                 {"skipped", std::move(skipped)},
                 {"items", std::move(items)}};
        print_json(streams.out, doc);
        return 0;
    }
    streams.out << "Files: " << project.file_count() << "\n" << fit.usage_text() << "\n";
    for (const auto& [source, reason] : project.skipped) streams.out << "skipped: " << source << " (" << reason << ")\n";
    return 0;
}

}  // namespace kelvora::cli
