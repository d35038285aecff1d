// Process tests whose programs outlive their parents: a child that runs as the ordinary user the update
// checks need, adopts every orphaned descendant, and reaps (or at last kills) all of them before it ends,
// so that no test leaves a process behind.
#pragma once

#include <functional>
#include <string>

namespace kelvora::testing {

/// Runs `body` as run_unprivileged does, adopting orphaned descendants, and returns its text, or "child
/// failed: ..."; " [killed N left over]" is appended when descendants were still running `grace_s` seconds
/// after `body` returned.
std::string run_adopting(const std::function<std::string()>& body, double grace_s = 20.0);

/// Inside `run_adopting`: waits for every descendant to end, killing those still running after `grace_s`.
/// Returns how many had to be killed.
int reap_descendants(double grace_s);

}  // namespace kelvora::testing
