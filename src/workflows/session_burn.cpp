/*
 * BurnRun chooses one engine at construction, from SessionChoice, and forwards preflight,
 * abandon_before_writing and run to it. Exactly one of single_ and multisession_ is engaged for
 * the object's lifetime. The builders are declared before the engines, so they are constructed
 * first and destroyed last, and remain valid while an engine holds them.
 */
#include "workflows/session_burn.h"

namespace kelvora {

BurnRun::BurnRun(const SessionChoice& choice, std::unique_ptr<FilesystemBuilder> builder, BurnBackend& backend,
                 AttemptLog* attempt_log, EngineServices services)
    : choice_(choice), builder_(std::move(builder)) {
    // A multisession run gets the member xorriso builder. The builder passed in is kept but not
    // used in that case.
    if (choice_.multisession)
        multisession_.emplace(session_builder_, backend, attempt_log, std::move(services));
    else
        single_.emplace(*builder_, backend, attempt_log, std::move(services));
}

bool BurnRun::abandon_before_writing() {
    // Forwards to whichever engine the constructor engaged.
    return multisession_ ? multisession_->abandon_before_writing() : single_->abandon_before_writing();
}

std::vector<std::string> BurnRun::preflight(const Project& project, const MediaInfo& medium, const std::string& label,
                                            int speed) const {
    return multisession_ ? multisession_->preflight(project, medium, label, speed)
                         : single_->preflight(project, medium, label, speed);
}

EngineResult BurnRun::run(const Project& project, const BurnRequest& request, const ProgressSink& sink,
                          CancelToken cancel) {
    if (!multisession_) return single_->run(project, request, sink, std::move(cancel));
    MultisessionRequest session;
    // Copies the plain request fields into the multisession request's base part. Only keep_open is
    // then set here.
    static_cast<BurnRequest&>(session) = request;
    session.keep_open = !choice_.close;
    return multisession_->run(project, session, sink, std::move(cancel));
}

}  // namespace kelvora
