/*
 * Turns cdrskin text into structured data. parse_cdrskin_version finds the version banner, and
 * CdrskinProgressParser turns write output lines into cumulative progress snapshots.
 * parse_cdrskin_errors classifies a finished write's output by a fixed rule order, and
 * parse_cdrskin_msinfo reads the two-number session reply. parse_cdrskin_mediainfo reads a -minfo
 * report into MediaInfo. It cross-checks the track table against explicit address lines and keeps
 * sessions and addresses only when the table is consistent, recording each disagreement as a note.
 */
#include "optical/cdrskin_parsers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "optical/text_scan.h"

namespace kelvora {

using namespace kelvora::scan;

namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::int64_t BLOCK = 2048;
// Track lines give sizes in MB, which are converted to bytes with this factor.
constexpr std::int64_t MEBIBYTE = 1048576;

bool is_version_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-';
}

std::string_view first_line(std::string_view text) {
    auto end = text.find_first_of("\r\n");
    return end == npos ? text : text.substr(0, end);
}

// The line of `text` that holds position `pos`.
std::string_view line_at(std::string_view text, std::size_t pos) {
    // The backward search starts at pos - 1, so a line feed at pos itself ends the line instead of
    // starting the next one. For example, in "ab\ncd" position 3 gives "cd".
    std::size_t start = pos == 0 ? npos : text.rfind('\n', pos - 1);
    start = start == npos ? 0 : start + 1;
    auto end = text.find('\n', pos);
    return text.substr(start, (end == npos ? text.size() : end) - start);
}

// "{marker} blanks {1-3 digits} blanks? %" anywhere in the line.
std::optional<int> percent_after(std::string_view line, std::string_view marker) {
    // The marker is matched case-sensitively and needs at least one blank after it, so "fifo 87%"
    // gives 87. "buffer 50%" yields nothing for "buf" because "fer" follows the marker.
    for (auto pos = line.find(marker); pos != npos; pos = line.find(marker, pos + 1)) {
        std::size_t p = pos + marker.size();
        std::size_t q = skip_blanks(line, p);
        if (q == p) continue;
        std::size_t d = skip_digits(line, q);
        if (d == q || d - q > 3) continue;
        std::size_t r = skip_blanks(line, d);
        // The dereference cannot fail because the digits are limited to at most three.
        if (r < line.size() && line[r] == '%') return static_cast<int>(*to_int64(line.substr(q, d - q)));
    }
    return std::nullopt;
}

// Rule 1: "Writing:" sectors "s"? percent "%".
bool writing_rule(std::string_view line, BurnProgress& snap) {
    constexpr std::string_view MARK = "Writing:";
    // Example: "Writing: 1024s 50%" sets 1024 * 2048 = 2097152 bytes and fraction 0.5. The s is
    // optional, but a blank must separate the number from the percentage.
    for (auto pos = line.find(MARK); pos != npos; pos = line.find(MARK, pos + 1)) {
        std::size_t p = pos + MARK.size();
        std::size_t q = skip_blanks(line, p);
        if (q == p) continue;
        std::size_t d = skip_digits(line, q);
        auto sectors = to_int64(line.substr(q, d - q));
        if (!sectors) continue;
        std::size_t p2 = d;
        if (p2 < line.size() && line[p2] == 's') ++p2;
        std::size_t q2 = skip_blanks(line, p2);
        if (q2 == p2) continue;
        std::size_t d2 = skip_digits(line, q2);
        if (d2 == q2 || d2 - q2 > 3) continue;
        std::size_t r = skip_blanks(line, d2);
        if (r >= line.size() || line[r] != '%') continue;
        // Sector counts whose byte value would overflow 64 bits are skipped, and the search
        // continues at the next marker.
        auto bytes = checked_mul(*sectors, BLOCK);
        if (!bytes) continue;
        auto percent = *to_int64(line.substr(q2, d2 - q2));
        snap.bytes_written = *bytes;
        // A percentage above 100 is not a fraction the progress display can show.
        snap.fraction = std::min(static_cast<double>(percent) / 100.0, 1.0);
        snap.state = "writing";
        return true;
    }
    return false;
}

