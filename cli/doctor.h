// doctor: what is wrong on the host, and since when. Two sweeps some seconds apart (or one),
// assessed by the health model, shown one finding a line, critical first; its exit status and,
// with --plugin, its output are those of a monitoring plugin.
#ifndef ZXMGM_CLI_DOCTOR_H
#define ZXMGM_CLI_DOCTOR_H

#include <CLI/CLI.hpp>

#include "session.h"

namespace zxcli {

struct Output;

struct DoctorRequest {
  double interval = 5;  // seconds between the two sweeps; 0: one sweep
  bool plugin = false;  // the monitoring-plugins format
};

// Adds the doctor command to app; chosen sets the flag that RunCommand reads.
void AddDoctorCommand(CLI::App& app, DoctorRequest& request, bool& chosen);

// Sweeps, assesses and prints; returns the monitoring-plugins exit status: 0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN (the agent could not be read).
int RunDoctor(Session& session, const DoctorRequest& request, const Output& out);

}  // namespace zxcli

#endif
