// The token cipher against DES computed separately with libcrypto's own
// CBC mode, and its round trip for every length.
#include "cdmf/cdmf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// One DES operation with libcrypto's EVP interface in the given mode.
Bytes des(const char* mode, const Bytes& key, const Bytes& in) {
  OSSL_PROVIDER_load(nullptr, "default");
  OSSL_PROVIDER_load(nullptr, "legacy");
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, mode, nullptr);
  // A fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_NE(nullptr, c);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[8] = {};
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv);
  // Without padding the output is as long as the input, which must then be a multiple of 8 bytes.
  // The callers pass whole blocks or nothing.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 8);
  int len = 0, fin = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
  // Cuts the spare 8 bytes off again, leaving just what the two calls wrote.
  out.resize(static_cast<size_t>(len + fin));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

// The CDMF shortening written out from its published description.
Bytes cdmfKey(const Bytes& k) {
  Bytes cleared(8), mixed(8);
  for (int i = 0; i < 8; ++i) cleared[i] = k[i] & 0xFE;
  Bytes e1 = des("DES-ECB", {0xC4, 0x08, 0xB0, 0x54, 0x0B, 0xA1, 0xE0, 0xAE}, cleared);
  const unsigned char mask[8] = {0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE};
  // Works on its own copy of the constants and not on those of the cipher, so a wrong byte in
  // either place shows up as a mismatch.
  for (int i = 0; i < 8; ++i) mixed[i] = (e1[i] ^ cleared[i]) & mask[i];
  return des("DES-ECB", {0xEF, 0x2C, 0x04, 0x1C, 0xE6, 0x38, 0x2F, 0xE6}, mixed);
}

// The whole message: CBC over the full blocks, the final part XORed with
// E(last ciphertext block), or E(0) without one.
Bytes expected(const Bytes& key_block, const Bytes& msg) {
  Bytes key = cdmfKey(key_block);
  size_t full = msg.size() / 8 * 8;
  // An empty range for messages under 8 bytes, which gives an empty result for the final part to
  // be appended to.
  Bytes out = des("DES-CBC", key, Bytes(msg.begin(), msg.begin() + static_cast<long>(full)));
  if (full < msg.size()) {
    // out holds only whole blocks at this point, so its last 8 bytes are the last ciphertext
    // block.
    Bytes last = full > 0 ? Bytes(out.end() - 8, out.end()) : Bytes(8, 0);
    Bytes pad = des("DES-ECB", key, last);
    for (size_t i = full; i < msg.size(); ++i) out.push_back(msg[i] ^ pad[i - full]);
  }
  return out;
}

Bytes message(size_t n) {
  Bytes m(n);
  // The bytes run 3, 10, 17 and so on modulo 256, so neighbouring blocks differ and a block out of
  // place would be noticed.
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 7 + 3);
  return m;
}

const Bytes kKeyBlock = {0x5F, 0x00, 0x10, 0x00, 0x5F, 0x02, 0x00, 0x20};

TEST(CdmfCipherTest, MatchesDesInCbcModeWithTheShortenedKey) {
  CdmfCipher c;
  ASSERT_TRUE(c.setKey(kKeyBlock.data()));
  unsigned char key[8];
  ASSERT_TRUE(CdmfCipher::shorten(kKeyBlock.data(), key));
  // The key is compared by itself first, so a fault in the shortening can be told from one in the
  // chaining.
  EXPECT_EQ(cdmfKey(kKeyBlock), Bytes(key, key + 8));
  // The lengths cover no data, a partial block alone (1, 7), whole blocks alone (8, 16, and 12000
  // as 1500 blocks) and both together (9, 23).
  for (size_t n : {0, 1, 7, 8, 9, 16, 23, 12000}) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    Bytes m = message(n);
    Bytes want = expected(kKeyBlock, m);
    ASSERT_TRUE(c.encipher(m.data(), m.size()));
    EXPECT_EQ(want, m);
  }
}

TEST(CdmfCipherTest, DecipheringRestoresEveryLength) {
  CdmfCipher c;
  ASSERT_TRUE(c.setKey(kKeyBlock.data()));
  // Up to 40 bytes takes in every remainder from 0 to 7, with none to four whole blocks before it,
  // and then five whole blocks.
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    Bytes m = message(n), orig = m;
    ASSERT_TRUE(c.encipher(m.data(), n));
    // With no bytes there is nothing to change, so the two are equal for length 0.
    if (n > 0) {
      EXPECT_NE(orig, m);
    }
    ASSERT_TRUE(c.decipher(m.data(), n));
    EXPECT_EQ(orig, m);
  }
}

TEST(CdmfCipherTest, TheLastScheduleIsReusedForTheSameKeyBytes) {
  CdmfCipher c;
  ASSERT_TRUE(c.setKey(kKeyBlock.data()));
  ASSERT_TRUE(c.setKey(kKeyBlock.data()));
  EXPECT_EQ(1, c.scheduleCount());
  Bytes other = kKeyBlock;
  // Turns 0x20 into 0x60. The bit has to be one that the shortening keeps: flipping only the low
  // bit would count as a new schedule but give the same DES key.
  other[7] ^= 0x40;
  ASSERT_TRUE(c.setKey(other.data()));
  EXPECT_EQ(2, c.scheduleCount());
  // Different keys encipher differently.
  CdmfCipher a, b;
  ASSERT_TRUE(a.setKey(kKeyBlock.data()));
  ASSERT_TRUE(b.setKey(other.data()));
  // Both messages start out identical, so a difference afterwards comes from the keys alone.
  Bytes m1 = message(8), m2 = message(8);
  a.encipher(m1.data(), 8);
  b.encipher(m2.data(), 8);
  EXPECT_NE(m1, m2);
}

}  // namespace
