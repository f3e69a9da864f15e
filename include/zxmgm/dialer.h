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

  // Records port as the owner; always code 0.
  CzxMgmRetVal Init(CzxMgmPort* port);
  // The dialer summary of the owning port (command 12); code 21 without an owner.
  CzxMgmRetVal GetInfo(CzxMgmDialerInfo& info);

  const CzxMgmPort* GetdialerOwner() const { return dialerOwner; }
  void SetdialerOwner(CzxMgmPort* owner) { dialerOwner = owner; }

 private:
  CzxMgmPort* dialerOwner = nullptr;
};

#endif
