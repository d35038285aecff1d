/*
 * Turns the stdout of dvd+rw-mediainfo into a MediaInfo by scanning its lines, and merges that
 * view with the cdrskin -minfo view. Each field comes from the first line whose case-insensitive
 * marker matches, with fallbacks tried in order when a wording or a value is missing. Write speeds
 * are taken from up to five layouts, and the first layout that yields any speed wins. `writable`
 * is derived last from blankness, appendability and the speeds. The merge then takes each field
 * from one view or the other by a fixed rule and recomputes `writable` from the merged fields.
 */
#include "optical/mediainfo_parser.h"

#include <algorithm>

#include <fmt/format.h>

#include "optical/text_scan.h"

namespace kelvora {

using namespace kelvora::scan;

namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::int64_t BLOCK = 2048;

// Truncates toward zero before comparing, so "2.40x" and "2.00x" both become 2 and only the first
// is kept. Values that truncate to zero or below are dropped, and the first-seen order is kept.
void add_speed(std::vector<std::int64_t>& speeds, double value) {
    auto whole = truncate_to_int64(value);
    if (whole && *whole > 0 && std::find(speeds.begin(), speeds.end(), *whole) == speeds.end())
        speeds.push_back(*whole);
}

// The rest of a line that begins (after blanks) with `marker`, any case.
std::optional<std::string_view> line_starting(std::string_view line, std::string_view marker) {
    // Example: for "  media id: X" with marker "Media ID:" this returns " X". The remainder keeps
    // its leading blank, so callers trim or skip blanks themselves.
    auto body = trim_blanks_left(line);
    if (!istarts_with(body, marker)) return std::nullopt;
    return body.substr(marker.size());
}

// "N * 2048 = B" at the start of `text` (after blanks); B when it fits.
std::optional<std::int64_t> capacity_entry(std::string_view text) {
    // Only B is returned and N is never checked against it. Example: "  1234 * 2048 = 2527232"
    // gives 2527232.
    std::size_t p = skip_blanks(text, 0);
    std::size_t d = skip_digits(text, p);
    if (d == p) return std::nullopt;
    p = skip_blanks(text, d);
    if (p >= text.size() || text[p] != '*') return std::nullopt;
    p = skip_blanks(text, p + 1);
    if (!text.substr(p).starts_with("2048")) return std::nullopt;
    p = skip_blanks(text, p + 4);
    if (p >= text.size() || text[p] != '=') return std::nullopt;
    p = skip_blanks(text, p + 1);
    d = skip_digits(text, p);
    return to_int64(text.substr(p, d - p));
}

// "{number} x" at the start of `text` (after blanks).
std::optional<double> speed_at(std::string_view text) {
    // The 'x' must follow the number directly. "8.0x" gives 8.0, but "8.0 x" gives nothing because
    // decimal_at stops before the blank.
    std::size_t p = skip_blanks(text, 0);
    std::size_t end = 0;
    auto value = decimal_at(text, p, &end);
    if (!value || end >= text.size() || lower(text[end]) != 'x') return std::nullopt;
    return value;
}

// Reads lines of the form "Write Speed #N: 8.0x". The '#', at least one digit and the ':' must all
// be present, or the line is skipped.
std::vector<std::int64_t> numbered_speeds(const std::vector<std::string_view>& lines) {
    std::vector<std::int64_t> speeds;
    for (auto line : lines) {
        auto rest = line_starting(line, "Write Speed");
        if (!rest) continue;
        std::size_t p = skip_blanks(*rest, 0);
        if (p >= rest->size() || (*rest)[p] != '#') continue;
        std::size_t d = skip_digits(*rest, p + 1);
        if (d == p + 1 || d >= rest->size() || (*rest)[d] != ':') continue;
        if (auto speed = speed_at(rest->substr(d + 1))) add_speed(speeds, *speed);
    }
    return speeds;
}

std::vector<std::int64_t> descriptor_speeds(const std::vector<std::string_view>& lines) {
    std::vector<std::int64_t> speeds;
    for (auto line : lines) {
        auto rest = line_starting(line, "Speed Descriptor#");
        if (!rest) continue;
        std::size_t d = skip_digits(*rest, 0);
        if (d == 0 || d >= rest->size() || (*rest)[d] != ':') continue;
        // The first "W@" that starts a word and carries a speed.
        for (auto pos = ifind(*rest, "W@"); pos != npos; pos = ifind(*rest, "W@", pos + 1)) {
            // A "W@" preceded by a word character, as in "RW@", is part of another token and is
            // passed over.
            if (pos > 0 && is_word((*rest)[pos - 1])) continue;
            std::size_t end = 0;
            auto value = decimal_at(*rest, pos + 2, &end);
            if (value && end < rest->size() && lower((*rest)[end]) == 'x') {
                add_speed(speeds, *value);
                break;
            }
        }
    }
    return speeds;
}

// Three sources are tried in order: "BD-Write Speed:" anywhere on a line, "Write Speed list"
// followed by an optional blank and a colon, and a line beginning "Write Speed:" or "Write
// Speeds:". Each source looks only at its first matching line. The first source whose text yields
// a non-empty list wins, and absent means none did.
std::optional<std::vector<std::int64_t>> listed_speeds(const std::vector<std::string_view>& lines) {
    auto first_rest = [&](auto&& match) -> std::optional<std::string_view> {
        for (auto line : lines) {
            if (auto rest = match(line)) return rest;
        }
        return std::nullopt;
    };
    std::optional<std::string_view> sources[] = {
        first_rest([](std::string_view line) -> std::optional<std::string_view> {
            auto pos = ifind(line, "BD-Write Speed:");
            if (pos == npos) return std::nullopt;
            // 15 is the length of "BD-Write Speed:".
            return line.substr(pos + 15);
        }),
        first_rest([](std::string_view line) -> std::optional<std::string_view> {
            for (auto pos = ifind(line, "Write Speed list"); pos != npos;
                 pos = ifind(line, "Write Speed list", pos + 1)) {
                // 16 is the length of "Write Speed list". Blanks may come before the colon, and a
                // later occurrence on the same line is tried when this one has no colon.
                std::size_t p = skip_blanks(line, pos + 16);
                if (p < line.size() && line[p] == ':') return line.substr(p + 1);
            }
            return std::nullopt;
        }),
        first_rest([](std::string_view line) -> std::optional<std::string_view> {
            if (auto rest = line_starting(line, "Write Speed:")) return rest;
            return line_starting(line, "Write Speeds:");
        }),
    };
    for (const auto& source : sources) {
        if (!source) continue;
        auto speeds = parse_write_speed_list(*source);
        if (!speeds.empty()) return speeds;
    }
    return std::nullopt;
}

std::string bool_text(bool value) { return value ? "True" : "False"; }

}  // namespace

