// IPv4 socket wrappers, errno translation and the host-name cache.
#include "zubo_adapter/uni_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zubo_adapter/uni_thread.h"

namespace {

struct ErrnoCode {
  int err;
  int code;
};

// unw_get_errno searches this front to back, and the first row whose errno matches gives the code.
constexpr ErrnoCode unw_errno_trans[] = {
    {EINTR, -2},         {EBADF, -3},         {EAGAIN, -4},        {EFAULT, -5},
    {EBUSY, -6},         {EINVAL, -7},        {ENFILE, -8},        {EMFILE, -9},
    {ENOSPC, -10},       {EPIPE, -11},        {EWOULDBLOCK, -12},  {ENOTSOCK, -13},
    {ENOPROTOOPT, -14},  {EADDRINUSE, -15},   {EADDRNOTAVAIL, -16}, {ENETDOWN, -17},
    {ENETUNREACH, -18},  {ENETRESET, -19},    {ECONNRESET, -20},   {ENOBUFS, -21},
    {EISCONN, -22},      {ENOTCONN, -23},     {ETIMEDOUT, -24},    {ECONNREFUSED, -25},
    {EHOSTDOWN, -26},    {EHOSTUNREACH, -27}, {ENOMEM, -28},       {EMSGSIZE, -29},
};

// Time limit used when a socket has no receive time-out (unw_recv_nd_size) or a connect is given
// no send time-out above 0.
constexpr int kDefaultDeadlineMs = 10000;
// Pause after each failed socket creation in unw_connect_to_domain.
constexpr uint32_t kSocketRetryMs = 1000;

// One cached lookup: a name of up to UNW_DNS_NAME_MAX characters plus its terminator, and the
// address in host order.
struct DnsEntry {
  char name[UNW_DNS_NAME_MAX + 1];  // empty = free
  uint32_t addr;
};

// The mutex stays null until unw_init_dns_cache, and while it is null lookups bypass the cache;
// the resolver is atomic so it can be registered while other threads resolve.
struct DnsCache {
  MutexHandle mutex = nullptr;
  DnsEntry entries[UNW_DNS_CACHE_SIZE] = {};
  std::atomic<UnwResolverFn> resolver{nullptr};
};

DnsCache g_dns;

sockaddr_in make_addr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

// Either output may be null and is then skipped.
void read_addr(const sockaddr_in& sa, uint32_t* addr, uint16_t* port) {
  if (addr != nullptr) *addr = ntohl(sa.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(sa.sin_port);
}

int set_int_opt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

// Socket codes meaning the call may succeed if tried again, not a failure.
bool try_again(int code) { return code == UNW_EINTR || code == UNW_EAGAIN || code == UNW_EWOULDBLOCK; }

// Milliseconds left until deadline on the monotonic clock, at least 0.
int remaining_ms(uint64_t deadline) {
  const uint64_t now = uni_system_get_ms();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Waits until fd is ready for events or the deadline passes: true when ready.
bool wait_ready(int fd, short events, uint64_t deadline) {
  for (;;) {
    // Each round polls with only the time still left, so a retry after EINTR never extends the
    // deadline; a time-out (rc 0) or any other poll error gives false.
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Returns 0 when no receive time-out is set or getsockopt fails; e.g. 2 s and 500000 us give 2500.
int receive_timeout_ms(int fd) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
  return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// Connects within ms; the socket's blocking mode is kept.
int connect_within(int fd, uint32_t addr, uint16_t port, int ms) {
  // The original flags are kept so the socket returns to its own mode after the non-blocking
  // connect.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = unw_connect(fd, addr, port);
  // A non-blocking connect normally reports EINPROGRESS; the socket becoming writable marks
  // completion and SO_ERROR tells whether it succeeded.
  if (rc != 0 && errno == EINPROGRESS) {
    const uint64_t deadline = uni_system_get_ms() + static_cast<uint64_t>(ms);
    // Stays ETIMEDOUT when the socket never became writable, so a time-out gives -1 with errno
    // ETIMEDOUT.
    int err = ETIMEDOUT;
    socklen_t len = sizeof(err);
    if (wait_ready(fd, POLLOUT, deadline)) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  // fcntl may overwrite errno, so the connect's errno is saved around the flag restore.
  const int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return rc;
}

// The OS resolver: the first IPv4 address of name, in host order.
int os_resolve(const char* name, uint32_t* addr) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  // The hints allow only IPv4 results, so ai_addr can be read as a sockaddr_in.
  const int rc = getaddrinfo(name, nullptr, &hints, &res);
  // Returns the getaddrinfo error, or EAI_NONAME when the call succeeded but gave no result.
  if (rc != 0 || res == nullptr) return rc != 0 ? rc : EAI_NONAME;
  *addr = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return 0;
}

// Index of the entry holding name, or -1; the cache mutex is held.
int find_entry_locked(const char* name) {
  for (int i = 0; i < UNW_DNS_CACHE_SIZE; ++i) {
    const DnsEntry& e = g_dns.entries[i];
    // Free entries (empty name) are skipped, and the match ignores case, so "Example.COM" finds
    // "example.com".
    if (e.name[0] != '\0' && strcasecmp(e.name, name) == 0) return i;
  }
  return -1;
}

}  // namespace

// Expands to a bare if-return; a descriptor of -1 gives -3001.
#define UNW_CHECK_FD(fd) \
  if ((fd) < 0) return (fd) + UNW_FD_ERR_BASE

int unw_get_errno() {
  const int err = errno;
  for (const ErrnoCode& row : unw_errno_trans) {
    if (row.err == err) return row.code;
  }
  // Values missing from the table land below it, e.g. errno 200 gives -300.
  return -(err + 100);
}

int unw_socket_create(int udp) {
  return udp != 0 ? socket(AF_INET, SOCK_DGRAM, 0) : socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

int unw_close(int fd) { return close(fd); }

int unw_shutdown(int fd, int how) { return shutdown(fd, how); }

int unw_connect(int fd, uint32_t addr, uint16_t port) {
  const sockaddr_in sa = make_addr(addr, port);
  return connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

int unw_connect_raw(int fd, const sockaddr* addr, socklen_t len) { return connect(fd, addr, len); }

int unw_bind(int fd, uint32_t addr, uint16_t port) {
  UNW_CHECK_FD(fd);
  const sockaddr_in sa = make_addr(addr, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

int unw_listen(int fd, int backlog) {
  UNW_CHECK_FD(fd);
  return listen(fd, backlog);
}

int unw_accept(int fd, uint32_t* addr, uint16_t* port) {
  UNW_CHECK_FD(fd);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  // accept fills sa with the peer address, which is written out only when a connection was
  // accepted.
  const int conn = accept(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (conn < 0) return -1;
  read_addr(sa, addr, port);
  return conn;
}

int unw_send(int fd, const void* data, int len) {
  UNW_CHECK_FD(fd);
  // A peer that has closed gives -1 with EPIPE instead of a SIGPIPE.
  return static_cast<int>(send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int unw_recv(int fd, void* buf, int size) {
  UNW_CHECK_FD(fd);
  return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), 0));
}

int unw_recv_nowait(int fd, void* buf, int size) {
  UNW_CHECK_FD(fd);
  return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT));
}

int unw_send_to(int fd, const void* data, int len, uint32_t addr, uint16_t port) {
  const sockaddr_in sa = make_addr(addr, port);
  return static_cast<int>(sendto(fd, data, static_cast<size_t>(len), 0,
                                 reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)));
}

int unw_recv_from(int fd, void* buf, int size, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  const int rc = static_cast<int>(
      recvfrom(fd, buf, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&sa), &len));
  // The sender's address is written out only when data arrived.
  if (rc > 0) read_addr(sa, addr, port);
  return rc;
}

int unw_recv_nd_size(int fd, void* buf, int buf_size, int n) {
  // A buffer smaller than n is refused before anything is read; an n of 0 or less then reads
  // nothing and returns 0.
  if (buf == nullptr || buf_size < n) return -1;
  if (n <= 0) return 0;
  const int timeout = receive_timeout_ms(fd);
  // The deadline is set once, so the time-out bounds the whole read, not each recv.
  const uint64_t deadline = uni_system_get_ms() + static_cast<uint64_t>(timeout > 0 ? timeout : kDefaultDeadlineMs);
  auto* bytes = static_cast<uint8_t*>(buf);
  int got = 0;
  while (got < n) {
    // MSG_DONTWAIT keeps recv from blocking in either socket mode, and poll does the waiting. E.g.
    // n 10: 4 bytes arrive, recv then reports EAGAIN, poll waits, the next recv gets 6, and 10 is
    // returned.
    const ssize_t rc = recv(fd, bytes + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
    if (rc > 0) {
      got += static_cast<int>(rc);
      continue;
    }
    // rc 0 means the peer closed before n bytes came; any error that cannot be retried also ends
    // in -2.
    if (rc == 0 || !try_again(unw_get_errno())) return -2;
    if (!wait_ready(fd, POLLIN, deadline)) return -2;
  }
  return n;
}

int unw_select(int count, fd_set* rd, fd_set* wr, fd_set* err, uint32_t ms) {
  // A count below 1 is offset like a bad descriptor, e.g. 0 gives -3000.
  if (count < 1) return count + UNW_FD_ERR_BASE;
  // Splits ms into seconds and microseconds, e.g. 1500 gives 1 s and 500000 us.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
  return select(count, rd, wr, err, ms == 0 ? nullptr : &tv);
}

int unw_set_block(int fd, int block) {
  UNW_CHECK_FD(fd);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  // Only block 1 clears O_NONBLOCK; any other value sets it.
  const int want = block == 1 ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return fcntl(fd, F_SETFL, want) == 0 ? 0 : -1;
}

int unw_is_nonblock_again(int fd) {
  if (fd < 0) return -1;
  // errno is read before fcntl can overwrite it and is restored afterwards, so the caller still
  // sees it.
  const int err = errno;
  const int flags = fcntl(fd, F_GETFL);
  errno = err;
  // 1 only for a non-blocking socket whose last error was EAGAIN; 0 otherwise, including when
  // fcntl fails.
  return flags >= 0 && (flags & O_NONBLOCK) != 0 && err == EAGAIN ? 1 : 0;
}

int unw_set_timeout(int fd, int ms, int send) {
  UNW_CHECK_FD(fd);
  // A nonzero send sets the send time-out and 0 sets the receive time-out; ms is split as in
  // unw_select.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, send != 0 ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

int unw_set_bufsize(int fd, int size, int send) {
  UNW_CHECK_FD(fd);
  return set_int_opt(fd, SOL_SOCKET, send != 0 ? SO_SNDBUF : SO_RCVBUF, size);
}

int unw_set_reuse(int fd) {
  UNW_CHECK_FD(fd);
  return set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

int unw_disable_nagle(int fd) {
  UNW_CHECK_FD(fd);
  return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

int unw_set_broadcast(int fd) {
  UNW_CHECK_FD(fd);
  return set_int_opt(fd, SOL_SOCKET, SO_BROADCAST, 1);
}

int unw_set_keepalive(int fd, int on, int idle, int interval, int count) {
  UNW_CHECK_FD(fd);
  // Every option is tried even after one fails, and any failure makes the result -1.
  int failed = set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, on);
  failed |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  failed |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
  failed |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
  return failed != 0 ? -1 : 0;
}

int unw_set_cloexec(int fd) {
  UNW_CHECK_FD(fd);
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 ? 0 : -1;
}

// Port 0 lets the kernel pick the port; null text gives UNW_FD_ERR_BASE and text that is not a
// dotted IPv4 address gives -1.
int unw_socket_bind(int fd, const char* addr_text) {
  if (addr_text == nullptr) return UNW_FD_ERR_BASE;
  in_addr a{};
  if (inet_pton(AF_INET, addr_text, &a) != 1) return -1;
  return unw_bind(fd, ntohl(a.s_addr), 0) == 0 ? 0 : -1;
}

uint32_t unw_str2addr(const char* text) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return UNW_INVALID_ADDR;
  return ntohl(a.s_addr);
}

// ---- Host-name cache ----

int unw_init_dns_cache() {
  // A second call fails and keeps the existing mutex.
  if (g_dns.mutex != nullptr) return -1;
  return CreateMutexAndInit(&g_dns.mutex);
}

void unw_register_gethostbyname(UnwResolverFn resolver) {
  printf("register extern gethostbyname\n");
  // From now on every lookup goes to this resolver; storing null brings back the built-in path.
  g_dns.resolver.store(resolver);
}

int unw_gethostbyname(const char* name, uint32_t* addr, void* extra) {
  const UnwResolverFn resolver = g_dns.resolver.load();
  // A registered resolver gets the call as it is, ahead of the null checks and the cache.
  if (resolver != nullptr) return resolver(name, addr, extra);
  if (name == nullptr || addr == nullptr) return UNW_DNS_FAILED;
  int err = 0;
  if (g_dns.mutex == nullptr) {
    err = os_resolve(name, addr);  // no cache started: every lookup asks the OS
  } else {
    // The lock is held across the OS lookup, so cached lookups from several threads run one at a
    // time.
    MutexGuard lock(g_dns.mutex);
    const int hit = find_entry_locked(name);
    if (hit >= 0) {
      *addr = g_dns.entries[hit].addr;
      return 0;
    }
    // On a miss the OS is asked, and the answer is stored only when it succeeded and a free entry
    // remains; a full cache stores nothing more until entries are cleared.
    err = os_resolve(name, addr);
    int slot = -1;  // the last free entry wins
    for (int i = 0; i < UNW_DNS_CACHE_SIZE; ++i) {
      if (g_dns.entries[i].name[0] == '\0') slot = i;
    }
    // A longer name could never match its cut form, so it is not stored.
    if (err == 0 && slot >= 0 && strlen(name) <= UNW_DNS_NAME_MAX) {
      DnsEntry& e = g_dns.entries[slot];
      snprintf(e.name, sizeof(e.name), "%s", name);
      e.addr = *addr;
      printf("store dns info to position %d for %s 0x%08x\n", slot, name, *addr);
    }
  }
  if (err == 0) return 0;
  printf("gethostbyname error %d\n", err);
  // After a failed lookup, res_init reloads the resolver settings so a later lookup can see any
  // change; the result is still UNW_DNS_FAILED.
  if (res_init() != 0) {
    printf("res init failed %d\n", errno);
  } else {
    printf("call zubo_hal_net_res_init\n");
  }
  return UNW_DNS_FAILED;
}

int unw_clear_dns_cache(const char* name) {
  // Fails when the cache was never started; returns 0 whether or not the name was cached.
  if (g_dns.mutex == nullptr || name == nullptr) return -1;
  MutexGuard lock(g_dns.mutex);
  const int i = find_entry_locked(name);
  if (i >= 0) {
    printf("clean dns info for %s\n", name);
    // Resetting the entry empties its name, which marks it free.
    g_dns.entries[i] = DnsEntry{};
  }
  return 0;
}

int unw_clear_all_dns_cache() {
  if (g_dns.mutex == nullptr) return -1;
  MutexGuard lock(g_dns.mutex);
  for (DnsEntry& e : g_dns.entries) e = DnsEntry{};
  return 0;
}

int unw_connect_to_domain(UnwConn* conn, const char* host, uint16_t port, int retries,
                          int send_timeout_ms) {
  if (conn == nullptr || host == nullptr) return -1;
  conn->sockfd = -1;
  // A dotted address is used as it is; only other text goes through the host-name lookup.
  uint32_t addr = unw_str2addr(host);
  if (addr == UNW_INVALID_ADDR && unw_gethostbyname(host, &addr, nullptr) != 0) {
    // Each failure path drops the host's cached address, so the next attempt resolves it afresh.
    unw_clear_dns_cache(host);
    printf("Socket creation for %s:%d failed\n", host, port);
    return -1;
  }
  // Makes up to retries + 1 creation attempts and sleeps 1 s after each failure.
  for (int attempt = 0; attempt <= retries; ++attempt) {
    conn->sockfd = unw_socket_create(0);
    if (conn->sockfd >= 0) break;
    uni_system_sleep(kSocketRetryMs);
  }
  if (conn->sockfd < 0) {
    puts("Unable to create socket");
    unw_clear_dns_cache(host);
    printf("Socket creation for %s:%d failed\n", host, port);
    return -1;
  }
  // The send time-out also bounds the connect below, with 10 s used when it is not above 0.
  unw_set_timeout(conn->sockfd, send_timeout_ms, 1);
  printf("Connecting .. %s:%d\n", host, port);
  const int ms = send_timeout_ms > 0 ? send_timeout_ms : kDefaultDeadlineMs;
  if (connect_within(conn->sockfd, addr, port, ms) != 0) {
    printf("tcp connect failed %s:%d errno=%d\n", host, port, errno);
    unw_close(conn->sockfd);
    // The socket is closed and cleared, so conn never keeps a descriptor that failed to connect.
    conn->sockfd = -1;
    unw_clear_dns_cache(host);
    return -1;
  }
  printf("Connected .. sockfd: %d\n", conn->sockfd);
  return 0;
}
