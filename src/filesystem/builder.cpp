/*
 * Gives the engines their image builders: a registry of named factories built once, a selection
 * rule that prefers an available builder, the base class's defaults for tree checks and extras,
 * and the label helpers builders share. The registry's order decides both the order list_builders
 * returns and which builder get_builder picks when no name is given. Each call to list_builders,
 * get_builder or select_builder makes new instances, so callers own what they receive.
 */
#include "filesystem/builder.h"

#include <algorithm>

#include "core/text.h"
#include "filesystem/udf_builder.h"

namespace kelvora {
namespace {

// A function-local static, so the list is built on first use and its initialisation is thread-safe
// under C++11.
const std::vector<std::pair<std::string, BuilderFactory>>& registry() {
    static const std::vector<std::pair<std::string, BuilderFactory>> builders = {
        {UDF_BRIDGE_BUILDER, [] { return std::make_unique<UdfImageBuilder>(); }},
    };
    return builders;
}

}  // namespace

FilesystemBuildError::FilesystemBuildError(const std::string& message, std::string detail, ErrorCode code)
    : std::runtime_error(message), message_(message), detail_(std::move(detail)), code_(code) {}

// An empty detail gives the message alone; otherwise the two are joined by a single space.
std::string FilesystemBuildError::full_text() const { return detail_.empty() ? message_ : message_ + " " + detail_; }

void FilesystemBuilder::check_tree(const Project&) const {}

ImageInfo FilesystemBuilder::build_with_extras(const Project& project, const std::string& label,
                                               const std::filesystem::path& output,
                                               const std::vector<ExtraFile>& extras,
                                               const BuildProgressCallback& progress,
                                               const SourceReadControl& control) {
    // Any extra at all is refused here; a builder that can store extras overrides this method.
    if (!extras.empty())
        throw FilesystemBuildError("The " + name() + " builder cannot add files of its own to an image.");
    return build(project, label, output, progress, control);
}

std::string trim_label(const std::string& label) {
    auto decoded = decode_utf8(label);
    // Text that is not valid UTF-8 is trimmed byte-wise, of ASCII white space only.
    if (!decoded) return std::string(strip_ascii(label));
    std::u32string text = *decoded;
    // Example: " AB " decodes to four code points; begin moves to 1 and end to 3, giving "AB".
    // All-space text ends with begin equal to end and yields an empty string.
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_unicode_space(text[begin])) ++begin;
    while (end > begin && is_unicode_space(text[end - 1])) --end;
    return encode_utf8(std::u32string_view(text).substr(begin, end - begin));
}

std::size_t label_length(const std::string& label) {
    auto decoded = decode_utf8(label);
    return decoded ? decoded->size() : label.size();
}

bool is_printable_ascii(const std::string& text) {
    // Whether char is signed or not, bytes 0x80 and above fail the range test. An empty string
    // counts as printable.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::vector<std::unique_ptr<FilesystemBuilder>> list_builders() {
    std::vector<std::unique_ptr<FilesystemBuilder>> builders;
    for (const auto& [name, factory] : registry()) builders.push_back(factory());
    return builders;
}

std::unique_ptr<FilesystemBuilder> select_builder(const std::vector<std::pair<std::string, BuilderFactory>>& builders,
                                                  const std::optional<std::string>& name) {
    // An empty name is treated as no name and falls through to the default choice.
    if (name && !name->empty()) {
        for (const auto& [registered, factory] : builders)
            if (registered == *name) return factory();
        // A named but unregistered builder is an error, with no fallback to the default.
        throw UnknownBuilderError("Unknown filesystem builder: '" + *name + "'");
    }
    std::unique_ptr<FilesystemBuilder> first;
    // Factories run in order until one reports itself available; the unavailable instances made on
    // the way are discarded, except the first, which is kept as the fallback.
    for (const auto& [registered, factory] : builders) {
        auto builder = factory();
        if (builder->available().first) return builder;
        if (!first) first = std::move(builder);
    }
    // Null only when the list of factories is empty.
    return first;
}

std::unique_ptr<FilesystemBuilder> get_builder(const std::optional<std::string>& name) {
    return select_builder(registry(), name);
}

}  // namespace kelvora
