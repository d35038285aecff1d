// kelvora-update-helper: started by Kelvora from the staging folder to finish an approved update.
#include <exception>
#include <string>
#include <vector>

#include "helper/helper.h"

int main(int argc, char** argv) {
    try {
        return kelvora::run_update_helper(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception&) {
        // Only allocation can fail outside the helper's own handling; the old version is still in place.
        return kelvora::HELPER_EXIT_ROLLED_BACK;
    }
}
