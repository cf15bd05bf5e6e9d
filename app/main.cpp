// relayhub: a console relay hub. Every message one peer sends reaches every
// other peer; raw TCP, TLS, WebSocket and secure WebSocket peers share one
// port. All settings are fixed when the program is built.
#include <cstdint>
#include <cstdio>

#include "app/g_socket.h"
#include "platform/memory_arenas.h"
#include "platform/process.h"
#include "platform/relay_version.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"
#include "slots/hub_stop.h"
#include "tls/tls_context.h"

namespace {

// Allocator arenas of the whole process (see main).
constexpr int32_t MALLOC_ARENAS = 2;

void stop_on_signal() {
    hub_stop(STOP_BOUND_MS);
}

// SIGHUP: the certificate (and client CA file) read again for every later
// handshake; open sessions keep theirs.
void reload_on_signal() {
    tls_reload();
}

}  // namespace

int main() {
    // Arenas first, before any thread exists. By default glibc gives every
    // thread that allocates while another holds the arena a new arena of
    // its own, up to eight per core; the slot threads' OpenSSL allocations
    // (handshakes, session state) spread over all of them, and each keeps
    // its freed pages resident. A small fixed count holds the resident size
    // lower and flat. Only handshakes and OpenSSL's own allocations per TLS
    // record (fewer than one per delivery) take the shared arenas' locks:
    // relaying allocates nothing else. MALLOC_ARENA_MAX in the environment
    // still wins.
    memory_arenas_limit(MALLOC_ARENAS);
    // Lines reach a pipe as soon as they are printed; a vanished peer never
    // raises a signal.
    process_init_streams();
    // SIGINT and SIGTERM stop the hub in order. They are blocked before any
    // slot thread exists, so that only the watcher receives them, and wait
    // for it until the application object is built.
    stop_signals_block();
    // 0. which build this is
    std::printf("relayhub %s\n", RELAY_VERSION);
    // 1. high priority
    process_raise_priority();
    // 2. the application object: settings, pool, slots and their threads.
    //    Its slots hold their connection records, too large for the stack.
    G_SOCKET* app = new G_SOCKET();
    stop_signals_watch(stop_on_signal, THREAD_STACK_MIN);
    reload_signal_handle(reload_on_signal);
    // 3. unusable settings: nothing was started
    if (!app->initialised) {
        stop_signals_finish();
        delete app;
        return 0;
    }
    // 4. serve until every slot reader has ended (or the operator stopped
    //    the hub); a listener or client that could not start is a failure
    //    a script or a service manager must see.
    const int exit_code = app->run() == 0 ? 0 : 1;
    stop_signals_finish();
    // No reload once the teardown may have begun.
    reload_signal_handle(nullptr);
    // 5. teardown in order
    if (!process_debugger_present()) {
        delete app;
        return exit_code;
    }
    // 6. under a debugger: wait for a key, leave without teardown
    std::fprintf(stderr, "\r\n[finished] Press ENTER to exit . . .");
    process_read_char();
    process_exit_now(0);
}
