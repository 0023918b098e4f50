// mvr_cluster_auth: the cluster's authentication material, made with
// OpenSSL's libcrypto: an EC P-256 key pair and a self-signed X.509
// certificate for it, and the folder of authorized keys.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "h/mvr_admin_api.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/node_config.h"
#include "lib/util/dprintf.h"

namespace {

// The outcome lines, in order.
struct Lines {
  std::vector<std::string> texts;
  // Prefixes the command's name and ends the line, so callers pass neither. Text past 2047
  // characters is cut. The attribute counts the hidden 'this' as argument 1, which makes the
  // format number 2.
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    texts.push_back(std::string(dprintf_command()) + ": " + buf + "\n");
  }
  // Builds from the last line to the first, since each error needs its cause beforehand: for lines
  // A, B, C it makes C, then B over C, then A over B, which explains as A, B, C. No lines give
  // null. The caller owns the chain.
  MvError* record() const {
    MvError* chain = nullptr;
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) chain = new MvError(SEVINFO, chain, "%s", it->c_str());
    return chain;
  }
};

// Falls back to the built-in folder when the configuration cannot be read; its errors are not
// reported. An empty setting is passed on and refused by genkey.
std::string authDir() {
  MasterConfigData master;
  std::vector<string> errors;
  std::unique_ptr<ConfigData> data = readNodeConfig(&master, &errors);
  if (data == nullptr) return "/var/morv/security";
  return data->globalString("CLUSTER_AUTH_DIR").c_str();
}

// A folder of ours: made with 'mode' when missing; an existing one must be
// a real folder (not a link to one elsewhere).
bool ensureDir(const std::string& path, mode_t mode, Lines* out) {
  // EEXIST only says that the name is taken, perhaps by a file or a link, so lstat decides below.
  // 'mode' applies to a new folder; an existing one keeps its own.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    out->add("Cannot create the directory %s: %s.", path.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out->add("%s is not a directory.", path.c_str());
    return false;
  }
  return true;
}

// Writes 'data' whole as 'path' with 'mode'.
bool writeFile(const std::string& path, const std::string& data, mode_t mode, Lines* out) {
  // The temporary file lies in the target's folder, hence on the same file system, so rename can
  // replace the target in one step and a reader finds the old file or the whole new one.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);  // made with mode 0600
  // fchmod sets the exact mode, which the umask does not reduce, before any data is written.
  bool ok = fd >= 0 && fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // An interrupted write is repeated from the same place; a short one moves 'done' on and the
    // loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // The data reaches the disk before the rename, so a crash should not leave the final name on an
  // unfinished file.
  ok = ok && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    out->add("Cannot write the file %s: %s.", path.c_str(), strerror(errno));
    // Without a descriptor no temporary file was made, so there is nothing to remove.
    if (fd >= 0) unlink(tmp.c_str());
  }
  return ok;
}

// The PEM text 'write' puts into a memory BIO; empty on failure.
template <typename Fn>
std::string pem(Fn write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  std::string text;
  if (write(bio) == 1) {
    char* p = nullptr;
    // 'p' points into the BIO's own memory, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &p);
    if (n > 0) text.assign(p, size_t(n));
  }
  BIO_free(bio);
  return text;
}

// Returns a certificate the caller must free, or null. Each step runs only while 'ok' holds, and
// one exit frees a half-made certificate.
X509* selfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  unsigned char serial[16];
  BIGNUM* bn = nullptr;
  bool ok = RAND_bytes(serial, sizeof serial) == 1;
  // Clears the top bit of the first byte, for example 0xff to 0x7f, leaving at most 127 bits.
  serial[0] &= 0x7f;  // a positive serial number
  if (ok) bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ok = ok && bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  char host[256] = "";
  // The buffer starts zeroed and its last byte is withheld, so the name stays terminated even if
  // cut.
  gethostname(host, sizeof host - 1);
  std::string cn = std::string("Morvane cluster ") + host;
  X509_NAME* name = X509_get_subject_name(cert);
  // Version numbers count from zero, so 2 means X.509 v3. The end lies 10 * 365 = 3650 days ahead,
  // leap days not counted. Issuer and subject are the same name, as self-signing requires. Signing
  // comes last because the signature covers the fields set before it; X509_sign gives the
  // signature's length, hence the test for more than 0.
  ok = ok && X509_set_version(cert, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600) != nullptr &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
       X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// Returns 0 when all three files are written, else -1 with the reason in 'out'.
int genkey(Lines* out) {
  std::string dir = authDir();
  // A relative path would depend on the directory the command was started in.
  if (dir.empty() || dir[0] != '/') {
    out->add("CLUSTER_AUTH_DIR is not an absolute path.");
    return -1;
  }
  if (!ensureDir(dir, 0755, out) || !ensureDir(dir + "/authorized_keys", 0700, out)) return -1;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) {
    out->add("Cannot create a key pair.");
    return -1;
  }
  std::string priv = pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  std::string pub = pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
  X509* cert = selfSigned(key);
  std::string certText = cert != nullptr ? pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); }) : "";
  // The texts are complete by now, so certificate and key can go before any file is written;
  // X509_free accepts null.
  X509_free(cert);
  EVP_PKEY_free(key);
  int rc = -1;
  // pem() reports failure as an empty text, so one failed encoding keeps all three files from
  // being written.
  if (priv.empty() || pub.empty() || certText.empty()) {
    out->add("Cannot encode the key pair or the certificate.");
  } else if (writeFile(dir + "/cluster_key.pem", priv, 0600, out) &&
             writeFile(dir + "/cluster_key_pub.pem", pub, 0644, out) &&
             writeFile(dir + "/cluster_cert.pem", certText, 0644, out)) {
    out->add("The private key was written to %s/cluster_key.pem.", dir.c_str());
    out->add("The public key was written to %s/cluster_key_pub.pem.", dir.c_str());
    out->add("The security certificate was written to %s/cluster_cert.pem.", dir.c_str());
    out->add("The directory for authorized keys is %s/authorized_keys.", dir.c_str());
    rc = 0;
  }
  // The private key's text leaves no copy behind.
  OPENSSL_cleanse(&priv[0], priv.size());
  return rc;
}

}  // namespace

// Runs the null-terminated requests in order up to the first failure. With a 'messages' slot the
// caller gets the outcome lines on success as well as failure, and must free them.
int mvr_cluster_auth(int version, mvr_cluster_auth_param** requests, MvError** messages) {
  Lines out;
  int rc = 0;
  if (version != MVR_API_VERSION) {
    out.add("The interface version %d is not supported (%d is).", version, int(MVR_API_VERSION));
    rc = -1;
  } else if (requests == nullptr || requests[0] == nullptr) {
    out.add("No request was given.");
    rc = -1;
  }
  // rc is tested first: after a failed check above, 'requests' may be null.
  for (int i = 0; rc == 0 && requests[i] != nullptr; ++i) {
    if (requests[i]->op == MVR_CLUSTER_AUTH_GENKEY) {
      rc = genkey(&out);
    } else {
      out.add("The request %d is not known.", requests[i]->op);
      rc = -1;
    }
  }
  if (messages != nullptr)
    *messages = out.record();
  return rc;
}
