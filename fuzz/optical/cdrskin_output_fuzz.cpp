// Arbitrary text through every cdrskin parser: none may crash, throw or produce an impossible record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "invariants.h"
#include "optical/cdrskin_parsers.h"

using namespace kelvora;
using kelvora::fuzz::require;

// Feeds the same bytes to the version, progress, error, msinfo and minfo parsers in turn; require
// aborts the run as soon as any record breaks a stated range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto version = parse_cdrskin_version(text)) require(!version->version.empty());

    // The input length decides whether the parser gets a total: lengths divisible by 3 get none,
    // and other lengths get size*1000, so a 7-byte input gives 7000. Both paths are therefore
    // exercised.
    CdrskinProgressParser parser(size % 3 == 0 ? std::optional<std::int64_t>()
                                               : std::optional<std::int64_t>(size * 1000));
    LineSplitter splitter;
    std::vector<std::string> lines;
    // finish flushes a trailing line that has no newline, so every line, the last included, is fed
    // and checked.
    splitter.feed(text, lines);
    splitter.finish(lines);
    for (const auto& line : lines) {
        auto snap = parser.feed_line(line);
        if (!snap) continue;
        if (snap->fraction) require(*snap->fraction >= 0.0 && *snap->fraction <= 1.0);
        if (snap->bytes_written) require(*snap->bytes_written >= 0);
        if (snap->fifo_percent) require(*snap->fifo_percent >= 0 && *snap->fifo_percent <= 999);
        if (snap->buffer_percent) require(*snap->buffer_percent >= 0 && *snap->buffer_percent <= 999);
        require(snap->state.empty() || snap->state == "preparing" || snap->state == "writing" ||
                snap->state == "finished");
    }
    // The whole text goes through the bulk entry point as well; here only a crash or a throw
    // counts as a failure.
    parser.feed_text(text);

    std::optional<int> returncode;
    // The first byte minus 128 gives a code in -128..127, so only a first byte of 128 means
    // success; any nonzero code must yield an error.
    if (size > 0) returncode = static_cast<int>(data[0]) - 128;
    auto error = parse_cdrskin_errors(text, returncode);
    if (returncode && *returncode != 0) require(error.has_value());
    if (error) require(!error->message.empty() && error->detail.find('\n') == std::string::npos);

    if (auto pair = parse_cdrskin_msinfo(text)) require(pair->first >= 0 && pair->second >= 0);

    auto media = parse_cdrskin_mediainfo(text, "/dev/sr0");
    fuzz::check_media(media);
    // Once minfo yields session data, the parser must not also have noted an incomplete track
    // table.
    if (media.last_session_start_lba || media.next_writable_lba || media.sessions) {
        for (const auto& note : media.notes)
            require(note != "cdrskin -minfo conflict: incomplete or invalid track table");
    }
    if (media.sessions) require(*media.sessions >= 1);
    return 0;
}
