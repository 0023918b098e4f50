// The cluster authorisation command, run as a program: the key material it
// makes is a matching key pair and certificate, and the private key is
// readable by its owner only.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace {

// Runs the built mvrclusterauth program with a configuration that puts CLUSTER_AUTH_DIR inside a
// fresh temporary folder. The tests check the options, then read the generated files back with
// OpenSSL and compare their modes, and finally make the command fail on a folder it cannot create.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MvrClusterAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morv_clusterauth_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // Only the name is set here. The folder itself is left for the command to create, and the
    // options test relies on its absence.
    keys_ = dir_ + "/security";
    std::ofstream(dir_ + "/Morv.cfg") << "MorvConfig = " << dir_ << "/cfg\n";
    std::ofstream(dir_ + "/cfg") << "CLUSTER_AUTH_DIR = " << keys_ << "\n";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  ProgramResult run(const std::vector<std::string>& args) {
    return runProgram(MVRCLUSTERAUTH_BINARY, args, {{"MORV_MASTER_CONFIG", dir_ + "/Morv.cfg"}}, 60000);
  }
  mode_t modeOf(const std::string& path) {
    // The mask drops the file type bits, so a regular file with 0100600 gives 0600. A missing file
    // gives 0, which matches none of the expected modes.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_, keys_;
};

TEST_F(MvrClusterAuthTest, OptionsNeedExactlyOneK) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{}, 1}, {{"-k", "-k"}, 1}, {{"-x"}, 1}, {{"-k", "-?"}, 0}, {{"-k", "extra"}, 1}};
  // No option, -k twice, an unknown option and a stray word all fail with 1; only -? ends with 0.
  // The usage line is expected in each case.
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ProgramResult r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(contains(r.output, "Usage: mvrclusterauth { -? | -H | -v | -k }\n")) << r.output;
  }
  EXPECT_NE(0, access(keys_.c_str(), F_OK));  // nothing was made
  ProgramResult r = run({"-H"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(contains(r.output, " -k  Creates a public and private key, a security certificate,")) << r.output;
}

TEST_F(MvrClusterAuthTest, KeyPairCertificateAndFolderAreMade) {
  for (int round = 0; round < 2; ++round) {  // a second run replaces the material
    SCOPED_TRACE(round);
    ProgramResult r = run({"-k"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(contains(r.output, "The private key was written to " + keys_ + "/cluster_key.pem.")) << r.output;
    EXPECT_EQ(0600u, modeOf(keys_ + "/cluster_key.pem"));
    EXPECT_EQ(0644u, modeOf(keys_ + "/cluster_key_pub.pem"));
    EXPECT_EQ(0700u, modeOf(keys_ + "/authorized_keys"));

    FILE* f = fopen((keys_ + "/cluster_key.pem").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    // Closed before the assertion, because a failing ASSERT leaves the test at once.
    fclose(f);
    ASSERT_NE(nullptr, key);
    f = fopen((keys_ + "/cluster_cert.pem").c_str(), "r");
    ASSERT_NE(nullptr, f);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(nullptr, cert);
    // The first check compares the public key in the certificate with the private key. The second
    // verifies the signature with that same key, so the certificate must be self-signed.
    EXPECT_EQ(1, X509_check_private_key(cert, key));  // the certificate is the key's
    EXPECT_EQ(1, X509_verify(cert, key));              // and signed by it
    X509_free(cert);
    EVP_PKEY_free(key);
  }
}

TEST_F(MvrClusterAuthTest, FailureIsReportedWithStatusOne) {
  // Replaces the configuration from SetUp. The parent folders do not exist, so creating the last
  // one fails even for root.
  std::ofstream(dir_ + "/cfg") << "CLUSTER_AUTH_DIR = " << dir_ << "/no/such/parent\n";
  ProgramResult r = run({"-k"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "Cannot create the directory")) << r.output;
}

}  // namespace
