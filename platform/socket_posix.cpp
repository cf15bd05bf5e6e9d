#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net_addr_posix.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

// Per thread, so one thread's failure never overwrites the code another is about to read. The
// errno beside the code tells apart causes that share one, such as EPIPE and ECONNRESET.
thread_local int32_t t_last_error = 0;
thread_local int t_last_errno = 0;

void store_errno(int err) {
    t_last_errno = err;
    t_last_error = sock_map_errno(err);
}

// The system's form of `a`; its length in *len.
sockaddr_storage to_sockaddr(const net_addr& a, socklen_t* len) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    if (a.v6) {
        sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = a.port_be;
        std::memcpy(&s6->sin6_addr, a.ip, sizeof a.ip);
        *len = sizeof(sockaddr_in6);
    } else {
        sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = a.port_be;
        // An IPv4 address sits in the last four of the 16 bytes, as in the mapped form
        // ::ffff:a.b.c.d.
        std::memcpy(&s4->sin_addr, a.ip + 12, 4);
        *len = sizeof(sockaddr_in);
    }
    return ss;
}

void set_int_option(sock_t s, int level, int name, int value) {
    setsockopt(s, level, name, &value, sizeof(value));
}

}  // namespace

int32_t sock_map_errno(int err) {
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return SOCK_EINTR;
    case EBADF:
    case ENOTSOCK:
        return SOCK_ENOTSOCK;
    case EINVAL:
        return SOCK_EINVAL;
    case EACCES:
        return SOCK_EACCES;
    case EADDRINUSE:
        return SOCK_EADDRINUSE;
    case EADDRNOTAVAIL:
        return SOCK_EADDRNOTAVAIL;
    case ENETUNREACH:
        return SOCK_ENETUNREACH;
    case ECONNABORTED:
        return SOCK_ECONNABORTED;
    case ECONNRESET:
    // Mapped to a reset so that sock_err_peer_gone also covers a send on a connection that is
    // already closed.
    case EPIPE:
        return SOCK_ECONNRESET;
    case ENOBUFS:
        return SOCK_ENOBUFS;
    case ENOTCONN:
        return SOCK_ENOTCONN;
    // A blocking call whose SO_RCVTIMEO or SO_SNDTIMEO ran out fails with EAGAIN, so it counts as
    // a time-out.
    case EAGAIN:
    case ETIMEDOUT:
        return SOCK_ETIMEDOUT;
    case ECONNREFUSED:
        return SOCK_ECONNREFUSED;
    case EHOSTUNREACH:
        return SOCK_EHOSTUNREACH;
    default:
        return err;
    }
}

int32_t sock_last_error() {
    return t_last_error;
}

void sock_set_last_error(int32_t code) {
    t_last_error = code;
    // No errno belongs to a code set this way; a stale one could give system_error_text the wrong
    // cause.
    t_last_errno = 0;
}

int sock_last_errno() {
    return t_last_errno;
}

bool sock_err_out_of_resources(int32_t code) {
    // EMFILE, ENFILE and ENOMEM pass through the map unchanged while ENOBUFS becomes 10055, so
    // `code` must be a mapped one.
    return code == sock_map_errno(EMFILE) || code == sock_map_errno(ENFILE) || code == sock_map_errno(ENOBUFS) ||
           code == sock_map_errno(ENOMEM);
}

uint16_t net_htons(uint16_t v) {
    return htons(v);
}

sock_t so_socket(int32_t so_type, int32_t so_protocol, bool v6) {
    // 1 and 2 become the system's stream and datagram types; other values go through as they are.
    int type = so_type == 1 ? SOCK_STREAM : so_type == 2 ? SOCK_DGRAM : so_type;
    sock_t s = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, so_protocol);
    if (s < 0) {
        store_errno(errno);
        return SOCK_NONE;
    }
    // Both families on one socket, whatever the system's default
    // (net.ipv6.bindv6only) says.
    if (v6)
        set_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    return s;
}

