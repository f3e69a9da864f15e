// Output and signals of the console. Output goes through Put, which never throws: a failed
// write is remembered and reported once by OutputError, so that a full disk or a closed pipe
// fails the run instead of passing silently.
#ifndef ZXMGM_CLI_IO_H
#define ZXMGM_CLI_IO_H

#include <cstdio>
#include <string>
#include <string_view>

namespace zxcli {

// Writes text to out (standard output or error).
void Put(std::FILE* out, std::string_view text);

// Flushes out; a failure on standard output is remembered as a failed write is.
void Flush(std::FILE* out);

// Flushes standard output; "" when everything written so far reached it, else the reason
// ("No space left on device").
std::string OutputError();

// Long text for a person at a terminal: through the pager when paging is on, standard output
// is a terminal and text has more lines than the terminal; else as Put(stdout, text).
// The pager is $PAGER (empty: none), else "less -FRX".
void PutPaged(std::string_view text);
void UsePager(bool on);

// Ctrl-C (and, for a watch outside the shell, SIGTERM) sets a flag instead of ending the
// process, so a running watch stops and the shell goes on. Installed without SA_RESTART:
// a read waiting for a line returns, so the line editor can start afresh.
void CatchInterrupts(bool alsoTerminate);
bool Interrupted();
void ClearInterrupt();

}  // namespace zxcli

#endif
