// src/platform/windows/com.h
// COM without an SDK: a reference-owning pointer, and the reference count and QueryInterface
// of an object implementing an interface (Most, with a static `iid`) and its ancestors.
#pragma once

#include "common/win32.h"

#include <unknwn.h>

#include <atomic>
#include <utility>

namespace platform::windows {

template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Com() { reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: the reference it receives is ours.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Shares p (a reference of our own is taken).
  void attach(T* p) {
    if (p) p->AddRef();
    reset();
    p_ = p;
  }
  // p's interface U, or empty.
  template <class U>
  bool queryFrom(IUnknown* from) {
    reset();
    return from && SUCCEEDED(from->QueryInterface(U::iid, reinterpret_cast<void**>(&p_)));
  }

 private:
  T* p_ = nullptr;
};

// Created with one reference, deleted with the last.
template <class Most, class... Ancestors>
class ComObject : public Most {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Most::iid) || (IsEqualIID(riid, Ancestors::iid) || ...)) {
      *out = static_cast<Most*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace platform::windows
