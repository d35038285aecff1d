// `kelvora doctor`: the environment check's report on standard output.
#pragma once

#include "cli/arguments.h"
#include "workflows/doctor.h"

namespace kelvora {

/// Prints the report; 0 when every failing check is optional, else 1.
int doctor_command(Streams& streams, const DoctorSeams& seams = {});

}  // namespace kelvora
