#pragma once
// Peers of the MQTT session tests: a mosquitto broker with a password file, the
// scripted broker, the mosquitto command-line clients, and a session recorder.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zubo_middleware/mqtt/mqtt_client.h"

namespace mqtt_test {

// A child process, killed and reaped on destruction.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // its standard output when captured
  Child() = default;
  Child(const std::vector<std::string>& argv, bool capture);
  ~Child();
  void stop();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

// Runs a program to its end; its exit status.
int run(const std::vector<std::string>& argv);
std::string temp_dir();
uint16_t free_port();
bool port_open(uint16_t port);

// Runs a program to its end with its standard output captured: its exit status.
int run_captured(const std::vector<std::string>& argv, std::string* out);

// Certificate files of a TLS listener.
struct TlsListenerFiles {
  std::string ca, cert, key;
};

// mosquitto on 127.0.0.1 with a password file: user "dev", password "Secret-1";
// a plain listener (also on also_on, an address of the namespace, when given) and
// one TLS listener for each set of files given.
struct Mosquitto {
  std::string dir;
  uint16_t port = 0;
  std::vector<uint16_t> tls_ports;
  std::unique_ptr<Child> proc;
  explicit Mosquitto(const std::vector<TlsListenerFiles>& tls = {}, const std::string& also_on = "");
  void start();
  void stop() { proc.reset(); }
  // mosquitto_pub as an MQTT 3.1 client.
  int pub(const std::string& topic, const std::string& message, bool retain = false);
};

// The scripted broker of tools/mqtt_broker playing one scenario.
struct ScriptBroker {
  std::string log_path;
  uint16_t port = 0;
  Child proc;
  explicit ScriptBroker(const std::string& scenario);
  std::string log() const;
  bool logged(const std::string& line, int ms = 5000) const;
  // Log lines equal to line.
  size_t count(const std::string& line) const;
};

// What the session's callbacks saw (process-wide: the callbacks carry no context).
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
  std::vector<int> denied;
  std::vector<int> acks;
  void (*on_message)(const std::string&) = nullptr;
  std::vector<std::string> snapshot();
  size_t ack_count(int result);
};
extern Recorder g_rec;

// Waits for n refused CONNACKs; true when they were counted 1, 2 ... n.
bool refusals_counted_to(size_t n);

void on_data(uint8_t* data, uint32_t len);
void on_connected();
void on_disconnected();
void on_denied(uint8_t times);
void on_ack(int result, void* arg);

// Starts the runtime services the session uses and shortens its durations.
void start_services();

// A started session to host:port subscribing "dev/in".
MqttClient* start_session(uint16_t port, const char* password, uint16_t keepalive = 0,
                          int tls = 0, const char* host = "127.0.0.1");

// Stops and restarts the broker under an online session: the loss is reported
// once, and the session comes back online and receives again.
void restart_and_reconnect(Mosquitto& broker, MqttClient* cli);

}  // namespace mqtt_test
