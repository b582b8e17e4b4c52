// The library's clock, sleeps and process alive check (consumer/deskring_os.h):
// the table the core's and the C interface's waits go through.
#include "consumer/deskring_os.h"

#include <chrono>
#include <thread>

static uint64_t os_now_ms(void) {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static void os_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const deskring_os_table deskring_os_real = {os_now_ms, os_sleep_ms, consumer_process_alive};
deskring_os_table deskring_os = deskring_os_real;
