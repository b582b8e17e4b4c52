// A stand-in for the driver's frame-buffer capture library (NvFBC64.dll),
// built from the backend's own records (capture/nvfbc.h) for end-to-end tests.
// It exports NvFBC_SetGlobalFlags, NvFBC_Enable, NvFBC_GetStatusEx and
// NvFBC_CreateEx (fewer in the variants built with a shorter export list) and
// serves system-memory sessions whose grabs fill a frame buffer.
//
// Frame content (what a reader checks):
//   - Grabs are numbered 1, 2, 3, ... over the whole process, across sessions;
//     every grab call takes a number, also one that fails or gives no frame.
//   - Every pixel of the frame holds the grab number as a 32-bit little-endian
//     word, except pixels 0 and 1 of the top row (FAKE_NVFBC_TIME_PIXELS):
//     pixel 0 holds the low and pixel 1 the high 32 bits of the performance
//     counter (QueryPerformanceCounter) read when the frame was complete.
//     Frames are at least 2 pixels wide, so both are always in the frame.
//   - With work_pixels=1, pixels 2 and 3 of the top row (FAKE_NVFBC_WORK_PIXELS)
//     hold the low and high 32 bits of the stand-in's own work so far, in
//     performance-counter ticks: the time spent inside successful grab calls
//     up to the stamp, less the sleeps of the pacing (the spin to the due
//     time, the fill and the stamp), summed over the process. Frames narrower
//     than 4 pixels leave them out.
//   - Padding pixels beyond the frame width in each buffer row hold the grab
//     number with every bit inverted; they must never reach a frame.
//
// Scenario: the environment variable DESKRING_FAKE_NVFBC, read once, at the
// first call of any export: comma-separated key=value pairs, numbers in
// decimal or 0x-hex, negative where a result is meant. Unset or empty: the
// defaults, one working 1280x720 session at 60 grabs per second.
//   enable=R        NvFBC_Enable result (0)
//   status=R        NvFBC_GetStatusEx result (0)
//   possible=0|1    bit 0 of the status flag word (1)
//   iface=V         status word at offset 8 (0x5EED0001)
//   create=R        NvFBC_CreateEx result (0)
//   no_iface=1      NvFBC_CreateEx returns 0 but no interface
//   setup=R         set-up result (0)
//   no_buffer=1     set-up returns 0 but stores no buffer address
//   width=W         frame width, 2..8192 (1280)
//   height=H        frame height, 1..8192 (720)
//   pad=P           buffer width = frame width + P, 0..4096 (0)
//   sizes=WxH/WxH.. frames cycle through these sizes, in decimal, at most 16
//                   (given after width/height it overrides them),
//                   changing every size_every grabs (size_every=N, 1)
//   rate=N          grabs per second, 0 = as fast as possible (60): each
//                   grab is held back to its due time, due times one period
//                   apart, sleeping whole milliseconds rounded up (up to a
//                   millisecond late, no CPU spent waiting)
//   spin=1          the pacing sleeps to within 0.5 to 1.5 ms of the due
//                   time and spins the rest: grabs on time (0)
//   work_pixels=1   pixels 2 and 3 carry the stand-in's own work (0)
//   invalidate=N    every Nth grab returns -3 (0 = never)
//   fail=N          every Nth grab fails with fail_code (0 = never)
//   fail_code=R     result of those failures (-1)
//   fail_recreate=1 those failures set the must-recreate word
//   flag_ok=N       every Nth successful grab sets the must-recreate word
//   zero=N          every Nth grab returns 0 with a 0 x 0 frame
//   reopen_fail=N   after each invalidation the next N creates fail (-1)
// When several rules hit one grab number: invalidate, then fail, then zero.
// Bad text (unknown key, bad number, value out of range) gives one line
// "fake_nvfbc: bad scenario at '...'" on standard error; every export then
// fails (NvFBC_Enable with -100), so the backend reports NvFBC_Enable failed.
//
// The stand-in checks what the backend sends: version words, the fixed
// words, and zeros in every other byte of each record. A record that breaks
// them is answered with -2 and a line "fake_nvfbc: bad ... record" on standard
// error; so is a grab on a released session, and a second session opened
// while one is still open gives "fake_nvfbc: session opened while another is open".
// A session's frame buffer is freed when the session is released.
#pragma once

static const int FAKE_NVFBC_TIME_PIXELS = 2;  // pixels 0 and 1 of the top row
static const int FAKE_NVFBC_WORK_PIXELS = 2;  // pixels 2 and 3, with work_pixels=1
