// Plain socket I/O on a connection record's descriptor.
#include "net/net_plain_io.h"

// Each socket function borrows the descriptor with acquire, makes its system calls and returns the
// descriptor with release, so no path past a successful acquire may skip the release. Receive,
// send and send-now leave failure codes in the connection's error record; push and unread report
// nothing. Passing id 0 takes the current connection.
void net_conn_errors::clear_errors() {
    err_recv.store(0, std::memory_order_relaxed);
    err_send.store(0, std::memory_order_relaxed);
    err_tls.store(0, std::memory_order_relaxed);
}

int32_t net_plain_recv(net_descriptor& so, net_conn_errors& err, uint8_t* buf, uint32_t size, bool peek) {
    sock_t fd = so.acquire(0);
    if (fd == SOCK_NONE) {
        err.err_recv.store(sock_last_error(), std::memory_order_relaxed);
        return -1;
    }
    int32_t n = so_recv(fd, buf, static_cast<int32_t>(size), peek);
    while (n <= 0) {
        int32_t e = sock_last_error();
        err.err_recv.store(e, std::memory_order_relaxed);
        if (n == 0 || !sock_err_interrupted(e))
            break;
        // The interrupted code is reset before the retry, or a retry that returns 0 could leave it
        // behind as the thread's last error.
        sock_set_last_error(0);
        n = so_recv(fd, buf, static_cast<int32_t>(size), peek);
    }
    so.release(fd);
    return n;
}

int32_t net_plain_send(net_descriptor& so, net_conn_errors& err, const uint8_t* buf, uint32_t len, uint32_t id) {
    uint32_t stall_ms = 0;
    // acquire also fills in the stall limit that every so_send below is given.
    sock_t fd = so.acquire(id, &stall_ms);
    if (fd == SOCK_NONE) {
        if (id != 0)
            return 0;  // the hand-off's connection has ended: dropped
        err.err_send.store(sock_last_error(), std::memory_order_relaxed);
        return -1;
    }
    int32_t n = so_send(fd, buf, static_cast<int32_t>(len), stall_ms);
    while (n <= 0) {
        int32_t e = sock_last_error();
        err.err_send.store(e, std::memory_order_relaxed);
        // Only a shortage of buffers is retried, and only once the socket reports itself writable;
        // any other error, or a failed wait, ends the send.
        if (!sock_err_no_buffers(e) || so_wait_writable(fd) <= 0)
            break;
        sock_set_last_error(0);
        n = so_send(fd, buf, static_cast<int32_t>(len), stall_ms);
    }
    so.release(fd);
    return n;
}

net_now_result net_plain_send_now(net_descriptor& so, net_conn_errors& err, const so_piece* pieces, uint32_t count,
                                  uint32_t id, uint32_t* taken, bool more) {
    *taken = 0;
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        total += pieces[i].size;
    sock_t fd = so.acquire(id);
    if (fd == SOCK_NONE)
        return net_now_result::dropped;
    int32_t n = so_send_now(fd, pieces, count, more);
    so.release(fd);
    if (n < 0) {
        err.err_send.store(sock_last_error(), std::memory_order_relaxed);
        return net_now_result::failed;
    }
    *taken = static_cast<uint32_t>(n);
    // Pieces of 100 and 50 bytes with 120 sent give a count of 120 and rest; an empty total with 0
    // sent is all.
    return *taken == total ? net_now_result::all : net_now_result::rest;
}

void net_plain_push(net_descriptor& so, uint32_t id) {
    sock_t fd = so.acquire(id);
    if (fd == SOCK_NONE)
        return;
    so_push(fd);
    so.release(fd);
}

uint32_t net_plain_unread(net_descriptor& so) {
    sock_t fd = so.acquire(0);
    if (fd == SOCK_NONE)
        return 0;
    const uint32_t n = so_unread(fd);
    so.release(fd);
    return n;
}
