// The helper's entry as the shipped program runs it, but trusting the key the test signs with (the
// shipped trust has no key a test can sign for) and with the parent wait and restart limits shortened.
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/helper.h"

int main(int argc, char** argv) {
    kelvora::HelperSettings settings;
    if (const char* keys = std::getenv("KELVORA_TEST_HELPER_KEYS"))
        settings.context.trust.public_keys = kelvora::parse_key_table(keys);
    settings.context.trust.official_hosts = {"localhost"};
    if (const char* wait = std::getenv("KELVORA_TEST_HELPER_PARENT_WAIT_S")) settings.parent_wait_s = std::atof(wait);
    settings.limits = kelvora::RestartLimits{10.0, 2.0, 2.0};
    return kelvora::run_update_helper(std::vector<std::string>(argv + 1, argv + argc), settings);
}
