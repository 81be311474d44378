#include "quorent_http_api/pem.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "builtin_roots.h"
#include "https_test_kit/certificates.h"
#include "quorent_http_api/tls_settings.h"
#include "test_support/temp_env.h"

namespace quorent::quorent_http_api {
namespace {

using test_support::TempDir;
using https_test_kit::TestCa;

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(PemCertificates, CollectsCertificatesAndSkipsEverythingElse) {
  const TestCa ca;
  const auto server = ca.server_certificate();
  const std::string revocation_list = "-----BEGIN X509 CRL-----\nAAEC\n-----END X509 CRL-----\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", ca.root().certificate_pem() + server.key_pem() + server.certificate_pem()},
      {"with text around sections", "Subject: test\n" + ca.root().certificate_pem() + "\ntrailing words\n" +
                                        revocation_list + server.certificate_pem() + "no newline at end"},
      {"CRLF lines and trailing spaces", crlf(ca.root().certificate_pem() + server.certificate_pem())},
  };
  for (const Case& c : cases) {
    auto certificates = parse_pem_certificates(c.text);
    ASSERT_TRUE(certificates.has_value()) << c.name << ": " << certificates.error().describe();
    ASSERT_EQ(certificates->size(), 2u) << c.name;
    EXPECT_EQ((*certificates)[0], ca.root().certificate_der()) << c.name;
    EXPECT_EQ((*certificates)[1], server.certificate_der()) << c.name;
  }
  EXPECT_TRUE(parse_pem_certificates("").value().empty());
}

TEST(PemCertificates, MalformedSectionsFailTheWholeText) {
  const std::string good = TestCa().root().certificate_pem();
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"start line with four dashes", good + "-----BEGIN CERTIFICATE----\nAAAA\n-----END CERTIFICATE-----\n",
       "illegal section start"},
      {"start line with six dashes", "-----BEGIN CERTIFICATE------\nAAAA\n-----END CERTIFICATE-----\n" + good,
       "illegal section start"},
      {"missing end line", good + "-----BEGIN CERTIFICATE-----\nAAAA\n", "section end \"-----END CERTIFICATE-----\" missing"},
      {"end line of another label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n", "missing"},
      {"bad base64 in a skipped section", "-----BEGIN PRIVATE KEY-----\nAA*A\n-----END PRIVATE KEY-----\n" + good,
       "invalid base64"},
      {"base64 of a wrong length", "-----BEGIN CERTIFICATE-----\nAAAAA\n-----END CERTIFICATE-----\n", "invalid base64"},
      {"padding inside", "-----BEGIN CERTIFICATE-----\nAA==AAAA\n-----END CERTIFICATE-----\n", "invalid base64"},
  };
  for (const auto& c : cases) {
    auto certificates = parse_pem_certificates(c.text);
    ASSERT_FALSE(certificates.has_value()) << c.name;
    EXPECT_EQ(certificates.error().kind, "InvalidData") << c.name;
    EXPECT_NE(certificates.error().message.find(c.message), std::string::npos)
        << c.name << ": " << certificates.error().message;
  }
}

TEST(PemCertificates, FilesThatCannotBeReadFail) {
  TempDir dir;
  auto missing = read_pem_certificates(dir.path() / "absent.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ((HttpApiError{HttpApiErrorKind::IOError, missing.error()}.describe()),
            "IOError(NotFound: No such file or directory (os error 2))");
  EXPECT_FALSE(read_pem_certificates(dir.path()).has_value());

  // Larger than one read buffer, so sections cross buffer boundaries.
  std::string many;
  const TestCa ca;
  for (int i = 0; i < 40; ++i) many += ca.root().certificate_pem();
  auto read = read_pem_certificates(dir.write("many.pem", many));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 40u);
}

// A device, a FIFO without a writer or a file over the cap fails at once instead of
// blocking or filling memory.
TEST(PemCertificates, OnlyABoundedRegularFileIsRead) {
  TempDir dir;
  const std::filesystem::path fifo = dir.path() / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const TestCa ca;
  const std::string one = ca.root().certificate_pem();
  const std::filesystem::path big = dir.write("big.pem", one + std::string(4096, '\n'));
  for (const std::filesystem::path& path : {std::filesystem::path("/dev/zero"), fifo}) {
    auto read = read_pem_certificates(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_NE(read.error().message.find("not a regular file"), std::string::npos) << read.error().message;
  }
  auto over = read_pem_certificates(big, one.size() + 100);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message.find("larger than"), std::string::npos) << over.error().message;
  auto within = read_pem_certificates(big, one.size() + 4096);
  ASSERT_TRUE(within.has_value()) << within.error().message;
  EXPECT_EQ(within->size(), 1u);
}

// Bundles are not held to the 1 MiB of other files: one of several MiB is taken
// whole, and only one past the bundle cap is refused, by its length, before any read.
TEST(PemCertificates, LargeBundlesAreReadWholeUpToTheirOwnCap) {
  TempDir dir;
  std::string pem;
  std::size_t count = 0;
  for (std::size_t i = 0; pem.size() <= (std::size_t{3} << 20); i = (i + 1) % detail::kBuiltinRootCount, ++count) {
    pem += detail::kBuiltinRootsPem[i];
    pem += '\n';
  }
  const auto read = read_pem_certificates(dir.write("big.pem", pem));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->size(), count);

  // Sparse: the length alone decides.
  const std::filesystem::path over = dir.path() / "over.pem";
  std::filesystem::resize_file(dir.write("over.pem", ""), kMaxPemFileBytes + 1);
  const auto refused = read_pem_certificates(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("larger than " + std::to_string(kMaxPemFileBytes) + " bytes"), std::string::npos)
      << refused.error().message;
  EXPECT_GE(kMaxPemFileBytes, std::size_t{16} << 20);
}

TEST(BuiltinRoots, EveryEmbeddedRootIsATrustAnchor) {
  std::size_t sections = 0;
  for (std::size_t i = 0; i < detail::kBuiltinRootCount; ++i) {
    auto certificates = parse_pem_certificates(detail::kBuiltinRootsPem[i]);
    ASSERT_TRUE(certificates.has_value()) << i;
    sections += certificates->size();
    // The compiler's decoding is the same as the reader's.
    ASSERT_EQ(certificates->size(), 1u) << i;
    EXPECT_TRUE(std::ranges::equal(certificates->front(), detail::kBuiltinRootsDer[i])) << i;
  }
  EXPECT_GT(detail::kBuiltinRootCount, 100u);
  EXPECT_EQ(sections, detail::kBuiltinRootCount);
  EXPECT_EQ(builtin_root_store().size(), detail::kBuiltinRootCount);
}

}  // namespace
}  // namespace quorent::quorent_http_api
