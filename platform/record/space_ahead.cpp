#include "space_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace zxcomm::recording {

void AllocateAhead(int fd, std::size_t length, std::size_t ahead, std::uint64_t& allocatedEnd) {
#if defined(FALLOC_FL_KEEP_SIZE)
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // From the end as it is now: whatever another process appended meanwhile has its blocks.
  const auto end = static_cast<std::uint64_t>(st.st_size);
  if (end + length <= allocatedEnd) return;
  // Tried once per ahead bytes, whether it worked or not.
  allocatedEnd = end + length + ahead;
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(length + ahead));
#else
  (void)fd, (void)length, (void)ahead, (void)allocatedEnd;
#endif
}

}  // namespace zxcomm::recording
