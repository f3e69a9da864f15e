/* The command library that carries numbered commands to the adapters' management agent.
 *
 * Open, Command and Close keep the contract of the closed library: handle 0 when none can be
 * opened; status 0 success; status 4 when the response buffer is too short, with the head of
 * the response in it; status 12 while busy; the returned-length cell receives the number of
 * bytes delivered. Name references stand in for the 32-bit name field of a trace record: the
 * field never carries an address.
 */
#ifndef ZXMGM_ZXCOMM_H
#define ZXMGM_ZXCOMM_H

#include <stdint.h>

#include <zxmgm/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a handle, or 0 when none can be opened. */
ZXMGM_API uint32_t ZxCommMgOpen(void);

/* Sends one command and returns its status. request may be null with requestLength 0;
 * response may be null with responseLength 0; returnedLength may be null. */
ZXMGM_API uint32_t ZxCommMgCommand(uint32_t handle, uint32_t command, const void* request,
                                   uint32_t requestLength, void* response, uint32_t responseLength,
                                   uint32_t* returnedLength);

/* Closes a handle from ZxCommMgOpen; the result carries no meaning for callers. */
ZXMGM_API uint32_t ZxCommMgClose(uint32_t handle);

/* The reference under which the agent can read text: 0 for a null or empty text; the same
 * text gives the same reference. */
ZXMGM_API uint32_t ZxCommMgNameRef(const char16_t* text);

/* Copies the text of nameRef into buffer: at most capacity - 1 units and a terminating 0
 * (nothing when capacity is 0). Returns the text's full length in units. An unknown
 * reference, or 0, reads as the empty text. */
ZXMGM_API uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity);

/* An extension of this project's command library, absent from one of only the five functions
 * above: several commands on one handle in one call, carried out in order as ZxCommMgCommand
 * would carry out each. Every entry receives its own status and returned length (12 busy and 11
 * unreachable included: the caller handles them per command); each response is written only
 * within its own responseLength, and no pointer is kept past the call. Returns 0 when each entry
 * has its answer (count 0: at once); 11 when the agent was lost before every entry was answered,
 * the entries not answered then holding status 11 and returned length 0; 3 when entries is null
 * with count above 0, nothing answered. Callers reach it through a weak reference and send the
 * commands one by one where it is not there. */
typedef struct ZxCommMgBatchEntry {
  uint32_t command;
  const void* request;
  uint32_t requestLength;
  void* response;
  uint32_t responseLength;
  uint32_t returnedLength; /* out */
  uint32_t status;         /* out */
} ZxCommMgBatchEntry;

ZXMGM_API uint32_t ZxCommMgCommandBatch(uint32_t handle, ZxCommMgBatchEntry* entries,
                                        uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
