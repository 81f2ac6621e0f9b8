#include "p2p/src/zubo_misc_cert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "p2p/src/zubo_log.h"
#include "tests/support/tree_paths.h"

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string lower_no_colons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A fresh identity with its certificate written to a file for the outside tools.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zubo_p2p_misc_gen_dtls_identity(&id_), 0);
    path_ = testing::TempDir() + "p2p_cert_" + std::to_string(getpid()) + ".pem";
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(id_.cert, f);
    fclose(f);
  }
  void TearDown() override { remove(path_.c_str()); }

  std::string openssl(const std::string& args) { return run("openssl x509 -in " + path_ + " -noout " + args); }

  rtc_dtls_identity_t id_{};
  std::string path_;
};

TEST_F(Identity, RecordHoldsPemTextsWithTheirLengths) {
  EXPECT_EQ(id_.key_len, static_cast<int>(strlen(id_.key)) + 1);
  EXPECT_EQ(id_.cert_len, static_cast<int>(strlen(id_.cert)) + 1);
  EXPECT_EQ(std::string(id_.key).rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(std::string(id_.cert).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_TRUE(std::regex_match(id_.fingerprint, std::regex("^sha-256 [0-9a-f]{2}(:[0-9a-f]{2}){31}$")))
      << id_.fingerprint;
}

TEST_F(Identity, OpensslReadsTheCertificate) {
  const std::string text = openssl("-text");
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  const auto facts = key_values(openssl("-subject -issuer -enddate -startdate -serial -nameopt compat"));
  EXPECT_EQ(facts.at("subject"), "/CN=Cert/O=WebRTC/C=US");
  EXPECT_EQ(facts.at("issuer"), "/CN=Cert/O=WebRTC/C=US");
  EXPECT_EQ(facts.at("notAfter"), "Dec 31 23:59:59 2035 GMT");
  EXPECT_EQ(facts.at("notBefore"), "Jan  1 00:00:00 2018 GMT");
  // The serial, printed in hex, is a 19-digit decimal number.
  const unsigned long long serial = std::stoull(facts.at("serial"), nullptr, 16);
  EXPECT_GE(serial, 1000000000000000000ull);
  EXPECT_LE(serial, 9999999999999999999ull);
}

TEST_F(Identity, PythonCryptographyAgrees) {
  const auto facts = key_values(run(std::string("/usr/bin/python3 ") + ZUBO_SOURCE_DIR + "/tests/p2p_identity/cert_facts.py " + path_));
  ASSERT_EQ(facts.count("self_signed"), 1u) << "the signature did not verify with the certificate's key";
  EXPECT_EQ(facts.at("subject"), "C=US,O=WebRTC,CN=Cert");
  EXPECT_EQ(facts.at("issuer"), facts.at("subject"));
  EXPECT_EQ(facts.at("version"), "v3");
  EXPECT_EQ(facts.at("not_before"), "2018-01-01 00:00:00");
  EXPECT_EQ(facts.at("not_after"), "2035-12-31 23:59:59");
  EXPECT_EQ(facts.at("curve"), "secp256r1");
  EXPECT_EQ(facts.at("signature"), "ecdsa-with-SHA256");
  EXPECT_TRUE(std::regex_match(facts.at("serial"), std::regex("^[1-9][0-9]{18}$"))) << facts.at("serial");
  EXPECT_EQ(lower_no_colons(std::string(id_.fingerprint).substr(8)), facts.at("sha256"));
}

TEST_F(Identity, FingerprintsEqualOpensslLowerCased) {
  for (const char* name : {"sha-256", "sha-1", "sha-224"}) {
    char fp[1024];
    ASSERT_EQ(zubo_p2p_misc_cert_fingerprint(name, id_.cert, id_.cert_len, fp, sizeof(fp)), 0) << name;
    std::string flag = std::string("-") + name;
    flag.erase(flag.find('-', 1), 1);  // "-sha256"
    std::string line = openssl("-fingerprint " + flag);
    line = line.substr(line.find('=') + 1);
    line.erase(line.find_last_not_of("\r\n") + 1);
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(std::string(fp), std::string(name) + " " + line);
  }
}

TEST_F(Identity, FingerprintOfDerEqualsThatOfPem) {
  const std::string der = run("openssl x509 -in " + path_ + " -outform DER");
  char a[1024], b[1024];
  ASSERT_EQ(zubo_p2p_misc_cert_fingerprint("sha-256", der.data(), static_cast<int>(der.size()), a, sizeof(a)), 0);
  ASSERT_EQ(zubo_p2p_misc_cert_fingerprint("sha-256", id_.cert, id_.cert_len, b, sizeof(b)), 0);
  EXPECT_STREQ(a, b);
}

TEST_F(Identity, FingerprintRefusals) {
  FILE* f = tmpfile();
  zubo_p2p_log_set_quiet(1);
  zubo_p2p_log_set_file(f);
  struct Case {
    const char* name;
    const char* cert;
    int cert_len;
    int out_size;
    const char* message;
  };
  const Case cases[] = {
      {"sha-512", id_.cert, id_.cert_len, 1024, "calculate cert fingerprint: invalid md type\n"},
      {"sha-384", id_.cert, id_.cert_len, 1024, "calculate cert fingerprint: invalid md type\n"},
      {"md5", id_.cert, id_.cert_len, 1024, "calculate cert fingerprint: invalid md type\n"},
      {"SHA-256", id_.cert, id_.cert_len, 1024, "calculate cert fingerprint: invalid md type\n"},
      {"sha-256", "not a certificate", 18, 1024, "calculate cert fingerprint: parse crt\n"},
      {"sha-256", id_.cert, id_.cert_len, 1, "calculate cert fingerprint: hex to string\n"},
      {"sha-256", id_.cert, id_.cert_len, 8 + 95, "calculate cert fingerprint: hex to string\n"},
  };
  for (const Case& c : cases) {
    char out[1025];
    memset(out, '#', sizeof(out));
    const long before = ftell(f);
    EXPECT_EQ(zubo_p2p_misc_cert_fingerprint(c.name, c.cert, c.cert_len, out, c.out_size), -1) << c.name;
    EXPECT_EQ(out[c.out_size], '#');
    fflush(f);
    fseek(f, before, SEEK_SET);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    EXPECT_NE(strstr(line, c.message), nullptr) << line;
    fseek(f, 0, SEEK_END);
  }
  // The exact size works: "sha-256 " + 95 characters + the zero.
  char out[8 + 96];
  EXPECT_EQ(zubo_p2p_misc_cert_fingerprint("sha-256", id_.cert, id_.cert_len, out, sizeof(out)), 0);
  zubo_p2p_log_set_file(nullptr);
  fclose(f);
}

TEST(IdentityPair, TwoIdentitiesDiffer) {
  rtc_dtls_identity_t a{}, b{};
  ASSERT_EQ(zubo_p2p_misc_gen_dtls_identity(&a), 0);
  ASSERT_EQ(zubo_p2p_misc_gen_dtls_identity(&b), 0);
  EXPECT_STRNE(a.key, b.key);
  EXPECT_STRNE(a.cert, b.cert);
  EXPECT_STRNE(a.fingerprint, b.fingerprint);
}

TEST(IdentityPair, SmallBuffersAndMissingArgumentsFail) {
  char key[8192];
  int len = 100;  // too small for the PEM
  EXPECT_EQ(zubo_p2p_misc_gen_key(key, &len), -1);
  EXPECT_EQ(zubo_p2p_misc_gen_key(nullptr, &len), -1);
  EXPECT_EQ(zubo_p2p_misc_gen_key(key, nullptr), -1);
  len = sizeof(key);
  ASSERT_EQ(zubo_p2p_misc_gen_key(key, &len), 0);
  char cert[8192];
  int cert_len = 200;
  EXPECT_EQ(zubo_p2p_misc_gen_cert(key, len, cert, &cert_len), -1);
  cert_len = sizeof(cert);
  EXPECT_EQ(zubo_p2p_misc_gen_cert("garbage", 8, cert, &cert_len), -1);
}

TEST(IdentityPair, NoLineAtTraceHoldsThePrivateKey) {
  FILE* f = tmpfile();
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_TRACE);
  zubo_p2p_log_set_quiet(1);
  zubo_p2p_log_set_file(f);
  rtc_dtls_identity_t id{};
  ASSERT_EQ(zubo_p2p_misc_gen_dtls_identity(&id), 0);
  zubo_p2p_log_set_file(nullptr);
  rewind(f);
  std::string all;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) all.append(buf, n);
  fclose(f);
  EXPECT_NE(all.find("BEGIN CERTIFICATE"), std::string::npos);  // the trace did run
  EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos);
  // No line of the key's body either.
  std::istringstream key(id.key);
  for (std::string line; std::getline(key, line);) {
    if (line.size() > 20 && line.find("-----") == std::string::npos) {
      EXPECT_EQ(all.find(line), std::string::npos);
    }
  }
}

}  // namespace
