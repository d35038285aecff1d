/*
 * Turns the scanner's skip codes into words and condenses them into one summary line. Each skipped
 * entry is looked at on disk again, so that link targets and kinds of special file can be told
 * apart. describe_skipped feeds skipped_summary, which expects reasons already in words.
 */
#include "cli/skipped.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text.h"

namespace kelvora {
namespace {

constexpr std::size_t LISTED = 10;

// stat follows the link, so the answer is about its target; a target that cannot be reached is
// reported as a broken link.
std::string link_description(const std::string& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return "broken symbolic link";
    if (S_ISREG(st.st_mode)) return "symbolic link to a file";
    if (S_ISDIR(st.st_mode)) return "symbolic link to a folder";
    return "symbolic link to a special file";
}

std::string special_description(const std::string& source) {
    struct stat st {};
    // lstat does not follow links, so the entry's own type is named; an entry gone since the scan
    // falls back to "special file".
    if (::lstat(source.c_str(), &st) != 0) return "special file";
    if (S_ISFIFO(st.st_mode)) return "named pipe";
    if (S_ISSOCK(st.st_mode)) return "socket";
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return "device node";
    return "special file";
}

}  // namespace

std::vector<SkipEntry> describe_skipped(const std::vector<SkipEntry>& skipped) {
    std::vector<SkipEntry> described;
    described.reserve(skipped.size());
    for (const auto& [source, reason] : skipped) {
        // A reason that matches none of the known codes passes through unchanged.
        std::string why = reason;
        if (reason == SKIP_DIR_SYMLINK)
            why = "symbolic link to a folder";
        else if (reason == SKIP_SYMLINK)
            why = link_description(source);
        else if (reason == SKIP_SPECIAL)
            why = special_description(source);
        else if (reason == SKIP_EMPTY_DIR)
            why = "empty folder";
        described.emplace_back(source, std::move(why));
    }
    return described;
}

std::string skipped_summary(const std::vector<SkipEntry>& described, std::string_view all_listed) {
    if (described.empty()) return "";
    std::vector<std::string> named;
    // At most LISTED entries are named. Example: 13 entries name the first 10, and the line below
    // adds ", and 3 more (…)".
    for (std::size_t i = 0; i < described.size() && i < LISTED; ++i)
        named.push_back(fmt::format("{} ({})", printable_bytes(described[i].first), described[i].second));
    std::string text = fmt::format("skipped {} {}: {}", described.size(), described.size() == 1 ? "entry" : "entries",
                                   join(named, ", "));
    if (described.size() > LISTED) text += fmt::format(", and {} more ({})", described.size() - LISTED, all_listed);
    return text;
}

}  // namespace kelvora
