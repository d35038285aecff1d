// A scripted report receiver for the reporter's tests: records every payload and answers from a queue; a held
// receiver waits until the upload is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/report_upload.h"
#include "net/https.h"

namespace kelvora::testing {

// A fixed reference that tests can compare with what the reporter reads back from the receipt.
inline const std::string RECEIPT_REFERENCE = "KV-20261001-0123456789ABCDEF0123456789ABCDEF";

inline HttpResponse receipt() {
    return {200, "application/json",
            R"({"status":"received","schema_version":1,"reference":")" + RECEIPT_REFERENCE + "\"}", ""};
}

// The JSON body carries only the error code; retry_after becomes the response's fourth field and
// is empty by default.
inline HttpResponse receiver_error(int status, const std::string& code, const std::string& retry_after = "") {
    return {status, "application/json", R"({"status":"error","error":{"code":")" + code + "\"}}", retry_after};
}

struct FakeReceiver {
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::deque<HttpResponse> answers;
    std::atomic<bool> hold{false};
    std::atomic<bool> saw_cancel{false};

    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return payloads;
    }

    Transport transport() {
        // Records the payload before waiting, so a held upload already shows up in received().
        return [this](const std::string& payload, const std::atomic<bool>& cancelled) {
            {
                std::lock_guard lock(mutex);
                payloads.push_back(payload);
            }
            while (hold && !cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (cancelled) {
                saw_cancel = true;
                throw Interrupted("cancelled");
            }
            std::lock_guard lock(mutex);
            // When the scripted queue is empty, every call answers with a receipt.
            if (answers.empty()) return receipt();
            HttpResponse answer = answers.front();
            answers.pop_front();
            return answer;
        };
    }
};

}  // namespace kelvora::testing
