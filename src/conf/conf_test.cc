/*
 * Feeds configuration texts and hand-built records to the parser, validator, writer, file loader
 * and trust builder, and compares the results and error texts with the expected ones. Most
 * messages are matched in full, so rewording one in the implementation breaks a test here; where
 * the tail comes from another library or the system, the prefix alone is matched. Certificates are
 * generated at run time and reach the code either as raw DER in a record or wrapped as PEM in a
 * file. The file tests share a fixture that gives each test its own temporary directory, while the
 * other tests work in memory.
 */
#include "conf/conf.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "base/gotext.h"

namespace skiffgate::conf {
namespace {

// Exactly three lines and the two required keys, so tests can append lines or prepend an
// [Interface] section and still have a text that parses.
const char kMinimal[] = "[Server]\nURL = https://h\nClient = c\n";

// A fresh self-signed certificate in DER, for CAData and CA file cases.
std::vector<uint8_t> SelfSignedDER() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  // A new key on every call makes two calls return two different certificates.
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Valid from an hour before now to an hour after, so the certificate is current whenever the
  // test runs.
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 3600);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "test", 4);
  gnutls_x509_crt_set_key(crt, key);
  // Marks the certificate as a CA; -1 leaves the path length unlimited.
  gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
  // The signature covers the fields set above, so signing comes last. Passing crt as its own
  // issuer makes it self-signed.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out;
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
  // GnuTLS allocated the exported buffer; the bytes are copied out before it is freed.
  std::vector<uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der;
}