// Expects `word` (any case) at `pos`, preceded by at least one blank; returns the position after it.
std::optional<std::size_t> blank_then_word(std::string_view line, std::size_t pos, std::string_view word) {
    std::size_t q = skip_blanks(line, pos);
    if (q == pos || !istarts_with(line.substr(q), word)) return std::nullopt;
    return q + word.size();
}

// The speed "S x .? blanks" that ends the line, searched from `from`.
std::optional<double> trailing_speed(std::string_view line, std::size_t from) {
    // Works backwards from the end of the line: trailing blanks, one optional full stop, an x in
    // any case, then digits with an optional ".digits" part. decimal_at must stop exactly at the
    // x, so "… 12.3x." gives 12.3.
    std::size_t end = line.size();
    while (end > from && is_blank(line[end - 1])) --end;
    if (end > from && line[end - 1] == '.') --end;
    if (end <= from || lower(line[end - 1]) != 'x') return std::nullopt;
    --end;
    std::size_t digits_start = end;
    while (digits_start > from && is_digit(line[digits_start - 1])) --digits_start;
    if (digits_start == end) return std::nullopt;
    std::size_t start = digits_start;
    if (digits_start >= from + 2 && line[digits_start - 1] == '.' && is_digit(line[digits_start - 2])) {
        start = digits_start - 1;
        while (start > from && is_digit(line[start - 1])) --start;
    }
    std::size_t stop = 0;
    auto value = decimal_at(line, start, &stop);
    if (!value || stop != end) return std::nullopt;
    return value;
}

// Rule 2: "Track N: W of T MB written ... S x." (any case).
bool track_rule(std::string_view line, std::optional<std::int64_t> total, BurnProgress& snap) {
    // Example: "Track 01: 10.5 of 100.0 MB written (fifo 99%) [buf 97%] 8.0x." sets 11010048
    // bytes, fraction 0.105 and speed 8.0. Only the end of the line is checked for the speed.
    for (auto pos = ifind(line, "track"); pos != npos; pos = ifind(line, "track", pos + 1)) {
        std::size_t p = pos + 5;
        std::size_t q = skip_blanks(line, p);
        if (q == p) continue;
        std::size_t d = skip_digits(line, q);
        if (d == q || d >= line.size() || line[d] != ':') continue;
        p = d + 1;
        q = skip_blanks(line, p);
        if (q == p) continue;
        std::size_t w_end = 0;
        auto written = decimal_at(line, q, &w_end);
        if (!written) continue;
        auto after_of = blank_then_word(line, w_end, "of");
        if (!after_of) continue;
        q = skip_blanks(line, *after_of);
        if (q == *after_of) continue;
        std::size_t t_end = 0;
        auto whole = decimal_at(line, q, &t_end);
        if (!whole) continue;
        auto after_mb = blank_then_word(line, t_end, "MB");
        if (!after_mb) continue;
        auto after_written = blank_then_word(line, *after_mb, "written");
        if (!after_written) continue;
        auto speed = trailing_speed(line, *after_written);
        if (!speed) continue;
        auto bytes = truncate_to_int64(*written * static_cast<double>(MEBIBYTE));
        if (!bytes) continue;
        // Bytes are capped at the job's total when one was given.
        if (total) bytes = std::min(*bytes, *total);
        snap.bytes_written = *bytes;
        // With a whole size of 0 no fraction is computed, and the previous fraction carries over.
        if (*whole > 0) snap.fraction = std::min(*written / *whole, 1.0);
        snap.actual_speed_x = *speed;
        snap.state = "writing";
        return true;
    }
    return false;
}

// Rule 5: "speed" blanks number blanks? "x" (any case).
bool speed_rule(std::string_view line, BurnProgress& snap) {
    // Needs a blank between "speed" and the number, so "speed=8" and "Speed: 8x" are not matched,
    // while "speed 16.0 x" is.
    for (auto pos = ifind(line, "speed"); pos != npos; pos = ifind(line, "speed", pos + 1)) {
        std::size_t p = pos + 5;
        std::size_t q = skip_blanks(line, p);
        if (q == p) continue;
        std::size_t end = 0;
        auto value = decimal_at(line, q, &end);
        if (!value) continue;
        std::size_t r = skip_blanks(line, end);
        if (r < line.size() && lower(line[r]) == 'x') {
            snap.actual_speed_x = *value;
            return true;
        }
    }
    return false;
}

