// Disk space for a file that grows by appends, allocated ahead of its end.
//
// A buffered append to blocks that the file does not have yet makes the file system reserve
// and account for each block while the bytes are copied in; on ext4 that is about a quarter of
// what writing a recording costs. Blocks allocated beforehand beyond the end (the file's size
// and contents stay as they are) take the bytes without it. What is allocated and never
// written stays with the file, so a caller gives it only to files known to grow large.
#ifndef ZXMGM_RECORD_SPACE_AHEAD_H
#define ZXMGM_RECORD_SPACE_AHEAD_H

#include <cstddef>
#include <cstdint>

namespace zxcomm::recording {

// Makes sure the next length bytes appended to fd have their disk space, allocating ahead
// bytes more when they do not; allocatedEnd is where the space allocated so far ends. Errors
// (a file system or file that cannot allocate ahead, no space left) are ignored: the appends
// then allocate as they go, and fail as they would have.
void AllocateAhead(int fd, std::size_t length, std::size_t ahead, std::uint64_t& allocatedEnd);

}  // namespace zxcomm::recording

#endif
