/*
 * Converts the shared records into JSON and prints documents pretty. JsonObjectWriter streams
 * large objects member by member in print_json's exact layout, and callers must end each object
 * with finish. DescriptorOutput buffers standard output: overflow and sync drain the buffer with
 * write_all, the first failure is remembered, and close returns it together with its errno for
 * broken_pipe.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/posix_file.h"

namespace kelvora {

Json to_json(const FitReport& fit) {
    return Json{{"data_bytes", fit.data_bytes},
                {"image_estimate_bytes", fit.image_estimate_bytes},
                {"media_capacity_bytes", fit.media_capacity_bytes},
                {"fits", fit.fits},
                {"margin_bytes", fit.margin_bytes}};
}

namespace {

// Absent optional values become null, so every key appears in every record.
Json optional_json(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json to_json(const DriveInfo& drive) {
    return Json{{"device", drive.device},       {"vendor", drive.vendor}, {"model", drive.model},
                {"firmware", drive.firmware},   {"bus", drive.bus},       {"serial", drive.serial},
                {"removable", drive.removable}, {"source", drive.source}};
}

Json to_json(const MediaInfo& media) {
    return Json{{"device", media.device},
                {"profile", media.profile},
                {"media_type", media.media_type},
                {"media_id", media.media_id},
                {"capacity_bytes", media.capacity_bytes},
                {"free_bytes", media.free_bytes},
                {"blank", optional_json(media.blank)},
                {"appendable", optional_json(media.appendable)},
                {"sessions", optional_json(media.sessions)},
                {"last_session_start_lba", optional_json(media.last_session_start_lba)},
                {"next_writable_lba", optional_json(media.next_writable_lba)},
                {"supported_write_speeds", media.supported_write_speeds},
                {"current_write_speed", optional_json(media.current_write_speed)},
                {"writable", media.writable},
                {"notes", media.notes},
                {"raw_sources", media.raw_sources}};
}

Json to_json(const MultisessionState& state) {
    return Json{{"device", state.device},
                {"existing_sessions", state.existing_sessions},
                {"last_session_start_lba", state.last_session_start_lba},
                {"next_writable_lba", state.next_writable_lba}};
}

std::string issue_line(const VerifyIssue& issue) {
    std::string line = "  " + issue.kind + ": " + issue.path + " " + issue.detail;
    // Trailing spaces are removed, so an empty detail gives "  missing: a/b" with no trailing
    // blank. The ':' is always in the line, so find_last_not_of never returns npos.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

void print_json(std::ostream& out, const Json& doc) { out << dump_pretty(doc) << "\n"; }

namespace {

/// A pretty-printed value placed `depth` levels deep: every line after the first gets the extra indent.
std::string indented(const Json& value, int depth) {
    // dump_pretty indents nested lines as if the value stood alone. Adding depth × 2 spaces after
    // each newline shifts them under their key. The first line gets no pad because it follows the
    // key on the same line.
    std::string text = dump_pretty(value);
    std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out += pad;
    }
    return out;
}

}  // namespace

void JsonObjectWriter::key(const std::string& name) {
    // The first key opens the object and every later key is preceded by ",\n". Keys always sit two
    // spaces in, like top-level members in print_json.
    out_ << (first_member_ ? "{\n  " : ",\n  ") << json_quote(name) << ": ";
    first_member_ = false;
}

void JsonObjectWriter::member(const std::string& name, const Json& value) {
    key(name);
    out_ << indented(value, 1);
}

// The caller must say in advance whether the array is empty, because the writer cannot look ahead.
// An empty array prints as "[]" on one line; a non-empty one puts each element on its own line.
void JsonObjectWriter::begin_array(const std::string& name, bool empty) {
    key(name);
    array_empty_ = empty;
    first_element_ = true;
    out_ << (empty ? "[" : "[\n");
}

void JsonObjectWriter::element(const Json& value) {
    // Elements sit four spaces in, and depth 2 indents their nested lines to match.
    out_ << (first_element_ ? "    " : ",\n    ") << indented(value, 2);
    first_element_ = false;
}

void JsonObjectWriter::end_array() { out_ << (array_empty_ ? "]" : "\n  ]"); }

// An object with no members prints as "{}". Call this last, once per object.
void JsonObjectWriter::finish() { out_ << (first_member_ ? "{}\n" : "\n}\n"); }

DescriptorOutput::DescriptorOutput(int fd) : fd_(fd), buffer_(new char[BUFFER_BYTES]) {
    // The whole buffer is the put area, and the stream calls overflow only when it is full.
    setp(buffer_.get(), buffer_.get() + BUFFER_BYTES);
}

bool DescriptorOutput::drain() {
    // The used byte count is taken before the put area is reset. The reset happens even after a
    // failure, so later output is dropped rather than written past the buffer. Once a failure is
    // recorded, every further drain discards its bytes and returns false, keeping only the first
    // reason.
    const auto used = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_.get(), buffer_.get() + BUFFER_BYTES);
    if (failure_) return false;
    try {
        write_all(fd_, std::string_view(buffer_.get(), used), "standard output");
    } catch (const std::system_error& error) {
        failure_ = error.code().message();
        // The error number is kept so that broken_pipe can tell an EPIPE apart from other
        // failures.
        failure_errno_ = error.code().value();
    }
    return !failure_;
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type ch) {
    // Returning eof after a failed drain lets the stream mark itself bad. After a successful
    // drain, the character that did not fit becomes the first byte of the emptied buffer.
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

// Returning -1 makes a flush after a failed write set the stream's badbit.
int DescriptorOutput::sync() { return drain() ? 0 : -1; }

std::optional<std::string> DescriptorOutput::close() {
    drain();
    // A close error is recorded only when no write failed before it, so the reported reason is
    // always the first one. Setting fd_ to -1 means a second call does not close the descriptor
    // again.
    if (fd_ >= 0 && ::close(fd_) != 0 && !failure_) {
        failure_errno_ = errno;
        failure_ = std::strerror(failure_errno_);
    }
    fd_ = -1;
    return failure_;
}

}  // namespace kelvora
