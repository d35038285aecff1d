// JSON forms of the shared records for command output.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/models.h"

namespace kelvora {

Json to_json(const FitReport& fit);
Json to_json(const DriveInfo& drive);
Json to_json(const MediaInfo& media);
Json to_json(const MultisessionState& state);

/// One verification issue as the commands list it: "  {kind}: {path} {detail}" without trailing spaces.
std::string issue_line(const VerifyIssue& issue);

/// One document, two-space indent, sorted keys, non-ASCII as is, then a newline.
void print_json(std::ostream& out, const Json& doc);

/// Writes one pretty-printed object member by member, in the caller's order (callers give keys sorted),
/// with exactly the layout print_json would produce. Large arrays stream element by element.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::ostream& out) : out_(out) {}
    void member(const std::string& key, const Json& value);
    void begin_array(const std::string& key, bool empty);
    void element(const Json& value);
    void end_array();
    void finish();

private:
    void key(const std::string& key);

    std::ostream& out_;
    bool first_member_ = true;
    bool first_element_ = true;
    bool array_empty_ = false;
};

/// The command's standard output: buffered, written with write(2), and remembering why the first write
/// failed, so that output lost to a full disk or a closed pipe is reported instead of passing as success.
class DescriptorOutput final : public std::streambuf {
public:
    explicit DescriptorOutput(int fd);
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    /// Writes what is buffered and closes the descriptor; returns the reason the output was not all
    /// written (the first failure, of a write or of the close), or nothing when it was.
    std::optional<std::string> close();
    /// Whether the output was lost because its reader went away (the write failed with EPIPE).
    bool broken_pipe() const { return failure_errno_ == EPIPE; }

protected:
    int_type overflow(int_type ch) override;
    int sync() override;

private:
    bool drain();

    int fd_;
    static constexpr std::size_t BUFFER_BYTES = 65536;
    // Not zeroed: a short command touches only the pages it writes.
    std::unique_ptr<char[]> buffer_;
    std::optional<std::string> failure_;
    int failure_errno_ = 0;
};

}  // namespace kelvora