// Pieces are split on commas, square brackets and whitespace, and one trailing 'x' or 'X' is
// removed from each. A piece counts only when it is a decimal number from end to end. Example:
// "4x, 8X, 4.0x, abc" gives {4, 8}, because 4.0 repeats 4 and "abc" is not a number.
std::vector<std::int64_t> parse_write_speed_list(std::string_view text) {
    std::vector<std::int64_t> speeds;
    auto is_separator = [](char c) { return c == ',' || c == '[' || c == ']' || is_space(c); };
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_separator(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) ++end;
        if (end == pos) break;
        auto piece = text.substr(pos, end - pos);
        pos = end;
        if (lower(piece.back()) == 'x') piece.remove_suffix(1);
        std::size_t stop = 0;
        auto value = decimal_at(piece, 0, &stop);
        if (value && stop == piece.size()) add_speed(speeds, *value);
    }
    return speeds;
}

// Every field this report lacks keeps the MediaInfo default. Missing or unrecognised parts become
// entries in `notes`, never errors.
MediaInfo parse_dvd_rw_mediainfo(std::string_view stdout_text, std::string_view device) {
    MediaInfo info;
    info.device = std::string(device);
    info.raw_sources = {"dvd+rw-mediainfo"};
    auto lines = split_lines(stdout_text);

    if (auto profile = rest_after(lines, "Current Profile:")) {
        info.profile = std::string(*profile);
    } else {
        info.notes.push_back("dvd+rw-mediainfo: no Current Profile line");
    }

    // Only the first "Media ID:" line is used, and only its first blank-free token.
    for (auto line : lines) {
        auto rest = line_starting(line, "Media ID:");
        if (!rest) continue;
        auto fields = trim(*rest);
        std::size_t end = 0;
        while (end < fields.size() && !is_space(fields[end])) ++end;
        info.media_id = std::string(fields.substr(0, end));
        break;
    }

    if (auto type = rest_after(lines, "Media Type:")) {
        info.media_type = std::string(*type);
    } else if (auto mounted = mounted_media(lines)) {
        info.media_type = std::string(*mounted);
        if (info.profile.empty()) info.profile = info.media_type;
    }

    // "Disc status:" is preferred. The "Disk status" spelling may have blanks before its colon.
    std::optional<std::string_view> status;
    for (auto line : lines) {
        if ((status = line_starting(line, "Disc status:"))) break;
    }
    if (!status) {
        for (auto line : lines) {
            auto rest = line_starting(line, "Disk status");
            if (!rest) continue;
            std::size_t p = skip_blanks(*rest, 0);
            if (p < rest->size() && (*rest)[p] == ':') {
                status = rest->substr(p + 1);
                break;
            }
        }
    }
    // The order of the checks matters: "blank" must lead the value, and any value containing
    // "append" counts as appendable. An unrecognised status leaves `blank` unset and `appendable`
    // false. With no status line at all, both stay unset.
    if (status) {
        auto value = lower(trim(*status));
        if (value.starts_with("blank")) {
            info.blank = true;
            info.appendable = true;
        } else if (value.find("append") != npos) {
            info.blank = false;
            info.appendable = true;
        } else if (value.find("complete") != npos || value.find("reserved") != npos || value.find("closed") != npos) {
            info.blank = false;
            info.appendable = false;
        } else {
            info.appendable = false;
            info.notes.push_back(fmt::format("dvd+rw-mediainfo: unrecognised disc status '{}'", value));
        }
    }

    // Capacity: READ CAPACITY when above 0, else the first format capacity, else the media size.
    std::optional<std::int64_t> capacity;
    for (auto line : lines) {
        auto pos = ifind(line, "READ CAPACITY:");
        if (pos == npos) continue;
        // A READ CAPACITY of 0 is passed over, so a blank disc falls through to the format
        // capacity.
        if (auto bytes = capacity_entry(line.substr(pos + 14)); bytes && *bytes > 0) {
            capacity = bytes;
            break;
        }
    }
    if (!capacity) {
        for (auto line : lines) {
            // "unformatted:" holds "formatted:", so one search finds the first entry of either kind.
            for (auto pos = ifind(line, "formatted:"); !capacity && pos != npos;
                 pos = ifind(line, "formatted:", pos + 1))
                capacity = capacity_entry(line.substr(pos + 10));
            if (capacity) break;
        }
    }
    // The last fallback is a block count followed by a word starting with 's', multiplied by 2048.
    // Example: 1000 gives 2,048,000 bytes. A product that overflows leaves the capacity unset and
    // moves on to the next line.
    if (!capacity) {
        for (auto line : lines) {
            auto pos = ifind(line, "Media Size:");
            if (pos == npos) continue;
            auto rest = line.substr(pos + 11);
            std::size_t p = skip_blanks(rest, 0);
            std::size_t d = skip_digits(rest, p);
            auto blocks = to_int64(rest.substr(p, d - p));
            std::size_t u = skip_blanks(rest, d);
            if (!blocks || u >= rest.size() || lower(rest[u]) != 's') continue;
            capacity = checked_mul(*blocks, BLOCK);
            if (capacity) break;
        }
    }
    if (capacity) info.capacity_bytes = *capacity;

    // Only the form "N * 2KB" is accepted. Example: "Free Blocks: 1000*2KB" gives 2,048,000 free
    // bytes.
    for (auto line : lines) {
        auto rest = line_starting(line, "Free Blocks:");
        if (!rest) continue;
        std::size_t p = skip_blanks(*rest, 0);
        std::size_t d = skip_digits(*rest, p);
        auto blocks = to_int64(rest->substr(p, d - p));
        std::size_t q = skip_blanks(*rest, d);
        if (!blocks || !istarts_with(rest->substr(q), "*")) continue;
        q = skip_blanks(*rest, q + 1);
        if (!istarts_with(rest->substr(q), "2KB")) continue;
        if (auto bytes = checked_mul(*blocks, BLOCK)) {
            info.free_bytes = *bytes;
            break;
        }
    }
    // A blank disc that reports no capacity is given its free space as its capacity.
    if (info.blank == true && info.capacity_bytes == 0 && info.free_bytes > 0) info.capacity_bytes = info.free_bytes;

    // Accepts "Number of Sessions" or "Sessions", then an optional blank and a colon. The first
    // line with a readable count wins.
    for (auto line : lines) {
        auto rest = line_starting(line, "Number of Sessions");
        if (!rest) rest = line_starting(line, "Sessions");
        if (!rest) continue;
        std::size_t p = skip_blanks(*rest, 0);
        if (p >= rest->size() || (*rest)[p] != ':') continue;
        p = skip_blanks(*rest, p + 1);
        std::size_t d = skip_digits(*rest, p);
        if (auto count = to_int64(rest->substr(p, d - p))) {
            info.sessions = count;
            break;
        }
    }
    // A "Last session start" line shows there is at least one session, so the count becomes 1 when
    // no number was given.
    if (!info.sessions) {
        for (auto line : lines) {
            if (line_starting(line, "Last session start")) {
                info.sessions = 1;
                break;
            }
        }
    }

    // The numbered "Write Speed #N" lines are preferred, then the speed descriptors, then the
    // free-form lists.
    auto speeds = numbered_speeds(lines);
    if (speeds.empty()) speeds = descriptor_speeds(lines);
    if (speeds.empty()) speeds = listed_speeds(lines).value_or(std::vector<std::int64_t>{});
    info.supported_write_speeds = std::move(speeds);

    for (auto line : lines) {
        auto pos = ifind(line, "Current Write Speed:");
        if (pos == npos) continue;
        // Example: "Current Write Speed: 8.0x" gives 8. The first line with a readable speed wins.
        if (auto speed = speed_at(line.substr(pos + 20))) {
            if (auto whole = truncate_to_int64(*speed)) {
                info.current_write_speed = whole;
                break;
            }
        }
    }

    // Writable means blank or appendable, and also at least one known write speed; an unset
    // blankness counts as no.
    info.writable = (info.blank == true || info.appendable == true) && !info.supported_write_speeds.empty();
    return info;
}

