// The Prometheus text exposition format (version 0.0.4) of one sample.
#ifndef ZXMGM_EXPORTER_EXPOSITION_H
#define ZXMGM_EXPORTER_EXPOSITION_H

#include <string>

#include "sample.h"

namespace zxexp {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

struct ScrapeFacts {
  double durationSeconds = 0;
  bool timedOut = false;
};

// Appends the exposition of sample to out.
void Format(const Sample& sample, const ScrapeFacts& facts, std::string& out);

}  // namespace zxexp

#endif
