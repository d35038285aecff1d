/*
 * Runs the environment checks, prints their report, and maps the outcome to the exit status.
 */
#include "cli/doctor.h"

namespace kelvora {

int doctor_command(Streams& streams, const DoctorSeams& seams) {
    const auto checks = run_doctor(seams);
    streams.out << doctor_text(checks) << "\n";
    return doctor_passed(checks) ? 0 : 1;
}

}  // namespace kelvora
