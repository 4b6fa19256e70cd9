/*
 * Exercises the importer on certificates generated for each test and on files in a temporary
 * directory. SelfSigned makes the DER, PEM wraps it as text, and Write stores either form under a
 * name that the expected error texts repeat. The tests compare certificate lists byte for byte and
 * in order, and they compare error texts in full or by their start, because users see those texts
 * unchanged.
 */
#include "gui/importer/importer.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/gotext.h"

namespace skiffgate::gui::importer {
namespace {

// A fresh self-signed CA certificate in DER; cn tells them apart.
std::vector<uint8_t> SelfSigned(const std::string& cn) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                               GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[] = {7};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Valid from an hour ago to an hour ahead, so the certificate is in force during the run
  // whatever the date.
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 3600);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  gnutls_x509_crt_set_key(crt, key);
  // 1 marks a CA; the negative path length means no limit on the chain below it.
  gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
  // Signing comes last because the signature covers the fields set above. Passing crt as its own
  // issuer makes it self-signed.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out;
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
  // The bytes are copied before gnutls_free, since GnuTLS allocated the buffer and the caller has
  // to release it.
  std::vector<uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der;
}

// Wraps bytes in a PEM block with lines of 64 characters: 40 bytes give 56 base64 characters on
// one line, 100 bytes give 136 on three. The bytes are not checked, so tests can also build blocks
// with junk or a misleading type.
std::string PEM(std::span<const uint8_t> der, const std::string& type = "CERTIFICATE") {
  std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

// Ends inside [Server] with a newline, so tests append CA and CAData lines to it directly.
const char kConf[] = "[Server]\nURL = https://vpn.example\nClient = alice\n";

class ImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/importer_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view data) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the data is on file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  std::string dir_;
  // gtest builds a new fixture for each test, so both keys and certificates are new each time and
  // expectations must refer to these members.
  const std::vector<uint8_t> a_ = SelfSigned("a");
  const std::vector<uint8_t> b_ = SelfSigned("b");
};

TEST_F(ImporterTest, ParseCertsFindsCertificateBlocksOrOneDER) {
  // The 40 bytes in the PRIVATE KEY block are no real key; the block must be skipped by its type,
  // without a look at its content.
  std::string mixed = "bundle made by hand\n" + PEM(std::vector<uint8_t>(40, 1), "PRIVATE KEY") + PEM(a_) +
                      "between\n" + PEM(b_);
  auto got = ParseCerts(mixed);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (Certs{a_, b_}));

  got = ParseCerts(std::span<const uint8_t>(a_));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, Certs{a_});

  // One corrupt certificate block spoils the file, good blocks or not: DER that is not a
  // certificate, and a body that is not base64.
  for (const std::string& bad :
       {PEM(a_) + PEM(std::vector<uint8_t>(64, 0x30)),
        PEM(a_) + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"}) {
    EXPECT_FALSE(ParseCerts(bad).ok()) << bad;
  }
  // The last input is a good certificate under the wrong type, which must not count as one.
  for (const std::string& none : {std::string(), std::string("just text\n"), PEM(a_, "PRIVATE KEY")}) {
    auto r = ParseCerts(none);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "no certificates");
  }
}