// Text fields and the LBAs come from `primary` unless empty or unset. Byte counts and the session
// count come from `secondary` when it has them. Speeds and the current speed come from `primary`
// when present and, for the current speed, above zero. Only `primary`'s notes are carried into the
// result.
MediaInfo merge_media_info(const MediaInfo& primary, const MediaInfo& secondary) {
    MediaInfo merged;
    auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
    merged.device = pick(primary.device, secondary.device);
    merged.profile = pick(primary.profile, secondary.profile);
    merged.media_type = pick(primary.media_type, secondary.media_type);
    merged.media_id = pick(primary.media_id, secondary.media_id);
    merged.capacity_bytes = secondary.capacity_bytes > 0 ? secondary.capacity_bytes : primary.capacity_bytes;
    merged.free_bytes = secondary.free_bytes > 0 ? secondary.free_bytes : primary.free_bytes;
    merged.notes = primary.notes;
    // When only one view knows the blankness, that view's value is used. Example: primary true and
    // secondary false gives false, with the note "reported as True and False".
    if (!secondary.blank) {
        merged.blank = primary.blank;
    } else if (!primary.blank) {
        merged.blank = secondary.blank;
    } else if (*primary.blank != *secondary.blank) {
        merged.blank = false;
        merged.notes.push_back(fmt::format("conflict: blankness reported as {} and {}; using the safer 'not blank'",
                                           bool_text(*primary.blank), bool_text(*secondary.blank)));
    } else {
        merged.blank = primary.blank;
    }
    merged.appendable = primary.appendable ? primary.appendable : secondary.appendable;
    merged.sessions = secondary.sessions ? secondary.sessions : primary.sessions;
    merged.last_session_start_lba =
        primary.last_session_start_lba ? primary.last_session_start_lba : secondary.last_session_start_lba;
    merged.next_writable_lba = primary.next_writable_lba ? primary.next_writable_lba : secondary.next_writable_lba;
    merged.supported_write_speeds =
        primary.supported_write_speeds.empty() ? secondary.supported_write_speeds : primary.supported_write_speeds;
    merged.current_write_speed = (primary.current_write_speed && *primary.current_write_speed > 0)
                                     ? primary.current_write_speed
                                     : secondary.current_write_speed;
    // `writable` is recomputed rather than copied, so it always matches the merged blankness,
    // appendability and speeds.
    merged.writable = !merged.supported_write_speeds.empty() && (merged.blank == true || merged.appendable == true);
    // The raw sources are a union without repeats, with the primary's sources first.
    for (const auto& source : primary.raw_sources) {
        if (std::find(merged.raw_sources.begin(), merged.raw_sources.end(), source) == merged.raw_sources.end())
            merged.raw_sources.push_back(source);
    }
    for (const auto& source : secondary.raw_sources) {
        if (std::find(merged.raw_sources.begin(), merged.raw_sources.end(), source) == merged.raw_sources.end())
            merged.raw_sources.push_back(source);
    }
    return merged;
}

}  // namespace kelvora
