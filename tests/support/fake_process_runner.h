// An in-process ProcessRunner: records every argument vector and answers from a script, so callers'
// handling of exit codes, time-outs and missing tools is tested without starting anything.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"

namespace kelvora::testing {

class FakeProcessRunner : public ProcessRunner {
public:
    struct Call {
        std::vector<std::string> argv;
        CaptureOptions options;
    };

    /// Tools that find_program knows: name → path.
    std::map<std::string, std::string> programs;
    /// Answers by the vector's last argument; "*" answers anything else. Unanswered runs exit 127.
    std::map<std::string, CapturedProcess> replies;
    std::vector<Call> calls;
    /// Lines a streamed run replays, and its exit status.
    std::vector<std::string> stream_lines;
    int stream_returncode = 0;

    CapturedProcess run_capture(const std::vector<std::string>& argv, const CaptureOptions& options = {}) override {
        calls.push_back({argv, options});
        auto it = argv.empty() ? replies.end() : replies.find(argv.back());
        if (it == replies.end()) it = replies.find("*");
        CapturedProcess result = it != replies.end() ? it->second : CapturedProcess{{}, 127};
        result.argv = argv;
        return result;
    }

    std::unique_ptr<StreamHandle> make_streamed(std::vector<std::string> argv, LineCallback on_line,
                                                FinishedCallback on_finished, std::optional<Environment>) override {
        calls.push_back({argv, {}});
        return std::make_unique<Stream>(std::move(argv), std::move(on_line), std::move(on_finished), stream_lines,
                                        stream_returncode);
    }

    std::optional<std::filesystem::path> find_program(const std::string& name) override {
        auto it = programs.find(name);
        if (it == programs.end()) return std::nullopt;
        return std::filesystem::path(it->second);
    }

private:
    // Replays its lines on start, on the caller's thread.
    class Stream : public StreamHandle {
    public:
        Stream(std::vector<std::string> argv, LineCallback on_line, FinishedCallback on_finished,
               std::vector<std::string> lines, int returncode)
            : on_line_(std::move(on_line)),
              on_finished_(std::move(on_finished)),
              lines_(std::move(lines)),
              returncode_(returncode) {
            result_.argv = std::move(argv);
        }
        void start() override {
            for (const auto& line : lines_) {
                result_.output_lines.push_back(line);
                if (on_line_) on_line_(line);
            }
            result_.returncode = cancelled_ ? -15 : returncode_;
            result_.cancelled = cancelled_;
            if (on_finished_) on_finished_(result_);
        }
        void cancel(double) override { cancelled_ = true; }
        StreamResult wait(std::optional<double>) override { return result_; }

    private:
        LineCallback on_line_;
        FinishedCallback on_finished_;
        std::vector<std::string> lines_;
        int returncode_;
        bool cancelled_ = false;
        StreamResult result_;
    };
};

}  // namespace kelvora::testing
