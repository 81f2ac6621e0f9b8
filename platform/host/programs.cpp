/*
 * Emulates the board's shell programs inside the host process. sim_program takes an argv and picks
 * a handler from kPrograms by the basename of argv[0]. The handler appends to the caller's output
 * and error strings and returns an exit status. File programs map board paths to host paths under
 * the board root through host_of, which refuses paths that would leave it. Network tools keep
 * their settings as key/value pairs in ".board/net": net_state reads the whole file and set_net
 * rewrites it whole, so settings persist across calls and processes.
 */
#include "platform/host/sim_programs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/evp.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/board_root.h"
#include "platform/host/sim_internal.h"
#include "platform/sim.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Both strings belong to the caller and are only appended to, so several commands can accumulate
// output in one buffer.
struct Io {
  std::string* out;
  std::string* err;
};

// Options ("-p", "-rf") and operands of a command, in order.
struct Split {
  std::string flags;
  Args operands;
};

// argv[0] is skipped. Every argument longer than one character that starts with '-' adds its
// letters to flags, so "-rf" and "-r -f" both give "rf". A lone "-" stays an operand. Example:
// {"rm","-rf","/tmp/x"} gives flags "rf" and operands {"/tmp/x"}.
Split split(const Args& argv) {
  Split s;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].size() > 1 && argv[i][0] == '-') s.flags += argv[i].substr(1);
    else s.operands.push_back(argv[i]);
  }
  return s;
}

bool host_of(const std::string& board_path, std::string* host, Io io) {
  // On failure the message is already in err, so callers only need to set their status.
  if (sim_host_path(board_path, host)) return true;
  *io.err += board_path + ": outside the board\n";
  return false;
}

// Small "key value" store of the network tools: ".board/net".
std::map<std::string, std::string> net_state() {
  // The defaults are replaced key by key from the file, and a later duplicate key wins. Pairs are
  // split on whitespace, so a value cannot contain a space.
  std::map<std::string, std::string> state{{"wlan0.mode", "Managed"}, {"wlan0.channel", "1"},
                                           {"eth0.mac", "00:00:00:00:00:00"},
                                           {"wlan0.mac", "02:00:00:00:00:02"},
                                           {"eth0.inet", "192.0.2.10/24"}, {"wlan0.inet", "192.0.2.11/24"}};
  std::istringstream in(sim_read_file(sim_state_path("net")).value_or(""));
  std::string key, value;
  while (in >> key >> value) state[key] = value;
  return state;
}

void set_net(const std::string& key, const std::string& value) {
  // The merge with the defaults means the rewritten file holds every default key as well, in key
  // order.
  auto state = net_state();
  state[key] = value;
  std::string text;
  for (const auto& [k, v] : state) text += k + " " + v + "\n";
  sim_write_file(sim_state_path("net"), text);
}

int prog_echo(const Args& argv, Io io) {
  // Arguments are joined with single spaces. No option is recognised, so "-n" is printed as a
  // word.
  for (size_t i = 1; i < argv.size(); ++i) *io.out += (i > 1 ? " " : "") + argv[i];
  *io.out += "\n";
  return 0;
}

int prog_cat(const Args& argv, Io io) {
  int status = 0;
  for (const auto& file : split(argv).operands) {
    std::string host;
    // A path outside the board skips the read and gets the same "No such file" message as a
    // missing file. The directory check makes directories report that message too.
    auto text = host_of(file, &host, io) ? sim_read_file(host) : std::nullopt;
    if (text && !fs::is_directory(host)) *io.out += *text;
    else {
      *io.err += "cat: " + file + ": No such file or directory\n";
      status = 1;
    }
  }
  return status;
}

int prog_mkdir(const Args& argv, Io io) {
  Split s = split(argv);
  int status = 0;
  for (const auto& dir : s.operands) {
    std::string host;
    std::error_code ec;
    // With -p, create_directories returns false for a directory that already exists, so success is
    // judged by ec alone. Without -p, create_directory returning false for an existing directory
    // counts as a failure.
    bool ok = host_of(dir, &host, io) &&
              (s.flags.find('p') != std::string::npos ? (fs::create_directories(host, ec), !ec)
                                                      : fs::create_directory(host, ec));
    if (!ok) {
      *io.err += "mkdir: can't create directory '" + dir + "'\n";
      status = 1;
    }
  }
  return status;
}