// ---- error classification ----------------------------------------------------------------------

// Earliest position of any of the phrases (any case).
std::size_t earliest_phrase(std::string_view text, std::initializer_list<std::string_view> phrases) {
    // npos is the largest size_t, so taking the minimum gives the earliest match, and the result
    // is npos when no phrase occurs.
    std::size_t best = npos;
    for (auto phrase : phrases) best = std::min(best, ifind(text, phrase));
    return best;
}

// Earliest `first` that has one of `later` after it on the same line.
std::size_t earliest_pair(std::string_view text, std::string_view first,
                          std::initializer_list<std::string_view> later) {
    // Each candidate's rest of line is searched, and the search resumes after that line fails, so
    // a later occurrence on the same line is never tried.
    std::size_t pos = ifind(text, first);
    while (pos != npos) {
        std::size_t from = pos + first.size();
        std::size_t line_end = text.find('\n', from);
        if (line_end == npos) line_end = text.size();
        auto rest = text.substr(from, line_end - from);
        for (auto piece : later)
            if (ifind(rest, piece) != npos) return pos;
        // A later occurrence on the same line sees less of it, so go on from the next line.
        pos = ifind(text, first, line_end);
    }
    return npos;
}

std::size_t transport_status(std::string_view text) {
    constexpr std::string_view MARK = "transport status = ";
    // Only a status whose first character after "= " is a nonzero hex digit counts, so "transport
    // status = 0…" is ignored. The digit is compared in lower case.
    for (auto pos = ifind(text, MARK); pos != npos; pos = ifind(text, MARK, pos + 1)) {
        std::size_t p = pos + MARK.size();
        if (p >= text.size()) break;
        char c = lower(text[p]);
        if ((c >= '1' && c <= '9') || (c >= 'a' && c <= 'f')) return pos;
    }
    return npos;
}

struct ErrorRule {
    ErrorCode code;
    std::string_view message;
};

}  // namespace

// Needs "cdrskin", whitespace, a version starting with a digit, then optional whitespace and a
// colon. For example, "cdrskin 1.5.6 : …" gives "1.5.6", and the banner is the first line of the
// trimmed output.
std::optional<CdrskinVersion> parse_cdrskin_version(std::string_view output) {
    constexpr std::string_view WORD = "cdrskin";
    for (auto pos = output.find(WORD); pos != npos; pos = output.find(WORD, pos + 1)) {
        std::size_t p = pos + WORD.size();
        std::size_t q = skip_space(output, p);
        if (q == p || q >= output.size() || !is_digit(output[q])) continue;
        std::size_t t = q;
        while (t < output.size() && is_version_char(output[t])) ++t;
        std::size_t c = skip_space(output, t);
        if (c < output.size() && output[c] == ':') {
            return CdrskinVersion{std::string(output.substr(q, t - q)), std::string(first_line(trim(output)))};
        }
    }
    return std::nullopt;
}

// Each snapshot starts from the last matched one, so fields a line does not mention keep their
// values. total_bytes always comes from construction.
std::optional<BurnProgress> CdrskinProgressParser::feed_line(std::string_view line) {
    BurnProgress snap;
    snap.fraction = last_.fraction;
    snap.bytes_written = last_.bytes_written;
    snap.fifo_percent = last_.fifo_percent;
    snap.buffer_percent = last_.buffer_percent;
    snap.actual_speed_x = last_.actual_speed_x;
    snap.state = last_.state;
    snap.total_bytes = total_bytes_;

    bool matched = false;
    // Every rule runs on every line, so one line may update several fields. The track rule runs
    // after the writing rule, so its byte count and fraction win when both match.
    matched |= writing_rule(line, snap);
    matched |= track_rule(line, total_bytes_, snap);
    if (auto fifo = percent_after(line, "fifo")) {
        snap.fifo_percent = *fifo;
        matched = true;
    }
    if (auto buf = percent_after(line, "buf")) {
        snap.buffer_percent = *buf;
        matched = true;
    }
    matched |= speed_rule(line, snap);
    if (line.find("FIFO size") != npos) {
        // "FIFO size" marks preparation only before any other state has been seen.
        if (snap.state.empty()) snap.state = "preparing";
        matched = true;
    }
    if (trim(line) == "OK") {
        snap.state = "finished";
        snap.fraction = 1.0;
        matched = true;
    }
    // Unmatched lines leave the carried state untouched.
    if (!matched) return std::nullopt;
    last_ = snap;
    return snap;
}

