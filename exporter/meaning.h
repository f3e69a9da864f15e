// The one-line meaning of a library code, for the collect_errors label.
#ifndef ZXMGM_EXPORTER_MEANING_H
#define ZXMGM_EXPORTER_MEANING_H

#include <cstdint>

namespace zxexp {

const char* Meaning(std::uint32_t code);

}  // namespace zxexp

#endif
