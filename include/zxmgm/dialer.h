// The dialer of a port.
#ifndef ZXMGM_DIALER_H
#define ZXMGM_DIALER_H

#include <zxmgm/export.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>

class CzxMgmPort;

class ZXMGM_API CzxMgmDialer {
 public:
  CzxMgmDialer() = default;
  CzxMgmDialer(const CzxMgmDialer& other) = default;
  CzxMgmDialer& operator=(const CzxMgmDialer& other) = default;
  ~CzxMgmDialer() = default;

  // Sends: nothing. Records port as the owner. Codes: always 0.
  CzxMgmRetVal Init(CzxMgmPort* port);
  // Sends: nothing without an owner; else command 12 with the owner's 8-byte port request and
  //   an 8-byte buffer.
  // On success: info holds the two words.
  // On failure: info untouched.
  // Codes: 0; 21 no owning port; 1; a status (4 included).
  CzxMgmRetVal GetInfo(CzxMgmDialerInfo& info);

  const CzxMgmPort* GetdialerOwner() const { return dialerOwner; }
  void SetdialerOwner(CzxMgmPort* owner) { dialerOwner = owner; }

 private:
  CzxMgmPort* dialerOwner = nullptr;
};

#endif