std::vector<BurnProgress> CdrskinProgressParser::feed_text(std::string_view text) {
    // Split as the streamed run splits, so that each carriage-return update is a line of its own.
    LineSplitter splitter;
    std::vector<std::string> lines;
    splitter.feed(text, lines);
    splitter.finish(lines);
    std::vector<BurnProgress> out;
    for (const auto& line : lines) {
        if (auto snap = feed_line(line)) out.push_back(*snap);
    }
    return out;
}

// Each entry of found pairs with the RULES entry at the same index, so the two lists must keep the
// same length and order. The first rule in list order that matched anywhere wins, not the earliest
// match in the text.
std::optional<CdrskinError> parse_cdrskin_errors(std::string_view output, std::optional<int> returncode) {
    const std::size_t found[] = {
        earliest_phrase(output, {"Cannot open busy device", "Device or resource busy"}),
        earliest_phrase(output, {"SK=3h", "SK=03h"}),
        earliest_phrase(output, {"MEDIUM ERROR"}),
        earliest_phrase(output, {"WRITE ERROR"}),
        earliest_phrase(output, {"Input/output error"}),
        std::min(earliest_pair(output, "No such file or directory", {"/dev/sr", "sg"}),
                 earliest_pair(output, "drive", {"gone", "disappear"})),
        earliest_phrase(output, {"not blank", "is complete", "nonblank", "non-blank"}),
        earliest_phrase(output, {"underrun"}),
        earliest_phrase(output, {"No space left on device"}),
        transport_status(output),
        std::min({earliest_pair(output, "Unable to open ", {"/dev/sr"}),
                  earliest_phrase(output, {"cannot open device", "No such file or directory: '/dev"})}),
        earliest_phrase(output, {"Cannot write", "write of data block", "Writing of data failed"}),
    };
    // Example: output holding both "WRITE ERROR" and "Device or resource busy" is classified
    // DRIVE_BUSY, whatever their order in the text.
    static const ErrorRule RULES[] = {
        {ErrorCode::DRIVE_BUSY, "The drive is busy; unmount the optical disc before starting a write."},
        {ErrorCode::WRITE_ERROR, "SCSI sense key 3h (Medium Error) reported by the drive."},
        {ErrorCode::MEDIUM_ERROR, "Drive reported a medium error."},
        {ErrorCode::WRITE_ERROR, "cdrskin reported WRITE ERROR."},
        {ErrorCode::WRITE_ERROR, "Kernel reported an input/output error during writing."},
        {ErrorCode::DRIVE_GONE, "The drive disappeared during the operation."},
        {ErrorCode::MEDIA_NOT_BLANK, "The medium is not blank."},
        {ErrorCode::CDRSKIN_FAILED, "Drive buffer underrun detected."},
        {ErrorCode::INSUFFICIENT_TEMP_SPACE, "The source image could not be read: temp volume full?"},
        {ErrorCode::USB_RESET_SUSPECTED, "Transport failure suggests a USB reset; check dmesg."},
        {ErrorCode::DRIVE_GONE, "The device could not be opened."},
        {ErrorCode::WRITE_ERROR, "Writing data failed."},
    };
    for (std::size_t i = 0; i < std::size(RULES); ++i) {
        if (found[i] == npos) continue;
        // The detail is the trimmed line that holds the match.
        return CdrskinError{RULES[i].code, std::string(RULES[i].message), std::string(trim(line_at(output, found[i])))};
    }
    // When no phrase matched, a nonzero exit code still fails, with the first line containing
    // "rror" or "Fail" as its detail. An absent or zero exit code gives no error.
    if (returncode && *returncode != 0) {
        std::string detail;
        for (auto line : split_lines(output)) {
            if (line.find("rror") != npos || line.find("Fail") != npos) {
                detail = std::string(trim(line));
                break;
            }
        }
        return CdrskinError{ErrorCode::CDRSKIN_FAILED, fmt::format("cdrskin exited with code {}.", *returncode),
                            detail};
    }
    return std::nullopt;
}