int prog_rm(const Args& argv, Io io) {
  Split s = split(argv);
  bool recursive = s.flags.find_first_of("rR") != std::string::npos;
  bool force = s.flags.find('f') != std::string::npos;
  int status = 0;
  for (const auto& path : s.operands) {
    std::string host;
    if (!host_of(path, &host, io)) {
      status = 1;
      continue;
    }
    std::error_code ec;
    // symlink_status does not follow links. A dangling link therefore exists and is removed, and a
    // link to a directory is removed as a link without needing -r.
    auto st = fs::symlink_status(host, ec);
    if (!fs::exists(st)) {
      if (!force) *io.err += "rm: can't remove '" + path + "': No such file or directory\n";
      // -f hides the message and leaves the status as it was for missing operands.
      status = force ? status : 1;
    } else if (fs::is_directory(st) && !recursive) {
      *io.err += "rm: '" + path + "' is a directory\n";
      status = 1;
    } else {
      // remove_all removes a file or a whole tree; only an error sets status 1.
      fs::remove_all(host, ec);
      if (ec) status = 1;
    }
  }
  return status;
}

int prog_cp(const Args& argv, Io io) {
  Split s = split(argv);
  std::string src, dst;
  // Exactly two operands are required; a wrong count fails without a message of its own.
  if (s.operands.size() != 2 || !host_of(s.operands[0], &src, io) || !host_of(s.operands[1], &dst, io))
    return 1;
  // Copying into an existing directory targets the entry of the same name inside it.
  if (fs::is_directory(dst)) dst = (fs::path(dst) / fs::path(src).filename()).string();
  std::error_code ec;
  auto options = fs::copy_options::overwrite_existing;
  // -r, -R or -a adds recursion; existing targets are always overwritten.
  if (s.flags.find_first_of("rRa") != std::string::npos) options |= fs::copy_options::recursive;
  fs::copy(src, dst, options, ec);
  if (ec) *io.err += "cp: can't copy '" + s.operands[0] + "': " + ec.message() + "\n";
  return ec ? 1 : 0;
}

int prog_sync(const Args&, Io) {
  plat_sync();
  return 0;
}

int prog_sleep(const Args& argv, Io) {
  // Fractional seconds are accepted. atof returns 0 for non-numeric text, so such input returns at
  // once.
  if (argv.size() > 1) std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[1].c_str())));
  return 0;
}

int prog_true(const Args&, Io) { return 0; }

