/*
 * Decides at process start whether the program answers a packaging self-check or the doctor and
 * exits, or goes on to open the desktop window. run_entry repairs LD_LIBRARY_PATH first, picks the
 * mode from the flags, and probes for the Qt widgets library only in desktop mode. EntrySeams lets
 * callers swap the resource folder, the doctor and that probe; each empty member falls back to the
 * real one.
 */
#include "gui/startup.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

#include "core/app.h"
#include "core/resources.h"
#include "updates/handoff.h"
#include "workflows/doctor.h"

namespace fs = std::filesystem;

namespace kelvora {
namespace {

// Counts exact matches only, so "--doctor=x" or "-doctor" does not select a mode.
bool has_flag(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// The key type and loader the update signatures use; a package missing a piece of them fails here.
bool signature_library_loads() {
    // OpenSSL returns null when the Ed25519 type or its raw-key loader is unavailable; the
    // unique_ptr frees any key it did build.
    const std::array<unsigned char, 32> zeros{};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, zeros.data(), zeros.size()), &EVP_PKEY_free);
    return key != nullptr;
}

bool window_opens(const char* program) {
    int argc = 1;
    std::array<char*, 2> argv{const_cast<char*>(program), nullptr};
    // QApplication keeps referring to argc and argv, so both are locals declared before it; argv
    // ends in a null entry.
    QApplication app(argc, argv.data());
    QWidget widget;
    widget.show();
    QApplication::processEvents();
    return widget.close();
}

int self_check(bool smoke, const char* program, const fs::path& tree, std::ostream& out, std::ostream& err) {
    const std::vector<std::string> missing = missing_resources(tree);
    if (!missing.empty()) {
        for (const std::string& line : missing) err << line << "\n";
        return 1;
    }
    if (smoke) {
        if (!signature_library_loads()) {
            err << "package smoke: the signature library cannot build an Ed25519 key\n";
            return 1;
        }
        if (!window_opens(program)) {
            err << "package smoke: the test window did not close\n";
            return 1;
        }
    }
    out << acknowledgement_message(APP_VERSION, channel()) << "\n" << std::flush;
    // The status is 0 only if the stream is still good after the flush, so a closed standard
    // output fails the check.
    return out ? 0 : 1;
}

int command_line_doctor() {
    // The same checks and text as `kelvora doctor`, from the layer both faces share.
    const auto checks = run_doctor();
    std::cout << doctor_text(checks) << "\n" << std::flush;
    return doctor_passed(checks) ? 0 : 1;
}

bool widgets_loaded() {
    // RTLD_NOLOAD only finds a library the process already has and never loads one; dlclose drops
    // the reference the successful lookup took.
    void* handle = ::dlopen("libQt6Widgets.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

}  // namespace

EntryMode entry_mode(const std::vector<std::string>& args) {
    // The order is fixed and does not follow the arguments: {"--doctor", "--build-info"} gives
    // BUILD_INFO.
    if (has_flag(args, "--build-info")) return EntryMode::BUILD_INFO;
    if (has_flag(args, "--package-smoke")) return EntryMode::PACKAGE_SMOKE;
    if (has_flag(args, "--doctor")) return EntryMode::DOCTOR;
    return EntryMode::DESKTOP;
}

void repair_library_path() {
    if (const char* original = std::getenv("LD_LIBRARY_PATH_ORIG"))
        ::setenv("LD_LIBRARY_PATH", original, 1);
    else
        ::unsetenv("LD_LIBRARY_PATH");
}

std::vector<std::string> missing_resources(const fs::path& tree) {
    std::vector<std::string> missing;
    // An empty tree would resolve each name against the working directory, so it gets one
    // diagnostic line of its own.
    if (tree.empty()) {
        missing.push_back("resource check: no " + std::string(RESOURCE_TREE_SUFFIX) + " folder beside the program");
        return missing;
    }
    for (const std::string& name : REQUIRED_RESOURCES) {
        std::error_code ec;
        // The error_code overload counts an unreadable path as missing instead of throwing.
        if (!fs::is_regular_file(tree / name, ec))
            missing.push_back("resource check: missing data file " + (tree / name).string());
    }
    return missing;
}

std::optional<int> run_entry(int argc, char** argv, std::ostream& out, std::ostream& err, const EntrySeams& seams) {
    repair_library_path();
    // std::min(argc, 1) drops argv[0] and leaves an empty range when argc is 0.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const char* program = argc > 0 ? argv[0] : "kelvora-gui";
    const fs::path& tree = seams.resource_tree.empty() ? resource_tree() : seams.resource_tree;
    switch (entry_mode(args)) {
        case EntryMode::BUILD_INFO:
            return self_check(false, program, tree, out, err);
        case EntryMode::PACKAGE_SMOKE:
            return self_check(true, program, tree, out, err);
        case EntryMode::DOCTOR:
            return seams.doctor ? seams.doctor() : command_line_doctor();
        case EntryMode::DESKTOP:
            break;
    }
    // Exit status 2 keeps a missing toolkit apart from a failed self-check's 1; nullopt tells the
    // caller to start the application.
    if (!(seams.toolkit_loaded ? seams.toolkit_loaded() : widgets_loaded())) {
        err << "Kelvora: the GUI toolkit (Qt 6 widgets) is not installed.\n"
               "Install the GUI extra, e.g. on Debian: apt install libqt6widgets6 libqt6svg6 qt6-qpa-plugins\n"
               "The command-line interface `kelvora` works without it.\n";
        return 2;
    }
    return std::nullopt;
}

std::optional<int> run_entry(int argc, char** argv) { return run_entry(argc, argv, std::cout, std::cerr); }

}  // namespace kelvora