void so_set_standard_options(sock_t s, uint32_t rcvbuf, uint32_t sndbuf) {
    // Setting either size switches the kernel's auto-tuning of it off.
    if (rcvbuf != 0)
        set_int_option(s, SOL_SOCKET, SO_RCVBUF, static_cast<int>(rcvbuf));
    if (sndbuf != 0)
        set_int_option(s, SOL_SOCKET, SO_SNDBUF, static_cast<int>(sndbuf));
    set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
    // Lets a restarted listener bind its port while old connections linger in TIME_WAIT; it has to
    // be set before so_bind to help there.
    set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

void so_limit_send_stall(sock_t s, uint32_t ms) {
    if (ms == 0)
        return;
    // Short slices keep the cut close to the bound: at most a quarter
    // second after it.
    uint32_t slice = ms / 8 < 250 ? ms / 8 : 250;
    // A bound under 8 ms divides to 0, which SO_SNDTIMEO takes as no time-out at all; the floor
    // prevents that. 200 gives 25, raised to 50; 1000 gives 125; 4000 gives 250.
    if (slice < 50)
        slice = 50;
    timeval tv;
    tv.tv_sec = slice / 1000;
    tv.tv_usec = (slice % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void so_keepalive(sock_t s, uint32_t interval_ms) {
    if (interval_ms == 0)
        return;
    // The kernel takes these in whole seconds.
    const int idle = static_cast<int>((interval_ms + 999) / 1000);
    const int gap = idle / 3 > 0 ? idle / 3 : 1;
    const int probes = idle / gap < 3 ? (idle / gap > 0 ? idle / gap : 1) : 3;
    set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(s, IPPROTO_TCP, TCP_KEEPIDLE, idle);
    set_int_option(s, IPPROTO_TCP, TCP_KEEPINTVL, gap);
    set_int_option(s, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

void so_limit_unacked(sock_t s, uint32_t ms) {
    if (ms == 0)
        return;
    unsigned int v = ms;
    setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, sizeof(v));
}

bool sock_last_error_was_wait() {
    return t_last_error == SOCK_ETIMEDOUT && (t_last_errno == EAGAIN || t_last_errno == EWOULDBLOCK);
}

// Zero switches the time-out off. 1500 becomes 1 s and 500000 us; when it runs out, so_recv fails
// with SOCK_ETIMEDOUT.
int32_t so_set_recv_timeout(sock_t s, uint32_t ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        store_errno(errno);
        return -1;
    }
    return 0;
}

int32_t so_bind(sock_t s, const net_addr& a) {
    socklen_t len = 0;
    sockaddr_storage sa = to_sockaddr(a, &len);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        store_errno(errno);
        return -1;
    }
    return 0;
}

int32_t so_listen_start(sock_t s, int32_t backlog) {
    if (::listen(s, backlog) != 0) {
        store_errno(errno);
        return -1;
    }
    return 0;
}

int32_t so_connect(sock_t s, const net_addr& a) {
    socklen_t len = 0;
    sockaddr_storage sa = to_sockaddr(a, &len);
    while (::connect(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        if (errno == EINTR)
            continue;
        store_errno(errno);
        return -1;
    }
    return 0;
}

sock_t so_accept(sock_t listener, net_addr* peer) {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    sock_t s = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (s < 0) {
        int err = errno;
        // The true errno is kept even where the code chosen below differs from sock_map_errno: a
        // listener that was shut down leaves EINVAL here beside SOCK_EINTR.
        t_last_errno = err;
        switch (err) {
        case EINTR:
        case EINVAL:  // the listener was shut down to wake us
            t_last_error = SOCK_EINTR;
            break;
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:  // lost before it was accepted: accept again
            t_last_error = SOCK_ECONNRESET;
            break;
        default:
            t_last_error = sock_map_errno(err);
        }
        return SOCK_NONE;
    }
    if (peer)
        net_addr_from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), peer);
    return s;
}

// Returns 0 when the peer has closed its side. With `peek` the bytes stay queued and the next
// receive gets them again.
int32_t so_recv(sock_t s, void* buf, int32_t len, bool peek) {
    ssize_t n = ::recv(s, buf, static_cast<size_t>(len), peek ? MSG_PEEK : 0);
    if (n < 0) {
        store_errno(errno);
        return -1;
    }
    return static_cast<int32_t>(n);
}

// Returns `len` once the kernel has taken every byte. On -1 a part may already be on its way, and
// the result does not tell how much.
int32_t so_send(sock_t s, const void* buf, int32_t len, uint32_t stall_ms) {
    const char* p = static_cast<const char*>(buf);
    int32_t left = len;
    uint64_t last_progress = stall_ms ? process_monotonic_ms() : 0;
    while (left > 0) {
        // Without MSG_NOSIGNAL a closed connection would raise SIGPIPE, which by default ends the
        // process.
        ssize_t n = ::send(s, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            // A send time-out ends a slice of the stall bound: the send goes
            // on while the peer took something within the bound.
            if ((err == EAGAIN || err == EWOULDBLOCK) && stall_ms) {
                // With a bound of 1000 and slices of 125, the send is retried until 1000 ms have
                // passed since the last accepted bytes; then it fails as ETIMEDOUT.
                if (process_monotonic_ms() - last_progress < stall_ms)
                    continue;
                err = ETIMEDOUT;
            }
            store_errno(err);
            return -1;
        }
        p += n;
        left -= static_cast<int32_t>(n);
        if (stall_ms)
            last_progress = process_monotonic_ms();
    }
    return len;
}

int32_t so_send_now(sock_t s, const so_piece* pieces, uint32_t count, bool more) {
    iovec iov[SO_SEND_PIECES_MAX];
    if (count > SO_SEND_PIECES_MAX)
        count = SO_SEND_PIECES_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(pieces[i].data);
        iov[i].iov_len = pieces[i].size;
    }
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
        ssize_t n = ::sendmsg(s, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n >= 0)
            return static_cast<int32_t>(n);
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        store_errno(err);
        return -1;
    }
}

void so_push(sock_t s) {
    // Linux sends the segments a socket holds back when TCP_NODELAY is set,
    // even when it was set already.
    set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

uint32_t so_unread(sock_t s) {
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<uint32_t>(n);
}

int32_t so_wait_writable(sock_t s) {
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the fd_set.
    if (s < 0 || s >= FD_SETSIZE)
        return -1;
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    int n = ::select(s + 1, nullptr, &wr, &ex, nullptr);
    if (n < 0)
        store_errno(errno);
    return n;
}

// Ends both directions but keeps the descriptor, so its number cannot be reused until so_close.
void so_shutdown_both(sock_t s) {
    if (s >= 0)
        ::shutdown(s, SHUT_RDWR);
}

void so_close(sock_t s) {
    if (s >= 0)
        ::close(s);
}