TEST_F(ImporterTest, ReadCAFile) {
  auto pem = ReadCAFile(Write("ca.pem", PEM(a_) + PEM(b_)));
  ASSERT_TRUE(pem.ok()) << pem.error().text();
  EXPECT_EQ(*pem, (Certs{a_, b_}));
  auto der = ReadCAFile(Write("ca.der", std::string(a_.begin(), a_.end())));
  ASSERT_TRUE(der.ok()) << der.error().text();
  EXPECT_EQ(*der, Certs{a_});

  struct Case {
    const char* title;
    std::string path;
    std::string error;
  };
  // One byte over the limit: the block plus 1048577 minus its size in newlines. It starts with a
  // good certificate, so size alone can be the reason for refusing it.
  std::string big = Write("big.pem", PEM(a_) + std::string(kMaxCAFile + 1 - PEM(a_).size(), '\n'));
  const Case cases[] = {
      {"empty file", Write("empty.pem", ""), "CA " + dir_ + "/empty.pem: no certificates"},
      {"text file", Write("notes.txt", "hello\n"), "CA " + dir_ + "/notes.txt: no certificates"},
      {"directory", dir_, "CA " + dir_ + ": not a certificate file"},
      {"1048577 bytes", big, "CA " + big + ": not a certificate file"},
      {"missing", dir_ + "/nope.pem", "stat " + dir_ + "/nope.pem: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadCAFile(c.path);
    ASSERT_FALSE(r.ok()) << c.title;
    EXPECT_EQ(r.error().text(), c.error) << c.title;
  }
  // Exactly the limit is still read.
  std::string atLimit = PEM(a_) + std::string(kMaxCAFile - PEM(a_).size(), '\n');
  EXPECT_TRUE(ReadCAFile(Write("limit.pem", atLimit)).ok());
}

TEST_F(ImporterTest, FileInlinesCAFiles) {
  Write("ca.pem", PEM(b_));
  std::string abs = Write("abs.der", std::string(a_.begin(), a_.end()));
  // The relative entry is found beside the configuration file.
  std::string path = Write("home.conf", std::string(kConf) + "CAData = " + base::Base64Encode(a_) +
                                            "\nCA = ca.pem\nCA = " + abs + "\n");
  auto c = File(path);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Name, "home");
  EXPECT_TRUE(c->CAFiles.empty());
  // The CAData entry comes first, then ca.pem, then abs.der; the repeated certificate is kept.
  EXPECT_EQ(c->CAData, (Certs{a_, b_, a_}));

  std::string missing = Write("gone.conf", std::string(kConf) + "CA = " + dir_ + "/missing.pem\n");
  auto r = File(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            missing + ": stat " + dir_ + "/missing.pem: no such file or directory");

  // A load error comes back as it is.
  std::string bad = Write("bad.conf", "[Server]\nMTU = 5\n");
  r = File(bad);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the wording after the path is left open.
  EXPECT_EQ(r.error().text().rfind(bad + ":", 0), 0u) << r.error().text();

  // Inline leaves the record alone when a file fails.
  conf::Config cfg;
  cfg.CAData = {b_};
  // The first file is readable and the second is not, so appending before all files were read
  // would show up as a changed record.
  cfg.CAFiles = {dir_ + "/ca.pem", dir_ + "/missing.pem"};
  conf::Config before = cfg;
  EXPECT_FALSE(Inline(cfg).ok());
  EXPECT_EQ(cfg, before);
}

TEST_F(ImporterTest, Check) {
  struct Case {
    const char* title;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", kConf, ""},
      {"bad MTU on line 5", "[Interface]\n\n#\n\nMTU = 5\n" + std::string(kConf), "line 5: "},
      {"empty text", "", "[Server] URL is required"},
      {"CA file, even an existing one", std::string(kConf) + "CA = /etc/hostname\n",
       "CA files cannot be used here; add the certificate instead (CAData)"},
  };
  for (const Case& c : cases) {
    auto r = Check(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.title << ": " << r.error().text();
      if (r.ok()) {
        EXPECT_EQ(r->Name, "") << c.title;
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.title;
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.title << ": " << r.error().text();
  }
}

TEST_F(ImporterTest, AddCA) {
  // Client stands before URL here and after it in the result, which shows the canonical order. The
  // new certificate lands behind the existing one, not at the end of the text.
  std::string text = "[Server]\nClient = alice\nURL = https://vpn.example\nCAData = " +
                     base::Base64Encode(a_) + "\nAllowedRoutes = 10.0.0.0/8\n";
  auto got = AddCA(text, {b_});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "[Server]\nURL = https://vpn.example\nClient = alice\nCAData = " +
                      base::Base64Encode(a_) + "\nCAData = " + base::Base64Encode(b_) +
                      "\nAllowedRoutes = 10.0.0.0/8\n");
  auto bad = AddCA(std::string(kConf) + "CA = /x.pem\n", {b_});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "CA files cannot be used here; add the certificate instead (CAData)");
}

}  // namespace
}  // namespace skiffgate::gui::importer
