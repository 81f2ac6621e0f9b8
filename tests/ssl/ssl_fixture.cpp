/*
 * Sets up the SSL layer's tests. It makes a test PKI by running the openssl tool and shares it
 * across processes through a directory per day in the build tree. It starts peer programs whose
 * standard input is a pipe and whose output goes to a log, and it drives the layer's client over
 * real loopback sockets. It also provides in-memory byte and datagram transports and timers, so
 * the layer can run with no network. DtlsPair joins a client and a server of the layer through two
 * queues, steps them in rounds, and expires their timers only when both are stuck.
 */
#include "tests/ssl/ssl_fixture.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ssltest {

// Creates a unique directory under TMPDIR, or under /tmp when TMPDIR is unset.
TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/zubo-ssl-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer that ends in a
  // NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // When mkdtemp fails, path_ stays empty and the destructor deletes nothing.
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  // The path is wrapped in single quotes, so a temporary path that contains spaces still reaches
  // rm as one argument.
  if (!path_.empty()) run_command("rm -rf '" + path_ + "'");
}

bool run_command(const std::string &command) {
  // Output is discarded. The result is false when the shell could not run (-1), when the command
  // was killed by a signal, or when it exited with a nonzero status.
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Collects everything the command writes to standard output until EOF. The exit status is ignored,
// and a popen failure gives an empty string.
std::string command_output(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

namespace {

// True only when the stream is still good after writing, so a file that could not be opened also
// gives false.
bool write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// A CA key and self-signed certificate.
bool make_ca(const TempDir &dir, const std::string &name) {
  // Writes the key to name.key, then a self-signed name.crt valid for three days. The && skips the
  // certificate when key generation fails.
  return run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir.file(name + ".key")) &&
         run_command("openssl req -x509 -new -key " + dir.file(name + ".key") + " -subj '/CN=" + name +
                     " Test CA' -days 3 -addext basicConstraints=critical,CA:TRUE"
                     " -addext keyUsage=critical,keyCertSign,cRLSign -out " +
                     dir.file(name + ".crt"));
}

// Lines in openssl extfile format. The subjectAltName of localhost matches the default hostname in
// ClientOptions.
const char kServerExtensions[] =
    "subjectAltName=DNS:localhost\n"
    "keyUsage=critical,digitalSignature,keyEncipherment,keyAgreement\n"
    "extendedKeyUsage=serverAuth\n";
const char kClientExtensions[] =
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=clientAuth\n";
const char kRsaKey[] = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
const char kEcKey[] = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";

// A "localhost" certificate with the given extensions, signed by the named CA;
// valid for three days from now, or (expired) for one day in 2020, which only
// `openssl ca` can set.
bool make_cert(const TempDir &dir, const std::string &ca, const std::string &name, const std::string &keygen,
               const char *extensions, bool expired = false) {
  std::string ext = dir.file(name + ".ext");
  std::string csr = dir.file(name + ".csr");
  std::string crt = dir.file(name + ".crt");
  // The default signer. -CAcreateserial creates the CA's serial file on first use, so later
  // certificates from the same CA reuse it.
  std::string sign = "openssl x509 -req -in " + csr + " -CA " + dir.file(ca + ".crt") + " -CAkey " +
                     dir.file(ca + ".key") + " -CAcreateserial -days 3 -extfile " + ext + " -out " + crt;
  // openssl ca needs its own small setup: an empty index database, a serial file starting at 01,
  // and a policy that only requires a commonName.
  if (expired) {
    std::string config = dir.file(name + ".cnf");
    if (!write_text(dir.file(name + ".index"), "") ||
        !write_text(config, "[ca]\ndefault_ca = signer\n[signer]\ndatabase = " + dir.file(name + ".index") +
                                "\nnew_certs_dir = " + dir.path() + "\nserial = " + dir.file(name + ".serial") +
                                "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                "[any]\ncommonName = supplied\n") ||
        !write_text(dir.file(name + ".serial"), "01\n"))
      return false;
    // The fixed start and end dates make a certificate that expired long ago.
    sign = "openssl ca -batch -notext -config " + config + " -cert " + dir.file(ca + ".crt") + " -keyfile " +
           dir.file(ca + ".key") + " -startdate 20200101000000Z -enddate 20200102000000Z -extfile " + ext +
           " -in " + csr + " -out " + crt;
  }
  // The extension file is written first because the signing command reads it. Key, CSR and
  // signature follow in order, and the first failure stops the chain.
  return write_text(ext, extensions) &&
         run_command("openssl genpkey " + keygen + " -out " + dir.file(name + ".key")) &&
         run_command("openssl req -new -key " + dir.file(name + ".key") + " -subj /CN=localhost -out " + csr) &&
         run_command(sign);
}

// Uses the steady clock, so wall-clock changes do not disturb the elapsed times DelayTimer
// computes; only differences of these values are used.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Binds to port 0 on loopback so the kernel picks a free port, reads it back, and closes the
// socket so a server can bind it. Returns 0 when bind or getsockname fails.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

int net_send(void *ctx, const unsigned char *buf, size_t len) {
  // ctx points to the socket descriptor. MSG_NOSIGNAL makes a write to a closed peer return an
  // error instead of raising SIGPIPE. Every error is reported to the layer as -1.
  ssize_t n = ::send(*static_cast<int *>(ctx), buf, len, MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int net_recv(void *ctx, unsigned char *buf, size_t len) {
  ssize_t n = ::recv(*static_cast<int *>(ctx), buf, len, 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

// A timeout of 0 means wait without limit, which poll expresses as -1.
int net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms) {
  pollfd pfd{*static_cast<int *>(ctx), POLLIN, 0};
  int ready = poll(&pfd, 1, timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms));
  // Returning the layer's timeout code lets a DTLS handshake treat silence as a reason to
  // retransmit.
  if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
  if (ready < 0) return -1;
  return net_recv(ctx, buf, len);
}

namespace {

// Each CA is made before the certificates it signs. The expired certificate comes last, and
// shared_pki_dir takes the presence of expired.crt to mean the whole set exists.
bool generate_pki(const TempDir &dir) {
  return make_ca(dir, "ca") && make_ca(dir, "other_ca") && make_cert(dir, "ca", "rsa", kRsaKey, kServerExtensions) &&
         make_cert(dir, "ca", "ec", kEcKey, kServerExtensions) &&
         make_cert(dir, "other_ca", "other", kEcKey, kServerExtensions) &&
         make_cert(dir, "ca", "client_rsa", kRsaKey, kClientExtensions) &&
         make_cert(dir, "ca", "client_ec", kEcKey, kClientExtensions) &&
         make_cert(dir, "ca", "expired", kEcKey, kServerExtensions, true);
}

// Bumped whenever the set of generated files changes, so that a directory of
// an older set is not taken for complete.
const char kPkiGeneration[] = "2-";

// The shared PKI directory of today, generated by whichever process comes first.
std::string shared_pki_dir(const TempDir &scratch) {
  // The directory name combines the generation prefix with today's UTC day (YYYYMMDD), so a new
  // set is made each day and certificates valid for three days are never near their end.
  char day[16];
  time_t now = time(nullptr);
  strftime(day, sizeof(day), "%Y%m%d", gmtime(&now));
  std::string final_dir = std::string(ZUBO_BINARY_DIR) + "/ssl-test-pki-" + kPkiGeneration + day;
  // A readable expired.crt means another process has already finished the full set.
  if (access((final_dir + "/expired.crt").c_str(), R_OK) == 0) return final_dir;
  // An empty result makes TestPki report ok as false.
  if (!generate_pki(scratch)) return "";
  // The process id keeps concurrent processes from staging into the same directory.
  std::string staged = final_dir + ".tmp" + std::to_string(getpid());
  run_command("cp -r '" + scratch.path() + "' '" + staged + "'");
  // rename fails when another process has already put a non-empty directory in place; this copy is
  // then removed and the winner's set is used.
  if (rename(staged.c_str(), final_dir.c_str()) != 0) run_command("rm -rf '" + staged + "'");
  // When the shared directory is still incomplete, falls back to the scratch copy, which is
  // deleted with that TempDir, so the TempDir must outlive the TestPki.
  return access((final_dir + "/expired.crt").c_str(), R_OK) == 0 ? final_dir : scratch.path();
}

}  // namespace

TestPki::TestPki(const TempDir &scratch) {
  std::string dir = shared_pki_dir(scratch);
  // The paths below are built even when generation failed; they are meaningful only when ok is
  // true.
  ok = !dir.empty();
  ca_crt = dir + "/ca.crt";
  rsa_crt = dir + "/rsa.crt";
  rsa_key = dir + "/rsa.key";
  ec_crt = dir + "/ec.crt";
  ec_key = dir + "/ec.key";
  other_crt = dir + "/other.crt";
  other_key = dir + "/other.key";
  client_rsa_crt = dir + "/client_rsa.crt";
  client_rsa_key = dir + "/client_rsa.key";
  client_ec_crt = dir + "/client_ec.crt";
  client_ec_key = dir + "/client_ec.key";
  expired_crt = dir + "/expired.crt";
  expired_key = dir + "/expired.key";
}

PeerProcess::PeerProcess(const TempDir &dir, const std::vector<std::string> &argv_text, const std::string &ready_text,
                         const std::string &input) {
  // Numbers every peer started in this process, so each one gets its own log, e.g. openssl-0.log,
  // then openssl-1.log.
  static std::atomic<int> started{0};
  // Takes the basename of argv[0]. Without a slash, rfind returns npos, npos + 1 wraps to 0, and
  // the whole name is kept.
  std::string program = argv_text.front().substr(argv_text.front().rfind('/') + 1);
  log_ = dir.file(program + "-" + std::to_string(started++) + ".log");
  int input_pipe[2];
  // On pipe failure pid_ stays -1 and ready_ stays false.
  if (pipe(input_pipe) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The log is created or truncated with owner-only permissions; the child's standard output and
    // standard error both go to it.
    int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(input_pipe[0], 0);
    // The child closes its copy of the write end, so the peer sees EOF on standard input once the
    // parent closes its end.
    close(input_pipe[1]);
    dup2(out, 1);
    dup2(out, 2);
    // 126 and 127 follow the shell's exit codes for "could not run" and "not found", and wait_exit
    // reports them like any other exit.
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    std::vector<std::string> copy = argv_text;
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(input_pipe[0]);
  input_fd_ = input_pipe[1];
  signal(SIGPIPE, SIG_IGN);  // a peer that exited makes the next input fail, not the test
  // The initial input is written before readiness is awaited; the pipe buffer holds it if the peer
  // is not reading yet.
  this->input(input);
  // Polls up to 500 times at 10 ms, about five seconds in all. If the time runs out, ready_ stays
  // false but the process keeps running until the destructor kills it.
  for (int i = 0; i < 500; ++i) {
    if (zubo_test::file_text(log_).find(ready_text) != std::string::npos) {
      ready_ = true;
      return;
    }
    // A peer that exited before becoming ready is reaped here; pid_ becomes -1 so the destructor
    // does not signal a stale pid.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    // SIGTERM is followed by a blocking waitpid, so the child is reaped and no zombie is left.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  close_input();
}

std::string PeerProcess::output() const { return zubo_test::file_text(log_); }

void PeerProcess::input(const std::string &text) {
  // SIGPIPE is ignored, so writing to a peer that has exited fails instead of killing the test.
  // The pipe is then closed and later input does nothing.
  if (input_fd_ >= 0 && write(input_fd_, text.data(), text.size()) < 0) close_input();
}

void PeerProcess::close_input() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

// Checks every 10 ms. A peer already reaped, by the constructor or by an earlier call, gives -1
// right away.
int PeerProcess::wait_exit(int timeout_ms) {
  for (int waited = 0; pid_ > 0; waited += 10) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A signal death is reported as 128 plus the signal number; for example, SIGTERM (15) gives
      // 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (waited >= timeout_ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool PeerProcess::wait_output(const std::string &text, int timeout_ms) {
  // Rereads the whole log each round. A timeout of 0 still checks once before giving up.
  for (int waited = 0; output().find(text) == std::string::npos; waited += 10) {
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Picks the port before delegating, so the same value goes to the command and to port_.
ServerProcess::ServerProcess(const TempDir &dir, const std::function<std::vector<std::string>(int port)> &command,
                             const std::string &input)
    : ServerProcess(dir, free_port(), command, input) {}

ServerProcess::ServerProcess(const TempDir &dir, int port,
                             const std::function<std::vector<std::string>(int port)> &command, const std::string &input)
    : PeerProcess(dir, command(port), "ACCEPT", input) {
  // port_ stays 0 unless the ACCEPT text appeared, so ready() also reports whether the server
  // started.
  if (running()) port_ = port;
}

OpenSslServer::OpenSslServer(const TempDir &dir, const std::vector<std::string> &args, const std::string &input)
    : ServerProcess(
          dir,
          [&args](int port) {
            std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          },
          input) {}

Rng::Rng() {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  static const unsigned char kPersonal[] = "zubo ssl test";
  // sizeof includes the string's trailing NUL, which becomes part of the personalization bytes.
  mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, kPersonal, sizeof(kPersonal));
}

Rng::~Rng() {
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

// ctx is the DRBG pointer handed out by context().
int Rng::callback(void *ctx, unsigned char *out, size_t len) {
  return mbedtls_ctr_drbg_random(ctx, out, len);
}

TlsClient::TlsClient(const ClientOptions &options) : options_(options) {
  mbedtls_x509_crt_init(&ca_);
  mbedtls_x509_crt_init(&own_cert_);
  mbedtls_pk_init(&own_key_);
  mbedtls_ssl_config_init(&conf_);
  mbedtls_ssl_init(&ssl_);
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT,
                              options_.datagram ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM,
                              MBEDTLS_SSL_PRESET_DEFAULT);
  // rng_ is declared before conf_, so it is constructed and seeded before this body runs.
  mbedtls_ssl_conf_rng(&conf_, Rng::callback, rng_.context());
  // The CA chain is set only when the file parses fully; otherwise the client has no trusted CA.
  if (!options_.ca_file.empty() && mbedtls_x509_crt_parse_file(&ca_, options_.ca_file.c_str()) == 0)
    mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
  if (!options_.suites.empty()) {
    // The layer keeps the pointer to this list, so a member copy is used, ending in the 0 the
    // layer expects; it lives as long as conf_.
    suites_ = options_.suites;
    suites_.push_back(0);
    mbedtls_ssl_conf_ciphersuites(&conf_, suites_.data());
  }
  if (!options_.curves.empty()) {
    // Copied for the same reason, with MBEDTLS_ECP_DP_NONE ending the list.
    curves_ = options_.curves;
    curves_.push_back(MBEDTLS_ECP_DP_NONE);
    mbedtls_ssl_conf_curves(&conf_, curves_.data());
  }
  // Both limits use major version 3, so the defaults allow minor versions 1 to 3.
  mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, options_.min_minor);
  mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, options_.max_minor);
  mbedtls_ssl_conf_encrypt_then_mac(&conf_, options_.encrypt_then_mac ? 1 : 0);
  // The client certificate is used only when the certificate and its key both parse.
  if (!options_.own_cert.empty() && mbedtls_x509_crt_parse_file(&own_cert_, options_.own_cert.c_str()) == 0 &&
      mbedtls_pk_parse_keyfile(&own_key_, options_.own_key.c_str(), nullptr) == 0)
    mbedtls_ssl_conf_own_cert(&conf_, &own_cert_, &own_key_);
}

TlsClient::~TlsClient() {
  // The SSL context is freed before the configuration it refers to.
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_x509_crt_free(&ca_);
  mbedtls_x509_crt_free(&own_cert_);
  mbedtls_pk_free(&own_key_);
  if (fd_ >= 0) close(fd_);
}

int TlsClient::connect(int port, const mbedtls_ssl_session *resume) {
  // For UDP, the connect below fixes the peer address, so plain send and recv work on the socket.
  fd_ = socket(AF_INET, options_.datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns -1 rather than one of the layer's codes.
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return -1;
  int ret = mbedtls_ssl_setup(&ssl_, &conf_);
  // The hostname is used for SNI and for checking the server certificate; an empty hostname skips
  // this.
  if (ret == 0 && !options_.hostname.empty()) ret = mbedtls_ssl_set_hostname(&ssl_, options_.hostname.c_str());
  if (ret == 0 && resume != nullptr) ret = mbedtls_ssl_set_session(&ssl_, resume);
  if (ret != 0) return ret;
  // DTLS needs the receive-with-timeout callback and a timer to drive retransmission; TLS uses
  // blocking reads only.
  if (options_.datagram) {
    mbedtls_ssl_set_bio(&ssl_, &fd_, net_send, net_recv, net_recv_timeout);
    mbedtls_ssl_set_timer_cb(&ssl_, &timer_, DelayTimer::set, DelayTimer::get);
  } else {
    mbedtls_ssl_set_bio(&ssl_, &fd_, net_send, net_recv, nullptr);
  }
  // A DTLS retransmission asks to be called again.
  do {
    ret = mbedtls_ssl_handshake(&ssl_);
  } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
  return ret;
}

// mbedtls_ssl_write can accept fewer bytes than offered, so it is called again from the new offset
// until everything is written. Empty data returns 0 at once.
int TlsClient::write_all(const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char *>(data.data()) + off, data.size() - off);
    if (n < 0) return n;
    off += static_cast<size_t>(n);
  }
  return 0;
}

std::string TlsClient::read_exactly(size_t len) {
  std::string out;
  unsigned char buf[4096];
  while (out.size() < len) {
    // Asks for no more than is still missing, so bytes past len are left to later reads.
    int n = mbedtls_ssl_read(&ssl_, buf, std::min(sizeof(buf), len - out.size()));
    // Stops on the first error or on 0, so the result is shorter than len when the peer closed or
    // failed.
    if (n <= 0) break;
    out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string TlsClient::read_until_close() {
  std::string out;
  unsigned char buf[16384];
  for (;;) {
    // Stops on any non-positive return, including a close notification or an error, and returns
    // everything read before it.
    int n = mbedtls_ssl_read(&ssl_, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }
  return out;
}

// ctx is a DelayTimer. A final delay of 0 cancels the timer.
void DelayTimer::set(void *ctx, uint32_t int_ms, uint32_t fin_ms) {
  auto *timer = static_cast<DelayTimer *>(ctx);
  timer->start_ms = now_ms();
  timer->intermediate_ms = int_ms;
  timer->final_ms = fin_ms;
}

// Returns -1 when cancelled, 2 after the final delay, 1 after the intermediate one, and 0 before
// either. With delays of 100 and 400, the result is 0 at 50 ms, 1 at 150 ms and 2 at 400 ms.
int DelayTimer::get(void *ctx) {
  auto *timer = static_cast<DelayTimer *>(ctx);
  if (timer->final_ms == 0) return -1;
  long long elapsed = now_ms() - timer->start_ms;
  if (elapsed >= timer->final_ms) return 2;
  return elapsed >= timer->intermediate_ms ? 1 : 0;
}

// Takes every byte at once and appends it to from_layer.
int MemoryPipe::send(void *ctx, const unsigned char *buf, size_t len) {
  static_cast<MemoryPipe *>(ctx)->from_layer.append(reinterpret_cast<const char *>(buf), len);
  return static_cast<int>(len);
}

int MemoryPipe::recv(void *ctx, unsigned char *buf, size_t len) {
  auto *pipe = static_cast<MemoryPipe *>(ctx);
  size_t left = pipe->to_layer.size() - pipe->read_pos;
  // Returning 0 once all queued bytes are consumed tells the layer the stream has ended. Appending
  // to to_layer first lets reading continue, because read_pos indexes into it.
  if (left == 0) return 0;
  size_t n = std::min(len, left);
  std::memcpy(buf, pipe->to_layer.data() + pipe->read_pos, n);
  pipe->read_pos += n;
  return static_cast<int>(n);
}

namespace {

// Hands one datagram to the layer, cut to the room it gave.
int deliver_datagram(const std::string &d, unsigned char *buf, size_t len) {
  // Extra bytes are lost, as in a UDP read into a small buffer. A 100-byte datagram read into 60
  // bytes returns 60 and drops the other 40.
  size_t n = std::min(len, d.size());
  std::memcpy(buf, d.data(), n);
  return static_cast<int>(n);
}

}  // namespace

int DatagramPipe::send(void *ctx, const unsigned char *buf, size_t len) {
  // Each send call becomes exactly one datagram.
  static_cast<DatagramPipe *>(ctx)->from_layer.emplace_back(reinterpret_cast<const char *>(buf), len);
  return static_cast<int>(len);
}

int DatagramPipe::recv(void *ctx, unsigned char *buf, size_t len) {
  auto *pipe = static_cast<DatagramPipe *>(ctx);
  // Delivered datagrams stay in to_layer; only next moves forward.
  if (pipe->next == pipe->to_layer.size()) return MBEDTLS_ERR_SSL_WANT_READ;
  return deliver_datagram(pipe->to_layer[pipe->next++], buf, len);
}

// Ignores the intermediate delay. A final delay of 0 stops the timer and is not recorded.
void ExpiringTimer::set(void *ctx, uint32_t, uint32_t fin_ms) {
  auto *t = static_cast<ExpiringTimer *>(ctx);
  t->current = fin_ms;
  if (fin_ms != 0) t->finals.push_back(fin_ms);
}

// Reports the final delay as passed (2) whenever a nonzero timer is set, so every wait retransmits
// at once.
int ExpiringTimer::get(void *ctx) { return static_cast<ExpiringTimer *>(ctx)->current == 0 ? -1 : 2; }

DtlsPair::DtlsPair(const TestPki &pki, const std::vector<int> &srtp_profiles) {
  mbedtls_x509_crt_init(&ca_);
  mbedtls_x509_crt_init(&server_crt_);
  mbedtls_x509_crt_init(&client_crt_);
  mbedtls_pk_init(&server_key_);
  mbedtls_pk_init(&client_key_);
  // The first failing parse makes ok_ false. The remaining setup calls still run, but each &&
  // skips the status checks after it.
  ok_ = pki.ok && mbedtls_x509_crt_parse_file(&ca_, pki.ca_crt.c_str()) == 0 &&
        mbedtls_x509_crt_parse_file(&server_crt_, pki.ec_crt.c_str()) == 0 &&
        mbedtls_x509_crt_parse_file(&client_crt_, pki.client_ec_crt.c_str()) == 0 &&
        mbedtls_pk_parse_keyfile(&server_key_, pki.ec_key.c_str(), nullptr) == 0 &&
        mbedtls_pk_parse_keyfile(&client_key_, pki.client_ec_key.c_str(), nullptr) == 0;
  for (Side *side : {&client_, &server_}) {
    side->pair = this;
    // Set before the callbacks run, so send knows which inbox to fill.
    side->is_client = side == &client_;
    mbedtls_ssl_config_init(&side->conf);
    mbedtls_ssl_init(&side->ssl);
    ok_ = ok_ && mbedtls_ssl_config_defaults(&side->conf, side->is_client ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                             MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    // Both sides draw from the one DRBG.
    mbedtls_ssl_conf_rng(&side->conf, Rng::callback, rng_.context());
    mbedtls_ssl_conf_ca_chain(&side->conf, &ca_, nullptr);
    // Each side presents its own certificate: the client EC certificate or the server EC
    // certificate.
    ok_ = ok_ && mbedtls_ssl_conf_own_cert(&side->conf, side->is_client ? &client_crt_ : &server_crt_,
                                           side->is_client ? &client_key_ : &server_key_) == 0;
    if (!srtp_profiles.empty())
      ok_ = ok_ && mbedtls_ssl_conf_dtls_srtp_protection_profiles(&side->conf, srtp_profiles.data(),
                                                                   srtp_profiles.size()) == 0;
  }
  // Null cookie callbacks turn cookies off, so the server answers the first ClientHello with no
  // HelloVerifyRequest round.
  mbedtls_ssl_conf_dtls_cookies(&server_.conf, nullptr, nullptr, nullptr);
  // The server requires a client certificate; that is why the client is certified too.
  mbedtls_ssl_conf_authmode(&server_.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  // Setup comes after all configuration. Each callback gets its Side as context, and no
  // receive-with-timeout callback is set, so recv returns WANT_READ when the inbox is empty.
  for (Side *side : {&client_, &server_}) {
    ok_ = ok_ && mbedtls_ssl_setup(&side->ssl, &side->conf) == 0;
    mbedtls_ssl_set_bio(&side->ssl, side, send, recv, nullptr);
    mbedtls_ssl_set_timer_cb(&side->ssl, side, timer_set, timer_get);
  }
  // Matches the localhost subjectAltName of the server certificate.
  ok_ = ok_ && mbedtls_ssl_set_hostname(&client_.ssl, "localhost") == 0;
}

DtlsPair::~DtlsPair() {
  for (Side *side : {&client_, &server_}) {
    // Each SSL context is freed before its configuration; certificates and keys go last, after
    // nothing refers to them.
    mbedtls_ssl_free(&side->ssl);
    mbedtls_ssl_config_free(&side->conf);
  }
  mbedtls_x509_crt_free(&ca_);
  mbedtls_x509_crt_free(&server_crt_);
  mbedtls_x509_crt_free(&client_crt_);
  mbedtls_pk_free(&server_key_);
  mbedtls_pk_free(&client_key_);
}

int DtlsPair::send(void *ctx, const unsigned char *buf, size_t len) {
  auto *side = static_cast<Side *>(ctx);
  DtlsPair *pair = side->pair;
  std::string bytes(reinterpret_cast<const char *>(buf), len);
  // The datagram is recorded in sent before keep decides, so dropped datagrams are listed as well.
  pair->sent.push_back({side->is_client, bytes});
  // sent_count advances only while keep is set, because the || skips the increment when keep is
  // empty.
  if (!pair->keep || pair->keep(side->sent_count++, side->is_client, bytes))
    (side->is_client ? pair->server_ : pair->client_).inbox.push_back(bytes);
  return static_cast<int>(len);
}

int DtlsPair::recv(void *ctx, unsigned char *buf, size_t len) {
  auto *side = static_cast<Side *>(ctx);
  if (side->inbox.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
  // Inboxes are first in, first out, with one datagram per call.
  std::string d = std::move(side->inbox.front());
  side->inbox.pop_front();
  return deliver_datagram(d, buf, len);
}

void DtlsPair::timer_set(void *ctx, uint32_t, uint32_t fin_ms) {
  auto *side = static_cast<Side *>(ctx);
  // Any set, including a cancel, clears the expired flag, so a rearmed timer waits for handshake()
  // to expire it again.
  side->timer_final = fin_ms;
  side->timer_expired = false;
}

int DtlsPair::timer_get(void *ctx) {
  auto *side = static_cast<Side *>(ctx);
  // Returns only -1, 0 or 2; the intermediate state is never reported.
  if (side->timer_final == 0) return -1;
  return side->timer_expired ? 2 : 0;
}

void DtlsPair::inject(bool to_server, const std::string &bytes) { (to_server ? server_ : client_).inbox.push_back(bytes); }

// One handshake call of a side still handshaking; true when it made progress.
// A side done with its handshake still reads, so that it answers a peer
// resending its last flight.
bool DtlsPair::step(Side *side) {
  // Sending grows sent and reading shrinks the inbox, so any change in this sum means the call did
  // something.
  size_t before = sent.size() + side->inbox.size();
  // A finished side with pending input reads one byte, which processes a resent flight from the
  // peer. Application data or any error counts as a failure, and WANT_READ leaves the result at 0.
  if (side->result == 0 && !side->inbox.empty()) {
    unsigned char byte;
    int ret = mbedtls_ssl_read(&side->ssl, &byte, 1);
    if (ret != MBEDTLS_ERR_SSL_WANT_READ) side->result = ret < 0 ? ret : MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
  } else if (side->result == MBEDTLS_ERR_SSL_WANT_READ) {
    // A side that already failed is not called again; its result is kept for handshake() to
    // return.
    side->result = mbedtls_ssl_handshake(&side->ssl);
  }
  return sent.size() + side->inbox.size() != before;
}

int DtlsPair::handshake() {
  for (int round = 0; round < 500; ++round) {
    bool progress = step(&client_);
    // The server is stepped before the ||, so it is never skipped when the client made progress.
    progress = step(&server_) || progress;
    for (Side *side : {&client_, &server_})
      if (side->result != 0 && side->result != MBEDTLS_ERR_SSL_WANT_READ) return side->result;
    // Done only when both sides have finished and no datagram is left undelivered, so a resent
    // flight is answered first.
    if (client_.result == 0 && server_.result == 0 && client_.inbox.empty() && server_.inbox.empty()) return 0;
    // Timers expire only when the round changed nothing and both inboxes are empty.
    if (progress || !client_.inbox.empty() || !server_.inbox.empty()) continue;
    // Both wait with nothing to read: their retransmission timers run out.
    for (Side *side : {&client_, &server_}) {
      if (side->timer_final != 0 && !side->timer_expired) {
        side->timer_expired = true;
        ++timer_expiries;
      }
    }
  }
  // Returned when 500 rounds pass without both sides finishing.
  return MBEDTLS_ERR_SSL_TIMEOUT;
}

std::string client_hello_record(const ClientHelloFields &fields) {
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  auto u24 = [](size_t v) {
    return std::string{static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // DTLS uses fixed version bytes; TLS uses major 3 with the given minor.
  std::string body = fields.datagram ? std::string("\xFE\xFD", 2) : std::string{'\x03', static_cast<char>(fields.minor)};
  body += std::string(32, 'r');
  body += '\0';  // session id
  if (fields.datagram) body += '\0';  // cookie
  // The length in bytes, two per suite; for example, 3 suites give 6.
  body += u16(2 * fields.suites.size());
  for (int suite : fields.suites) body += u16(static_cast<size_t>(suite));
  body += std::string("\x01\x00", 2);  // null compression
  // The extensions string holds the already encoded entries, preceded by their total length.
  body += u16(fields.extensions.size()) + fields.extensions;
  // The handshake type byte followed by the 24-bit body length.
  std::string message = "\x01" + u24(body.size());
  // DTLS adds message sequence 0, fragment offset 0 and a fragment length. With a 100-byte body
  // and fragment_short_by 10, the fragment length says 90 while all 100 bytes follow.
  if (fields.datagram) message += u16(0) + u24(0) + u24(body.size() - fields.fragment_short_by);
  message += body;
  // The TLS header is 3 bytes and the DTLS header 11; each is followed by the 16-bit length of the
  // record.
  std::string header = fields.datagram ? std::string("\x16\xFE\xFD\x00\x00\x00\x00\x00\x00\x00\x00", 11)
                                     : std::string{'\x16', '\x03', '\x01'};
  return header + u16(message.size()) + message;
}

}  // namespace ssltest
