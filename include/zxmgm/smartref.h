// Intrusive reference counting: the protocol services that copies of a port share.
#ifndef ZXMGM_SMARTREF_H
#define ZXMGM_SMARTREF_H

#include <cstdint>

#include <zxmgm/export.h>

class ZXMGM_API CzxMgmSmartRefed {
 public:
  CzxMgmSmartRefed() : dwRefCount(0) {}
  // A copy starts without references; the source's count stays.
  CzxMgmSmartRefed(const CzxMgmSmartRefed&) : dwRefCount(0) {}
  // Counts belong to objects, not values: assignment changes neither.
  const CzxMgmSmartRefed& operator=(const CzxMgmSmartRefed&) { return *this; }

  void AddRef();
  // Destroys the object through its virtual destructor when the count reaches 0.
  void RemoveRef();

 protected:
  virtual ~CzxMgmSmartRefed();

 private:
  std::uint32_t GetdwRefCount() const { return dwRefCount; }
  void SetdwRefCount(std::uint32_t count) { dwRefCount = count; }

  std::uint32_t dwRefCount;
};

// Holds one counted reference to a T derived from CzxMgmSmartRefed.
template <class T>
class CzxMgmSmartRef {
 public:
  CzxMgmSmartRef() = default;
  explicit CzxMgmSmartRef(T* refed) : pRefed(refed) {
    if (pRefed != nullptr) pRefed->AddRef();
  }
  CzxMgmSmartRef(const CzxMgmSmartRef& other) : pRefed(other.pRefed) {
    if (pRefed != nullptr) pRefed->AddRef();
  }
  ~CzxMgmSmartRef() {
    if (pRefed != nullptr) pRefed->RemoveRef();
  }

  CzxMgmSmartRef& operator=(const CzxMgmSmartRef& other) { return *this = other.pRefed; }

  // An equal pointer short-cuts the whole step, so the count never drops to 0 in between;
  // otherwise the old object is released before the new one is retained.
  CzxMgmSmartRef& operator=(T* refed) {
    if (refed == pRefed) return *this;
    if (pRefed != nullptr) pRefed->RemoveRef();
    pRefed = refed;
    if (pRefed != nullptr) pRefed->AddRef();
    return *this;
  }

  // The held pointer, not counted; may be null.
  T* Get() const { return pRefed; }
  T* operator->() const { return pRefed; }
  T& operator*() const { return *pRefed; }

 private:
  T* pRefed = nullptr;
};

#endif
