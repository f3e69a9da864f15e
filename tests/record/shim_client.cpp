// An application on the recording shim: the shim test's workload, printed to standard output.
#include <cstdio>

#include "shim_workload.h"

int main() {
  zxtest::RunShimWorkload(stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
