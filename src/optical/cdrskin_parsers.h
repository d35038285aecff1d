// What cdrskin prints, turned into the shared records: the version banner, the live progress of a
// write, the classification of a finished write's failure, the -msinfo address pair and the -minfo
// medium report. Pure functions over text that never throw; unknown text gives partial results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models.h"

namespace kelvora {

struct CdrskinVersion {
    std::string version;
    std::string raw;

    bool operator==(const CdrskinVersion&) const = default;
};

struct CdrskinError {
    ErrorCode code = ErrorCode::CDRSKIN_FAILED;
    std::string message;
    std::string detail;

    bool operator==(const CdrskinError&) const = default;
};

/// The version from the combined output of "cdrskin -version"; absent without a banner.
std::optional<CdrskinVersion> parse_cdrskin_version(std::string_view output);

/// Follows one write: each progress line gives a new snapshot built on the previous one.
class CdrskinProgressParser {
public:
    explicit CdrskinProgressParser(std::optional<std::int64_t> total_bytes = std::nullopt)
        : total_bytes_(total_bytes) {}

    std::optional<BurnProgress> feed_line(std::string_view line);
    /// The snapshots of a block's lines, split as a streamed run splits them (LF, CRLF or a lone CR).
    std::vector<BurnProgress> feed_text(std::string_view text);

    std::optional<std::int64_t> total_bytes() const { return total_bytes_; }
    const BurnProgress& last() const { return last_; }

private:
    std::optional<std::int64_t> total_bytes_;
    BurnProgress last_;
};

/// The failure a write's output shows, or absent when the run counts as clean.
std::optional<CdrskinError> parse_cdrskin_errors(std::string_view output, std::optional<int> returncode);

/// (start of the last session, start of the next session) from the standard output of -msinfo, or absent
/// for anything but exactly one such pair.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_cdrskin_msinfo(std::string_view stdout_text);

/// The medium as the combined output of -minfo describes it.
MediaInfo parse_cdrskin_mediainfo(std::string_view output, std::string_view device = {});

}  // namespace kelvora
