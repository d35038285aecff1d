// What one bounded HTTPS exchange came to, as text for tables: "ok:{body}" or "{kind}:{message}".
#pragma once

#include <functional>
#include <string>

#include "net/https.h"

namespace kelvora::testing {

inline std::string outcome(const std::function<std::string()>& run) {
    try {
        return "ok:" + run();
    } catch (const Interrupted& e) {
        return std::string("interrupted:") + e.what();
    } catch (const TimeoutFailure& e) {
        return std::string("timeout:") + e.what();
    } catch (const ConnectionFailure& e) {
        return std::string("connection:") + e.what();
    } catch (const Rejection& e) {
        return std::string("rejection:") + e.what();
    }
}

}  // namespace kelvora::testing