// Example: "0,12345" and "12 , 34" parse, while "12,34\nmore" fails because the second number must
// end the trimmed text. Signs are not accepted.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_cdrskin_msinfo(std::string_view stdout_text) {
    auto text = trim(stdout_text);
    // Only blanks may stand around the comma: a second line is extra output, not part of the pair.
    auto is_gap = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t a_end = skip_digits(text, 0);
    auto first = to_int64(text.substr(0, a_end));
    if (!first) return std::nullopt;
    std::size_t p = a_end;
    while (p < text.size() && is_gap(text[p])) ++p;
    if (p >= text.size() || text[p] != ',') return std::nullopt;
    ++p;
    while (p < text.size() && is_gap(text[p])) ++p;
    std::size_t b_end = skip_digits(text, p);
    if (b_end != text.size()) return std::nullopt;
    auto second = to_int64(text.substr(p, b_end - p));
    if (!second) return std::nullopt;
    return std::make_pair(*first, *second);
}

// ---- -minfo ------------------------------------------------------------------------------------

namespace {

// start and end are inclusive sector addresses, and table_passes requires size to equal end -
// start + 1.
struct TrackRow {
    std::int64_t track = 0;
    std::int64_t session = 0;
    std::string kind;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t size = 0;
};

bool is_written_kind(std::string_view kind) {
    auto k = lower(kind);
    return k == "data" || k == "audio";
}

bool is_open_kind(std::string_view kind) {
    auto k = lower(kind);
    // These kinds mark where writing could continue; in a valid table such a row is the last one.
    return k == "apdbl" || k == "blank" || k == "rsrvd" || k == "reserved";
}

// cdrskin calls a track of a session that is not closed "Invsb" when the drive reports it neither blank, nor
// appendable (no valid next writable address), nor reserved: it holds recorded data and offers no place to
// write.
bool is_unclosed_recorded_kind(std::string_view kind) { return lower(kind) == "invsb"; }

// Splits a line into its blank-separated fields, with empty fields dropped.
std::vector<std::string_view> blank_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (true) {
        pos = skip_blanks(line, pos);
        if (pos >= line.size()) break;
        std::size_t end = pos;
        while (end < line.size() && !is_blank(line[end])) ++end;
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// A row needs exactly six fields, with every field except the kind being an integer.
std::optional<TrackRow> table_row(std::string_view line) {
    auto fields = blank_fields(line);
    if (fields.size() != 6) return std::nullopt;
    auto track = to_int64(fields[0]);
    auto session = to_int64(fields[1]);
    auto start = to_int64(fields[3]);
    auto end = to_int64(fields[4]);
    auto size = to_int64(fields[5]);
    if (!track || !session || !start || !end || !size) return std::nullopt;
    return TrackRow{*track, *session, std::string(fields[2]), *start, *end, *size};
}

// Two integers (signs allowed) and a further word: anything that looks like a row, valid or not.
bool loose_row(std::string_view line) {
    std::size_t p = skip_blanks(line, 0);
    for (int i = 0; i < 2; ++i) {
        if (p < line.size() && (line[p] == '+' || line[p] == '-')) ++p;
        std::size_t d = skip_digits(line, p);
        if (d == p) return false;
        std::size_t q = skip_blanks(line, d);
        if (q == d) return false;
        p = q;
    }
    return p < line.size();
}

bool table_passes(const std::vector<TrackRow>& rows) {
    std::optional<std::int64_t> previous_end;
    std::int64_t last_written_session = 0;
    bool after_open = false;
    bool in_unclosed_session = false;
    // Track numbers must run 1, 2, 3…, and each row must start after the previous end. Nothing may
    // follow an open row.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (row.track != static_cast<std::int64_t>(i + 1) || after_open) return false;
        if (previous_end && row.start <= *previous_end) return false;
        if (row.end < row.start) return false;
        std::int64_t span = row.end - row.start;
        // The span check keeps span + 1 from overflowing.
        if (span == std::numeric_limits<std::int64_t>::max() || row.size != span + 1) return false;
        if (is_written_kind(row.kind)) {
            // Closed sessions all come before the one that is still open.
            if (in_unclosed_session || row.session < 1 ||
                (row.session != last_written_session && row.session - 1 != last_written_session))
                return false;
            last_written_session = row.session;
        } else if (is_unclosed_recorded_kind(row.kind)) {
            // Invsb and open rows must lie in the session after the last written one. For example,
            // a blank row in session 1 after data in session 1 fails.
            if (row.session < 1 || row.session - 1 != last_written_session) return false;
            in_unclosed_session = true;
        } else if (is_open_kind(row.kind)) {
            if (row.session < 1 || row.session - 1 != last_written_session) return false;
            after_open = true;
        } else {
            return false;
        }
        previous_end = row.end;
    }
    return true;
}

// The value of a line "{marker} blanks? : value"; the marker begins the line after optional blanks.
std::optional<std::string_view> marker_value(std::string_view line, std::string_view marker) {
    auto body = trim_blanks_left(line);
    if (!istarts_with(body, marker)) return std::nullopt;
    std::size_t p = skip_blanks(body, marker.size());
    if (p >= body.size() || body[p] != ':') return std::nullopt;
    return trim(body.substr(p + 1));
}

// "{marker} blanks? : blanks? N" somewhere in a line.
std::optional<std::int64_t> number_after_colon(std::string_view line, std::string_view marker, std::size_t* end) {
    for (auto pos = ifind(line, marker); pos != npos; pos = ifind(line, marker, pos + 1)) {
        std::size_t p = skip_blanks(line, pos + marker.size());
        if (p >= line.size() || line[p] != ':') continue;
        p = skip_blanks(line, p + 1);
        std::size_t d = skip_digits(line, p);
        auto value = to_int64(line.substr(p, d - p));
        if (!value) continue;
        if (end) *end = d;
        return value;
    }
    return std::nullopt;
}

// Explicit address lines check the address taken from the track table. Two or more such lines, or
// one that is not a number, give a note and clear the address. A number that differs from the
// table's gives a note and clears it. Otherwise the number is used, even when the table gave
// nothing.
void explicit_lba(const std::vector<std::string_view>& lines, std::string_view marker, std::string_view label,
                  std::optional<std::int64_t>& address, std::vector<std::string>& notes) {
    std::vector<std::string_view> values;
    for (auto line : lines) {
        if (auto value = marker_value(line, marker)) values.push_back(*value);
    }
    if (values.empty()) return;
    auto number = values.size() == 1 ? to_int64(values[0]) : std::nullopt;
    if (!number) {
        notes.push_back(fmt::format("cdrskin -minfo conflict: ambiguous {} LBA", label));
        address.reset();
    } else if (address && *address != *number) {
        notes.push_back(fmt::format("cdrskin -minfo conflict: {} LBA disagrees with track table", label));
        address.reset();
    } else {
        address = *number;
    }
}

// blank and empty are tested first, then incomplete before complete, which it contains. For
// example, "incomplete/appendable" gives not blank but appendable, and text matching none of the
// words changes nothing.
void apply_status(std::string_view value, MediaInfo& info) {
    auto status = lower(value);
    if (status.find("blank") != npos || status.find("empty") != npos) {
        info.blank = true;
        info.appendable = true;
    } else if (status.find("appendable") != npos || status.find("incomplete") != npos) {
        info.blank = false;
        info.appendable = true;
    } else if (status.find("written") != npos || status.find("complete") != npos || status.find("closed") != npos) {
        info.blank = false;
        info.appendable = false;
    }
}

// Only the first "Writing speed" occurrence is read. After its colon, digits, full stops, commas,
// lower-case x and whitespace are scanned, which may run onto following lines.
std::vector<std::int64_t> writing_speeds(std::string_view output) {
    std::vector<std::int64_t> speeds;
    auto pos = ifind(output, "Writing speed");
    if (pos == npos) return speeds;
    auto colon = output.find(':', pos);
    if (colon == npos) return speeds;
    std::size_t start = skip_space(output, colon + 1);
    std::size_t end = start;
    while (end < output.size()) {
        char c = output[end];
        if (!(is_digit(c) || c == '.' || c == ',' || c == 'x' || is_space(c))) break;
        ++end;
    }
    auto run = output.substr(start, end - start);
    std::size_t p = 0;
    while (p < run.size()) {
        if (!is_digit(run[p])) {
            ++p;
            continue;
        }
        std::size_t stop = 0;
        auto value = decimal_at(run, p, &stop);
        if (!value) {
            p = skip_digits(run, p);
            continue;
        }
        p = stop;
        // Each speed is truncated to a whole number, kept only when positive and recorded once in
        // first-seen order. For example, "4x, 8x, 8.5x" gives 4 and 8.
        auto whole = truncate_to_int64(*value);
        if (whole && *whole > 0 && std::find(speeds.begin(), speeds.end(), *whole) == speeds.end())
            speeds.push_back(*whole);
    }
    return speeds;
}

}  // namespace

