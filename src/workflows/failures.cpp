/*
 * Classifies and describes a failure held in a std::exception_ptr, each function rethrowing the
 * pointer and catching it to inspect it. failure_message returns the exception's what() text,
 * failure_trace joins a demangled type name with the component and line frames that
 * exception_evidence recorded, and is_expected_failure sorts failures into expected ones and
 * faults by catching known types. None of them changes shared state, so they can be called in any
 * order on the same pointer.
 */
#include "workflows/failures.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/scanner.h"
#include "core/sha256.h"
#include "core/source_read.h"
#include "discimage/sector_reader.h"
#include "engine/engine_support.h"
#include "net/https.h"
#include "verify/manifest.h"

namespace kelvora {

namespace {

std::string type_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // Inside a catch-all handler this gives the type of the exception being handled, which is
        // how a type that is not derived from std::exception still gets a name.
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (!type) return "unknown exception";
        int status = 0;
        // __cxa_demangle returns a malloc'ed buffer, so std::free releases it. A nonzero status or
        // a null result falls back to the mangled name.
        std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
        return status == 0 && name ? std::string(name.get()) : std::string(type->name());
    }
}

}  // namespace

std::string failure_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown failure.";
    }
}

std::string failure_trace(const std::exception_ptr& error) {
    std::string text = type_of(error);
    const ExceptionEvidence evidence = exception_evidence(error);
    const char* separator = " at ";
    // The frames are walked in reverse of their stored order. For example, type T with stored
    // frames [A:10, B:20] gives "T at B:20 < A:10".
    for (auto frame = evidence.frames.rbegin(); frame != evidence.frames.rend(); ++frame) {
        text += separator + frame->component + ":" + std::to_string(frame->line);
        separator = " < ";
    }
    return text;
}

bool is_expected_failure(const std::exception_ptr& error) {
    // An empty pointer is never rethrown and counts as not expected.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const BurnError& failure) {
        return failure.code() != ErrorCode::UNKNOWN;
    } catch (const FilesystemBuildError& failure) {
        return failure.code() != ErrorCode::UNKNOWN;
    } catch (const ScanError&) {
        return true;
    } catch (const HashingStopped&) {
        return true;
    } catch (const SourceChangedError&) {
        return true;
    } catch (const ManifestError&) {
        return true;
    } catch (const discimage::ImageReadError&) {
        return true;
    } catch (const ConnectionFailure&) {  // time-outs and interruptions among them
        return true;
    } catch (const Rejection&) {
        return true;
    } catch (const std::exception& failure) {
        // Any other standard exception is expected only if is_expected_readback_failure accepts
        // it.
        return is_expected_readback_failure(failure);
    } catch (...) {
        return false;
    }
}

}  // namespace kelvora
