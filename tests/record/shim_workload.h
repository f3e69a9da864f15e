// The calls that the shim test makes through whichever command library its binary links: the
// five functions with assorted arguments, then library operations. Every result is printed.
#ifndef ZXMGM_TESTS_RECORD_SHIM_WORKLOAD_H
#define ZXMGM_TESTS_RECORD_SHIM_WORKLOAD_H

#include <cstdio>

namespace zxtest {

void RunShimWorkload(std::FILE* out);

}  // namespace zxtest

#endif