// The headers go in verbatim after the BEGIN line, so a caller passing some must end them with a
// blank line. The type changes only the labels, never the encoded bytes.
std::string PEM(const std::vector<uint8_t>& der, const std::string& type = "CERTIFICATE",
                const std::string& headers = "") {
  std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + type + "-----\n" + headers;
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

// An empty error means that the text must fail but its message is not compared in the table loop.
struct ErrorCase {
  const char* title;
  std::string text;
  std::string error;  // the whole error text
};

TEST(Parse, Errors) {
  const std::string s = "[Server]\nURL = https://h\nClient = c\n";
  const ErrorCase cases[] = {
      {"empty text checks the URL first", "", " [Server] URL is required"},
      {"too large", std::string(65537, '#'), " larger than 65536 bytes"},
      {"1001st line, even empty", s + std::string(997, '\n') + "\n", "1001: more than 1000 lines"},
      {"bad header", "[Server\n", "1: bad section header \"[Server\""},
      {"bad header after comment", "[Server # x]\n", "1: bad section header \"[Server\""},
      {"unknown section", "[Peer]\n", "1: unknown section [Peer]"},
      {"section twice", s + "[ server ]\n", "4: section [ server ] appears twice"},
      {"no equals", "[Server]\nURL https://h\n", "2: want Key = Value, got \"URL https://h\""},
      {"outside a section", "MTU = 1400\n", "1: MTU outside a section"},
      {"no value", "[Server]\nClient = # me\n", "2: Client has no value"},
      {"key twice", "[Server]\nUrl = x\nURL = y\n", "3: URL appears twice"},
      {"unknown key", "[Interface]\nURL = https://h\n", "2: unknown key URL in [Interface]"},
      {"unknown key server", "[Server]\nMTU = 1400\n", "2: unknown key MTU in [Server]"},
      {"mtu low", "[Interface]\nMTU = 1279\n", "2: MTU: \"1279\": want 1280 to 65535"},
      {"mtu text", "[Interface]\nMTU = big\n", "2: MTU: \"big\": want 1280 to 65535"},
      {"queues", "[Interface]\nQueues = 0\n", "2: Queues: \"0\": want 1 to 256"},
      {"mark too big", "[Interface]\nMark = 4294967296\n",
       "2: Mark: \"4294967296\": want a number, as 0x1c0"},
      {"dns trailing comma", "[Interface]\nDNS = 192.0.2.1,\n",
       "2: DNS: \"192.0.2.1,\": want auto, off, or addresses"},
      {"dns zone", "[Interface]\nDNS = fe80::1%en0\n", "2: DNS: \"fe80::1%en0\": want auto, off, or addresses"},
      {"transport case", "[Server]\nTransport = H3\n",
       "2: Transport: unknown transport \"H3\": use auto, h3, h2 or h1"},
      {"host bits", "[Server]\nAllowedRoutes = 10.0.0.1/8\n",
       "2: AllowedRoutes: 10.0.0.1/8 has host bits set; did you mean 10.0.0.0/8?"},
      {"routes empty", "[Server]\nAllowedRoutes = , ,\n", "2: AllowedRoutes: empty"},
      {"server routes", "[Server]\nServerRoutes = maybe\n", "2: ServerRoutes: on or off"},
      {"cadata not base64", "[Server]\nCAData = !!!\n",
       "2: CAData: not base64: illegal base64 data at input byte 0"},
      {"bad url", "[Server]\nURL = http://h\nClient = c\n",
       " [Server] URL: server URL \"http://h\": want https://host[:port] or https://host[:port]/<network>"},
      {"client missing", "[Server]\nURL = https://h\n", " [Server] Client is required"},
      {"client colon", "[Server]\nURL = https://h\nClient = a:b\n", " [Server] Client must not contain ':'"},
      {"cadata not a certificate", s + "CAData = AAAA\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto r = Parse(c.text);
    ASSERT_FALSE(r.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // AAAA is valid base64 for three zero bytes, so decoding succeeds and the certificate check is
  // what fails. The 1 in the message is the position among the CAData entries, not a line, hence
  // line number 0 below.
  auto r = Parse(s + "CAData = AAAA\n");
  EXPECT_EQ(r.error().text().rfind(" [Server] CAData 1: ", 0), 0u) << r.error().text();
  EXPECT_EQ(ErrorLine(r.error()), 0);
  EXPECT_EQ(ErrorLine(Parse("[Peer]\n").error()), 1);
}

TEST(Parse, Limits) {
  std::string s = kMinimal;
  // The filler is one long comment that brings the text to exactly 65536 bytes, the largest size
  // accepted.
  std::string exact = s + std::string(65536 - s.size(), '#');
  EXPECT_TRUE(Parse(exact).ok());
  // A byte-order mark counts toward the size but is skipped.
  EXPECT_TRUE(Parse("\xEF\xBB\xBF" + s).ok());
  // 3 + 997 newlines end exactly 1000 lines; the empty rest after the last newline does not count
  // as another.
  std::string lines = s + std::string(1000 - 3, '\n');
  EXPECT_TRUE(Parse(lines).ok());
}

TEST(Parse, Values) {
  // Mixes CRLF and LF endings, odd letter case in keys and sections, a signed number and trailing
  // comments, all of which must parse.
  auto c = Parse(
      "# comment\r\n"
      "[ interface ]  # the device\r\n"
      "mtu = +1400\r\n"
      "Queues = 4\n"
      "BindInterface = eth0\n"
      "Mark = 0o700\n"
      "DNS = 192.0.2.53 , ::ffff:192.0.2.1,2001:db8::53\n"
      "[SERVER]\n"
      "URL = https://vpn.example/corp\n"
      "Client = bob # me\n"
      "password = a#b # c\n"
      "Transport = auto\n"
      "CA = /etc/a.pem\n"
      "CA = /etc/b.pem\n"
      "AllowedRoutes = 10.0.0.0/8, , 2001:db8::/32\n"
      "ServerRoutes = OFF\n");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->MTU, 1400);
  EXPECT_EQ(c->Queues, 4);
  EXPECT_EQ(c->BindInterface, "eth0");
  EXPECT_EQ(c->Mark, 0700u);
  ASSERT_EQ(c->DNS.size(), 3u);
  // An IPv4-mapped IPv6 address is stored as plain IPv4.
  EXPECT_EQ(c->DNS[1].String(), "192.0.2.1");
  EXPECT_EQ(c->Client, "bob");
  // The password keeps everything after the equals sign, '#' included, whereas the same kind of
  // tail was cut from Client as a comment.
  EXPECT_EQ(c->Password, "a#b # c");
  EXPECT_EQ(c->Transport, client::Transport::kAuto);
  EXPECT_EQ(c->CAFiles, (std::vector<std::string>{"/etc/a.pem", "/etc/b.pem"}));
  // The empty item between two commas is dropped from a route list; a DNS list with a trailing
  // comma is an error instead.
  ASSERT_EQ(c->AllowedRoutes.size(), 2u);
  EXPECT_TRUE(c->NoServerRoutes);
  EXPECT_TRUE(c->Name.empty());

  // Five spellings of 448 (256 + 128 + 64): hex, decimal, two octal forms and binary with digit
  // separators. A bare leading zero means octal, so 0700 is not seven hundred.
  for (const char* mark : {"0x1c0", "448", "0o700", "0b1_1100_0000", "0700"}) {
    auto m = Parse(std::string("[Interface]\nMark = ") + mark + "\n" + kMinimal);
    ASSERT_TRUE(m.ok()) << mark << ": " << m.error().text();
    EXPECT_EQ(m->Mark, 0x1c0u) << mark;
  }
  // DNS may appear once, with its addresses separated by commas, unlike CA, which may be repeated.
  auto dns = Parse(std::string("[Interface]\nDNS = 192.0.2.1\nDNS = AUTO\n") + kMinimal);
  EXPECT_EQ(dns.error().text(), "3: DNS appears twice");
  auto off = Parse(std::string("[Interface]\nDNS = Off\n") + kMinimal);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->NoDNS);
  // Writing auto gives the same record as leaving DNS out.
  auto autoDNS = Parse(std::string("[Interface]\nDNS = AUTO\n") + kMinimal);
  ASSERT_TRUE(autoDNS.ok());
  EXPECT_FALSE(autoDNS->NoDNS);
  EXPECT_TRUE(autoDNS->DNS.empty());
}

TEST(Text, CanonicalAndRoundTrip) {
  Config c;
  c.MTU = 1400;
  c.DNS = {base::MustParseAddr("192.0.2.53"), base::MustParseAddr("2001:db8::53")};
  c.URL = "https://192.0.2.1/corp";
  c.Client = "alice";
  c.Transport = client::Transport::kH3;
  EXPECT_EQ(c.Text(),
            "[Interface]\nMTU = 1400\nDNS = 192.0.2.53, 2001:db8::53\n\n"
            "[Server]\nURL = https://192.0.2.1/corp\nClient = alice\nTransport = h3\n");

  // With every [Interface] field at its default, the section header is left out too.
  Config server;
  server.URL = "https://h";
  server.Client = "c";
  EXPECT_EQ(server.Text(), "[Server]\nURL = https://h\nClient = c\n");

  // Sets every field except Name, which Text does not write, and NoDNS, which cannot be combined
  // with addresses and is tested separately below.
  Config full = c;
  full.Queues = 2;
  full.BindInterface = "eth0";
  full.Mark = 0x1c0;
  full.Password = "p#ss word";
  full.CAFiles = {"/etc/ca.pem"};
  full.CAData = {SelfSignedDER()};
  full.AllowedRoutes = {base::MustParsePrefix("10.0.0.0/8"), base::MustParsePrefix("::/0")};
  full.NoServerRoutes = true;
  std::string text = full.Text();
  EXPECT_NE(text.find("Mark = 0x1c0\n"), std::string::npos);
  auto back = Parse(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The comparison covers all fields, so a new field that Text or Parse forgets shows up here once
  // it is set above.
  EXPECT_EQ(*back, full);

  Config nodns = server;
  nodns.NoDNS = true;
  EXPECT_EQ(nodns.Text(), "[Interface]\nDNS = off\n\n[Server]\nURL = https://h\nClient = c\n");
}

// Each step repairs the previous field before breaking the next, so one rule fails at a time; only
// the first step breaks two, showing that the name is checked before the URL. Called directly,
// Validate gives messages without the leading space that Parse adds.
TEST(Validate, Order) {
  Config c;
  c.Name = "bad name";
  c.URL = "";
  EXPECT_EQ(c.Validate().text(), "\"bad name\" is not a valid tunnel name");
  c.Name = "ok";
  c.URL = "https://h";
  c.Client = "c";
  c.Password = " p";
  EXPECT_EQ(c.Validate().text(), "[Server] Password must not start or end with spaces");
  c.Password = "";
  c.MTU = 100;
  EXPECT_EQ(c.Validate().text(), "[Interface] MTU 100: want 1280 to 65535");
  // Zero means the default and passes, although it lies outside the range that the message names.
  c.MTU = 0;
  c.Queues = 257;
  EXPECT_EQ(c.Validate().text(), "[Interface] Queues 257: want 1 to 256");
  c.Queues = 0;
  c.BindInterface = "eth0 ";
  EXPECT_EQ(c.Validate().text(), "[Interface] BindInterface \"eth0 \"");
  c.BindInterface = "";
  c.NoDNS = true;
  c.DNS = {base::MustParseAddr("192.0.2.1")};
  EXPECT_EQ(c.Validate().text(), "[Interface] DNS: off, or addresses, not both");
  c.NoDNS = false;
  c.DNS = {base::MustParseAddr("fe80::1%eth0")};
  EXPECT_EQ(c.Validate().text(), "[Interface] DNS: fe80::1%eth0");
  c.DNS.clear();
  c.CAFiles = {"a#b"};
  EXPECT_EQ(c.Validate().text(), "[Server] CA \"a#b\"");
  c.CAFiles.clear();
  // Built from an address and a length, the prefix keeps its host bits, so Validate has to catch
  // them itself.
  c.AllowedRoutes = {base::Prefix(base::MustParseAddr("10.0.0.1"), 8)};
  EXPECT_EQ(c.Validate().text(), "[Server] AllowedRoutes: 10.0.0.1/8");
  c.AllowedRoutes.clear();
  EXPECT_TRUE(c.Validate().ok());
}

// The longest good name has 15 characters and the long bad one 16. Letters outside ASCII are
// refused.
TEST(Names, RuleAndPaths) {
  for (const char* ok : {"home", "a.b", "A-Z_0=9+.x", "123456789012345"}) EXPECT_TRUE(ValidName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "1234567890123456", "a b", "a/b", "ä"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  EXPECT_EQ(*NameFromPath("/x/home.conf"), "home");
  // Only the last extension is removed, so dots inside a name survive.
  EXPECT_EQ(*NameFromPath("a.b.conf"), "a.b");
  EXPECT_EQ(*NameFromPath("plain"), "plain");
  EXPECT_EQ(NameFromPath(".conf").error().text(),
            ".conf: the file name \"\" is not a valid tunnel name (1 to 15 of a-z A-Z 0-9 _ = + . -)");
  EXPECT_FALSE(NameFromPath("/x/1234567890123456.conf").ok());
}

// Creates a new directory before each test and deletes it with its contents afterwards, so files
// never carry over between tests.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array; the
    // returned pointer refers to it and is copied into dir_ before it goes out of scope.
    char tmpl[] = "/tmp/conf_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(LoadTest, NamesParsesAndRefuses) {
  auto c = Load(Write("home.conf", kMinimal));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Name, "home");

  std::string bad = Write("bad.conf", "[Server]\nMTU = 1\n");
  EXPECT_EQ(Load(bad).error().text(), bad + ":2: unknown key MTU in [Server]");
  std::string empty = Write("empty.conf", "");
  EXPECT_EQ(Load(empty).error().text(), empty + ": [Server] URL is required");

  // The directory has a valid tunnel name, so its file type is the reason for the refusal.
  mkdir((dir_ + "/dir.conf").c_str(), 0700);
  EXPECT_EQ(Load(dir_ + "/dir.conf").error().text(), dir_ + "/dir.conf: not a regular file");
  // The errno stays readable from the error, so callers can tell a missing file from a bad one.
  EXPECT_TRUE(base::IsErrno(Load(dir_ + "/missing.conf").error(), ENOENT));

  std::string big = Write("big.conf", std::string(kMinimal) + std::string(70000, '#'));
  EXPECT_EQ(Load(big).error().text(), big + ": larger than 65536 bytes");
}

TEST_F(LoadTest, TrustFromFilesAndInline) {
  Config c = *Parse(kMinimal);
  auto plain = c.TLSConfig(false);
  ASSERT_TRUE(plain.ok());
  // The system's roots are not counted, so a record without certificates adds zero.
  EXPECT_EQ(plain->added, 0);
  EXPECT_NE(plain->credentials, nullptr);

  std::vector<uint8_t> der = SelfSignedDER();
  // Blocks of other types or with headers are skipped.
  std::string pem = "junk\n" + PEM(der, "PRIVATE KEY") + PEM(der, "CERTIFICATE", "Proc-Type: 4,ENCRYPTED\n\n") +
                    PEM(der) + PEM(SelfSignedDER());
  c.CAFiles = {Write("ca.pem", pem)};
  EXPECT_EQ(c.TLSConfig(false).error().text(), "CA files are not allowed here; use CAData");
  auto withFiles = c.TLSConfig(true);
  ASSERT_TRUE(withFiles.ok()) << withFiles.error().text();
  // Of the four blocks, the last two count: the same certificate without headers, and a second,
  // freshly made one.
  EXPECT_EQ(withFiles->added, 2);

  // A readable CA file that yields no certificate is an error, not an empty addition.
  c.CAFiles = {Write("none.pem", PEM(der, "PRIVATE KEY"))};
  EXPECT_EQ(c.TLSConfig(true).error().text(), "CA " + c.CAFiles[0] + ": no PEM certificates");
  c.CAFiles = {dir_ + "/missing.pem"};
  EXPECT_EQ(c.TLSConfig(true).error().text().rfind("CA: open ", 0), 0u);

  c.CAFiles.clear();
  c.CAData = {der};
  // Inline certificates are accepted even when files are not allowed.
  auto inl = c.TLSConfig(false);
  ASSERT_TRUE(inl.ok());
  EXPECT_EQ(inl->added, 1);
  // The record has not been through Validate, so TLSConfig must reject these bytes on its own.
  c.CAData = {{1, 2, 3}};
  EXPECT_EQ(c.TLSConfig(false).error().text().rfind("CAData: ", 0), 0u);
}

}  // namespace
}  // namespace skiffgate::conf