MediaInfo parse_cdrskin_mediainfo(std::string_view output, std::string_view device) {
    MediaInfo info;
    info.device = std::string(device);
    info.raw_sources = {"cdrskin -minfo"};
    auto lines = split_lines(output);

    // Profile. cdrskin -minfo never prints "Media current:" and prints "Mounted Media:" for BD media only;
    // every report names the medium on "Mounted media type:", which serves when neither form is present.
    if (auto current = rest_after(lines, "Media current:")) {
        info.profile = std::string(*current);
    } else if (auto mounted = mounted_media(lines)) {
        info.profile = std::string(*mounted);
    }
    // Only the first nonempty "Mounted media type" value is used.
    if (info.profile.empty()) {
        for (auto line : lines) {
            if (auto value = marker_value(line, "Mounted media type"); value && !value->empty()) {
                info.profile = std::string(*value);
                break;
            }
        }
    }

    // Status; real cdrskin writes the markers in lower case ("disk status:").
    for (auto line : lines) {
        // Only the first line carrying either status marker is applied.
        auto value = marker_value(line, "Media status");
        if (!value) value = marker_value(line, "Disk status");
        if (value) {
            apply_status(*value, info);
            break;
        }
    }
    if (!info.appendable) {
        for (auto line : lines) {
            if (auto value = marker_value(line, "Session status")) {
                // Only the first Session status line counts, and incomplete is tested before
                // complete for the same reason as in apply_status.
                auto status = lower(*value);
                if (status.find("appendable") != npos || status.find("incomplete") != npos) {
                    info.appendable = true;
                } else if (status.find("complete") != npos || status.find("closed") != npos) {
                    info.appendable = false;
                }
                break;
            }
        }
    }

    // Track table.
    std::vector<TrackRow> rows;
    std::size_t loose = 0;
    for (auto line : lines) {
        if (auto row = table_row(line)) rows.push_back(std::move(*row));
        if (loose_row(line)) ++loose;
    }
    // The table is valid only if every row-like line parsed and the rows pass table_passes. Rows
    // of an invalid table are still used below for the overlap check.
    bool valid = rows.size() == loose && table_passes(rows);
    if (!valid) info.notes.push_back("cdrskin -minfo conflict: incomplete or invalid track table");

    // Sessions count the closed ones; recorded data, where no next-writable address may lie, includes the
    // tracks of a session still open.
    bool any_written = false;
    bool any_recorded = false;
    bool unclosed_recorded = false;
    std::int64_t recorded_end = 0;
    std::int64_t highest_session = 0;
    for (const auto& row : rows) {
        bool written = is_written_kind(row.kind);
        bool unclosed = is_unclosed_recorded_kind(row.kind);
        if (!written && !unclosed) continue;
        // recorded_end is the highest end over data, audio and Invsb rows. Only data and audio
        // rows raise the session count.
        if (!any_recorded || row.end > recorded_end) recorded_end = row.end;
        any_recorded = true;
        unclosed_recorded |= unclosed;
        if (written) {
            highest_session = std::max(highest_session, row.session);
            any_written = true;
        }
    }
    if (valid && any_written) info.sessions = highest_session;
    if (valid && unclosed_recorded) info.notes.push_back("cdrskin -minfo: an unclosed session holds a recorded track");

    std::optional<std::int64_t> last_start;
    std::optional<std::int64_t> next_writable;
    if (info.sessions) {
        for (const auto& row : rows) {
            // The last session starts at the first written row of the highest written session.
            if (is_written_kind(row.kind) && row.session == *info.sessions) {
                last_start = row.start;
                break;
            }
        }
    }
    for (const auto& row : rows) {
        // The next writable address is the start of the first open row.
        if (is_open_kind(row.kind)) {
            next_writable = row.start;
            break;
        }
    }
    explicit_lba(lines, "Last session start address", "last-session", last_start, info.notes);
    explicit_lba(lines, "Next writable address", "next-writable", next_writable, info.notes);
    // Example: a recorded end of 999 with a next writable address of 500 clears the address and
    // adds a note.
    if (next_writable && any_recorded && *next_writable <= recorded_end) {
        info.notes.push_back("cdrskin -minfo conflict: next-writable LBA overlaps written tracks");
        next_writable.reset();
    }
    // Session and address values reach the result only from a valid table, while notes are kept
    // either way.
    if (valid) {
        info.last_session_start_lba = last_start;
        info.next_writable_lba = next_writable;
    }

    // Capacity and free space.
    bool capacity_found = false;
    for (auto line : lines) {
        std::size_t end = 0;
        // Only a line reading "Media capacity … : N blocks" counts, giving N * 2048 bytes. A count
        // that would overflow is skipped, and the search goes on to the next line.
        auto blocks = number_after_colon(line, "Media capacity", &end);
        if (!blocks) continue;
        std::size_t p = skip_blanks(line, end);
        if (p == end || !istarts_with(line.substr(p), "blocks")) continue;
        if (auto bytes = checked_mul(*blocks, BLOCK)) {
            info.capacity_bytes = *bytes;
            capacity_found = true;
            break;
        }
    }
    std::optional<std::int64_t> free_blocks;
    for (auto line : lines) {
        auto body = trim(line);
        std::size_t end = 0;
        // The number must end the trimmed line. The "Free blocks size in blocks" form is read only
        // when this form gave nothing.
        if (!istarts_with(body, "Remaining writable size")) continue;
        auto value = number_after_colon(body, "Remaining writable size", &end);
        if (value && end == body.size()) {
            free_blocks = value;
            break;
        }
    }
    if (!free_blocks) {
        for (auto line : lines) {
            if (auto value = number_after_colon(line, "Free blocks size in blocks", nullptr)) {
                free_blocks = value;
                break;
            }
        }
    }
    if (free_blocks) {
        if (auto bytes = checked_mul(*free_blocks, BLOCK)) info.free_bytes = *bytes;
    }
    // Without a capacity line, capacity is the next writable address in bytes plus the free bytes.
    // For example, 1000 blocks and 1024000000 free bytes give 1026048000. The sum is skipped on
    // overflow.
    if (!capacity_found && info.next_writable_lba && info.free_bytes > 0) {
        auto start_bytes = checked_mul(*info.next_writable_lba, BLOCK);
        std::int64_t total = 0;
        if (start_bytes && !__builtin_add_overflow(*start_bytes, info.free_bytes, &total)) info.capacity_bytes = total;
    }

    info.supported_write_speeds = writing_speeds(output);
    // A medium is writable only with at least one listed speed and a blank or appendable state
    // known to be true.
    info.writable = !info.supported_write_speeds.empty() && (info.blank == true || info.appendable == true);
    return info;
}

}  // namespace kelvora