// Reads in 8 KiB blocks. The loop also feeds the final short block, where read fails but gcount
// still holds the bytes read. The digest becomes two lowercase hex digits per byte, 32 characters
// for MD5.
bool md5_of(const std::string& host, std::string* hex) {
  std::ifstream in(host, std::ios::binary);
  if (!in || fs::is_directory(host)) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf, size_t(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  hex->clear();
  char byte[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    *hex += byte;
  }
  return true;
}

int prog_md5sum(const Args& argv, Io io) {
  Split s = split(argv);
  std::string host, hex;
  // Without -c, each line is "hex  name" with two spaces, the same layout that -c parses back.
  if (s.flags.find('c') == std::string::npos) {
    int status = 0;
    for (const auto& file : s.operands) {
      if (host_of(file, &host, io) && md5_of(host, &hex)) *io.out += hex + "  " + file + "\n";
      else status = 1;
    }
    return status;
  }
  if (s.operands.size() != 1 || !host_of(s.operands[0], &host, io)) return 1;
  auto list = sim_read_file(host);
  if (!list) {
    *io.err += "md5sum: " + s.operands[0] + ": No such file or directory\n";
    return 1;
  }
  std::istringstream in(*list);
  std::string line;
  int failed = 0;
  while (std::getline(in, line)) {
    // A check line needs 32 hex digits, a space at index 32 and the name from index 34. Shorter or
    // malformed lines are skipped without counting as failures. Example: "<32 hex digits>  /tmp/a"
    // checks "/tmp/a".
    if (line.size() < 34 || line[32] != ' ') continue;
    std::string file = line.substr(34);
    std::string file_host;
    if (!host_of(file, &file_host, io) || !md5_of(file_host, &hex)) {
      *io.err += "md5sum: " + file + ": No such file or directory\n";
      *io.out += file + ": FAILED open or read\n";
      ++failed;
    } else if (hex != line.substr(0, 32)) {
      *io.out += file + ": FAILED\n";
      ++failed;
    } else {
      *io.out += file + ": OK\n";
    }
  }
  if (failed) *io.err += "md5sum: WARNING: " + std::to_string(failed) + " of the checksums did NOT match\n";
  return failed ? 1 : 0;
}

int prog_mkfs_vfat(const Args& argv, Io io) {
  Split s = split(argv);
  // Only the last operand names the device; any operands before it are ignored.
  if (s.operands.empty() || sim_card_format(s.operands.back()) != 0) {
    *io.err += "mkfs.vfat: can't open device\n";
    return 1;
  }
  return 0;
}

int prog_mount(const Args& argv, Io io) {
  std::string type = "auto";
  unsigned long flags = 0;
  Args operands;
  for (size_t i = 1; i < argv.size(); ++i) {
    // -t and -o consume the next argument, and a trailing -t or -o without a value becomes an
    // operand. Only "ro" alone or at the start of the -o text sets MS_RDONLY; other option text is
    // ignored.
    if ((argv[i] == "-t" || argv[i] == "-o") && i + 1 < argv.size()) {
      if (argv[i] == "-t") type = argv[i + 1];
      else if (argv[i + 1] == "ro" || argv[i + 1].starts_with("ro,")) flags |= MS_RDONLY;
      ++i;
    } else {
      operands.push_back(argv[i]);
    }
  }
  // With no operands it prints the board's /proc/mounts, as plain mount lists mounts.
  if (operands.empty()) {
    *io.out += sim_read_file(plat_path("/proc/mounts")).value_or("");
    return 0;
  }
  if (operands.size() != 2) return 1;
  if (plat_mount(operands[0].c_str(), operands[1].c_str(), type.c_str(), flags, nullptr) == 0) return 0;
  *io.err += "mount: mounting " + operands[0] + " on " + operands[1] + " failed: " + std::strerror(errno) + "\n";
  // plat_mount's errno supplies the message; a failed mount exits with 255.
  return 255;
}

int prog_umount(const Args& argv, Io io) {
  Split s = split(argv);
  if (s.operands.empty()) return 1;
  // Only the last operand is unmounted.
  if (plat_umount(s.operands.back().c_str()) == 0) return 0;
  *io.err += "umount: can't unmount " + s.operands.back() + ": " + std::strerror(errno) + "\n";
  return 1;
}

int prog_lsusb(const Args&, Io io) {
  // The adapter ID comes from the file that sim_set_usb_wifi_id writes, with a fixed default when
  // the file is missing.
  std::string id = sim_read_file(sim_state_path("usb_wifi")).value_or("0bda:f179");
  *io.out += "Bus 001 Device 001: ID 1d6b:0002\nBus 001 Device 002: ID " + id + "\n";
  return 0;
}

// "ADDR/PREFIX" of an interface (".board/net" key IF.inet, which a launcher sets to the
// address the interface has in the program's network namespace) as busybox prints it.
std::string inet_line(const std::string& inet) {
  in_addr addr{};
  const size_t slash = inet.find('/');
  const std::string bits = slash == std::string::npos ? "" : inet.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return "";
  const int prefix = std::atoi(bits.c_str());
  if (inet_pton(AF_INET, inet.substr(0, slash).c_str(), &addr) != 1 || prefix > 32) return "";
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  auto text = [](uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
  };
  return "          inet addr:" + text(ntohl(addr.s_addr)) + "  Bcast:" + text(ntohl(addr.s_addr) | ~mask) +
         "  Mask:" + text(mask) + "\n";
}

int prog_ifconfig(const Args& argv, Io io) {
  auto state = net_state();
  // operator[] on the local copy turns a missing key into an empty field instead of failing.
  auto block = [&](const std::string& ifname) {
    *io.out += ifname + "      Link encap:Ethernet  HWaddr " + state[ifname + ".mac"] + "  \n" +
               inet_line(state[ifname + ".inet"]) + "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n\n";
  };
  if (argv.size() == 1) {
    block("eth0");
    block("wlan0");
    return 0;
  }
  const std::string& ifname = argv[1];
  if (ifname != "eth0" && ifname != "wlan0") {
    *io.err += "ifconfig: " + ifname + ": error fetching interface information: Device not found\n";
    return 1;
  }
  // A name followed by more arguments prints nothing. Only "hw ether MAC" is stored; other
  // settings are accepted and ignored.
  if (argv.size() == 2) block(ifname);
  for (size_t i = 2; i + 2 < argv.size(); ++i)
    if (argv[i] == "hw" && argv[i + 1] == "ether") set_net(ifname + ".mac", argv[i + 2]);
  return 0;
}

// 2.4 GHz band: channel 14 is fixed at 2484 MHz, and channel 1 gives 2407 + 5 = 2412, printed by
// frequency as "2.412 GHz".
int wifi_mhz(int channel) { return channel == 14 ? 2484 : 2407 + 5 * channel; }

std::string frequency(const std::string& channel) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f GHz", wifi_mhz(std::atoi(channel.c_str())) / 1000.0);
  return text;
}

