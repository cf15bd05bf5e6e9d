// relayhub: a console relay hub. Every message one peer sends reaches every
// other peer; raw TCP, TLS, WebSocket and secure WebSocket peers share one
// port. All settings are fixed when the program is built.
#include <cstdio>

#include "app/g_socket.h"
#include "platform/process.h"

int main() {
    // Lines reach a pipe as soon as they are printed; a vanished peer never
    // raises a signal.
    process_init_streams();
    // 1. high priority
    process_raise_priority();
    // 2. the application object: settings, pool, slots and their threads.
    //    Its slots hold their connection records, too large for the stack.
    G_SOCKET* app = new G_SOCKET();
    // 3. unusable settings: nothing was started
    if (!app->initialised) {
        delete app;
        return 0;
    }
    // 4. serve until every slot reader has ended
    app->run();
    // 5. teardown in order
    if (!process_debugger_present()) {
        delete app;
        return 0;
    }
    // 6. under a debugger: wait for a key, leave without teardown
    std::fprintf(stderr, "\r\n[finished] Press ENTER to exit . . .");
    process_read_char();
    process_exit_now(0);
}
