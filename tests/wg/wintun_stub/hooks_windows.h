// The test hooks our wintun.dll stand-in exports besides the adapter functions the device
// calls. Tests resolve them with GetProcAddress from the copy of the stand-in the device
// loaded, so both see one state.
//
// Without QV_WINTUN_BRIDGE every packet a test injects is what the device reads next, and
// every packet the device sends waits for a test to take it. With QV_WINTUN_BRIDGE set to a
// loopback "a.b.c.d:port" when a session starts, the session is bridged instead: each packet
// the device sends goes to that address as one UDP datagram, and each non-empty datagram that
// comes back becomes a packet the device reads. An empty datagram announces the session's
// address and goes out at the start and then every second, so the far side can learn where to
// send before the device has written anything.
//
// With QV_WINTUN_RECORD naming a file, every adapter created or closed and every session started
// or ended appends a line there ("create", "start", "start bridged", "end", "close") with the
// open counts and misuse after it, for scenarios that look once the process has gone.
#pragma once

#include <windows.h>

extern "C" {

// What the stand-in has seen. Names hold at most 127 UTF-16 units and are NUL-terminated.
struct QvStubState {
  LONG open_adapters;
  LONG open_sessions;
  LONG adapters_created;
  LONG sessions_started;
  // Calls a correct device never makes: a handle used after it was closed, an adapter closed
  // under its open session, a session ended while it still lends out a received packet, or
  // the release or send of a packet the session never handed out.
  LONG misuse;
  // Received packets handed out and not yet released.
  LONG unreleased;
  // Receive calls that found the ring empty.
  LONG empty_receives;
  DWORD last_capacity;
  BOOL last_guid_given;
  WCHAR last_name[128];
  WCHAR last_tunnel_type[128];
};

// Forgets queued packets, injected failures and the counters other than the open ones.
using QvStubResetFn = void (*)();
// Queues a packet for the newest open session to read; FALSE when none is open or its queue
// is full.
using QvStubInjectFn = BOOL (*)(const BYTE* packet, DWORD size);
// Takes the oldest packet the device sent, waiting up to timeout_ms: its length (copied up
// to cap bytes), or -1 when none came.
using QvStubTakeFn = LONG (*)(BYTE* buf, DWORD cap, DWORD timeout_ms);
// Makes every later call of the named adapter function fail with error (0 clears it).
using QvStubFailFn = void (*)(const char* function, DWORD error);
using QvStubCountsFn = void (*)(QvStubState* out);

}  // extern "C"
