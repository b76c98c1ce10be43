// src/platform/windows/wintun_api.h
// The Wintun library's entry points, declared from its public API documentation. The
// library is loaded at run time by full path, after its trust check.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/win32.h"

namespace platform::windows {

using WintunAdapterHandle = struct WintunAdapter*;
using WintunSessionHandle = struct WintunSession*;

struct WintunApi {
  using CreateAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType,
                                                       const GUID* requestedGuid);
  using CloseAdapterFn = void(WINAPI*)(WintunAdapterHandle adapter);
  using GetAdapterLuidFn = void(WINAPI*)(WintunAdapterHandle adapter, ULONG64* luid);
  using StartSessionFn = WintunSessionHandle(WINAPI*)(WintunAdapterHandle adapter, DWORD capacity);
  using EndSessionFn = void(WINAPI*)(WintunSessionHandle session);
  using GetReadWaitEventFn = HANDLE(WINAPI*)(WintunSessionHandle session);
  // Null with ERROR_NO_MORE_ITEMS when the ring is empty, ERROR_HANDLE_EOF when the
  // adapter is going away, ERROR_INVALID_DATA when the ring is corrupt.
  using ReceivePacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD* size);
  using ReleaseReceivePacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);
  // Null with ERROR_BUFFER_OVERFLOW when the ring is full, ERROR_HANDLE_EOF when the
  // adapter is going away.
  using AllocateSendPacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD size);
  using SendPacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);

  CreateAdapterFn CreateAdapter = nullptr;
  CloseAdapterFn CloseAdapter = nullptr;
  GetAdapterLuidFn GetAdapterLUID = nullptr;
  StartSessionFn StartSession = nullptr;
  EndSessionFn EndSession = nullptr;
  GetReadWaitEventFn GetReadWaitEvent = nullptr;
  ReceivePacketFn ReceivePacket = nullptr;
  ReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  AllocateSendPacketFn AllocateSendPacket = nullptr;
  SendPacketFn SendPacket = nullptr;
};

inline constexpr DWORD kWintunMinRingCapacity = 0x20000;
inline constexpr DWORD kWintunMaxRingCapacity = 0x4000000;
inline constexpr DWORD kWintunMaxIpPacketSize = 0xFFFF;

// The library, checked and loaded once per process (CheckWintunDLL's trust check, then
// LoadLibraryExW on the full path it returned while the file is held against changes).
common::Result<std::shared_ptr<const WintunApi>> loadWintun();

}  // namespace platform::windows