int prog_iwconfig(const Args& argv, Io io) {
  // The interface argument is not checked, and settings always go to the wlan0 keys. Any other
  // form with three or more arguments prints nothing and succeeds.
  if (argv.size() >= 4 && argv[2] == "mode") set_net("wlan0.mode", argv[3]);
  else if (argv.size() >= 4 && argv[2] == "channel") set_net("wlan0.channel", argv[3]);
  else if (argv.size() <= 2) {
    auto state = net_state();
    *io.out += "wlan0     IEEE 802.11bgn  ESSID:off/any  \n          Mode:" + state["wlan0.mode"] +
               "  Frequency:" + frequency(state["wlan0.channel"]) +
               "  Access Point: Not-Associated   \n          Link Quality=0/100  Signal level=0 dBm\n\n";
  }
  return 0;
}

int prog_iwlist(const Args& argv, Io io) {
  // Only a "channel" query reports state; every other request reports no scan results.
  if (argv.size() >= 3 && argv[2] == "channel") {
    std::string channel = net_state()["wlan0.channel"];
    *io.out += "wlan0     13 channels in total; available frequencies :\n          Current Frequency:" +
               frequency(channel) + " (Channel " + channel + ")\n\n";
  } else {
    *io.out += "wlan0     No scan results\n\n";
  }
  return 0;
}

int prog_wpa_cli(const Args& argv, Io io) {
  *io.out += argv.back() == "status" ? "wpa_state=SCANNING\n" : "OK\n";
  return 0;
}

// plat_reboot ends the process with _exit, so control never returns here.
int prog_reboot(const Args&, Io) { plat_reboot(); }

struct Program {
  const char* name;
  int (*run)(const Args& argv, Io io);
};

// Programs that would change the host (modules, daemons, process kills) only
// succeed here; the command log shows that they ran.
const Program kPrograms[] = {
    {"echo", prog_echo},         {"cat", prog_cat},           {"mkdir", prog_mkdir},
    {"rm", prog_rm},             {"cp", prog_cp},             {"sync", prog_sync},
    {"sleep", prog_sleep},       {"cd", prog_true},           {"md5sum", prog_md5sum},
    {"mkfs.vfat", prog_mkfs_vfat}, {"mount", prog_mount},     {"umount", prog_umount},
    {"lsusb", prog_lsusb},       {"ifconfig", prog_ifconfig}, {"iwconfig", prog_iwconfig},
    {"iwlist", prog_iwlist},     {"wpa_cli", prog_wpa_cli},   {"reboot", prog_reboot},
    {"insmod", prog_true},       {"rmmod", prog_true},        {"killall", prog_true},
    {"hostapd", prog_true},      {"udhcpc", prog_true},       {"udhcpd", prog_true},
    {"wpa_supplicant", prog_true}, {"flashcp", prog_true},
};

}  // namespace

int sim_program(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  // Matching uses the basename, so "/bin/echo" and "echo" both run prog_echo. argv must hold at
  // least one element.
  std::string name = fs::path(argv[0]).filename().string();
  for (const auto& p : kPrograms)
    if (name == p.name) return p.run(argv, Io{out, err});
  if (argv[0].starts_with("/customer/")) return 0;  // the board's own scripts and daemons
  *err += "sh: " + argv[0] + ": not found\n";
  // 127 is the shell's status for a command it cannot find.
  return 127;
}

void sim_set_usb_wifi_id(const char* vid_pid) {
  // The text is stored as given; prog_lsusb prints it back.
  sim_write_file(sim_state_path("usb_wifi"), vid_pid);
}

int sim_set_inet(const char* ifname, const char* addr_prefix) {
  const std::string name = ifname;
  // Only eth0 and wlan0 are accepted, and the address must pass inet_line before it is stored.
  // Failure returns -1 without setting errno.
  if ((name != "eth0" && name != "wlan0") || inet_line(addr_prefix).empty()) return -1;
  set_net(name + ".inet", addr_prefix);
  return 0;
}
