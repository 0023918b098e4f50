/*
 * Builds the chained cipher out of single-block ECB calls to libcrypto, doing the chaining and the
 * handling of the last partial block by hand. setKey shortens the key block and makes one context
 * for each direction; encipher and decipher then work in place and return false until a setKey has
 * succeeded. ECB keeps nothing from one block to the next, so the same contexts serve any number
 * of messages, each starting from a zero chain. The DES implementation is fetched once and shared
 * by all objects in the process.
 */
#include "cdmf/cdmf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>

namespace {

// The two published constant keys and the mask of the CDMF shortening.
const unsigned char kCdmfKey1[8] = {0xC4, 0x08, 0xB0, 0x54, 0x0B, 0xA1, 0xE0, 0xAE};
const unsigned char kCdmfKey2[8] = {0xEF, 0x2C, 0x04, 0x1C, 0xE6, 0x38, 0x2F, 0xE6};
const unsigned char kCdmfMask[8] = {0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE};

// DES lives in the legacy provider; the default one stays loaded for the
// rest of the process.
const EVP_CIPHER* desEcb() {
  static std::once_flag once;
  static EVP_CIPHER* cipher = nullptr;
  // The load is tried once per process, even with several threads. If it fails, cipher stays null
  // and every later call reports that without trying again.
  std::call_once(once, [] {
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so it
    // has to be asked for as well.
    OSSL_PROVIDER_load(nullptr, "default");
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) return;
    cipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  });
  return cipher;
}

EVP_CIPHER_CTX* ecbContext(const unsigned char key[8], int encrypt) {
  const EVP_CIPHER* c = desEcb();
  if (c == nullptr) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, encrypt) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  // With padding on, a deciphering context holds back the last whole block, so block() would get
  // no output and fail its length check.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

bool block(EVP_CIPHER_CTX* ctx, const unsigned char in[8], unsigned char out[8]) {
  int len = 0;
  return EVP_CipherUpdate(ctx, out, &len, in, 8) == 1 && len == 8;
}

bool blockUnder(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]) {
  EVP_CIPHER_CTX* ctx = ecbContext(key, 1);
  if (ctx == nullptr) return false;
  bool ok = block(ctx, in, out);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

CdmfCipher::CdmfCipher() = default;

CdmfCipher::~CdmfCipher() {
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  OPENSSL_cleanse(keyBytes, sizeof keyBytes);
}

bool CdmfCipher::shorten(const unsigned char in[8], unsigned char key[8]) {
  unsigned char cleared[8], step2[8], step3[8];
  // Drops the low bit of every byte, which DES treats as parity: 0x5F becomes 0x5E.
  for (int i = 0; i < 8; ++i) cleared[i] = in[i] & 0xFE;
  if (!blockUnder(kCdmfKey1, cleared, step2)) return false;
  // The mask keeps 3 bits of each even-numbered byte (0x0E) and 7 of each odd one (0xFE), so 4 *
  // (3 + 7) = 40 bits reach the last step.
  for (int i = 0; i < 8; ++i) step3[i] = (step2[i] ^ cleared[i]) & kCdmfMask[i];
  bool ok = blockUnder(kCdmfKey2, step3, key);
  OPENSSL_cleanse(cleared, sizeof cleared);
  OPENSSL_cleanse(step2, sizeof step2);
  OPENSSL_cleanse(step3, sizeof step3);
  return ok;
}

bool CdmfCipher::setKey(const unsigned char in[8]) {
  // keyBytes holds the caller's block, not the shortened key, so a repeat is found before any DES
  // work. It means nothing until ready is set.
  if (ready && memcmp(in, keyBytes, 8) == 0) return true;
  ready = false;
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  // If shorten fails below, the destructor or the next setKey frees these pointers again, so they
  // must not keep the old addresses.
  enc = dec = nullptr;
  unsigned char key[8];
  if (!shorten(in, key)) return false;
  enc = ecbContext(key, 1);
  dec = ecbContext(key, 0);
  OPENSSL_cleanse(key, sizeof key);
  if (enc == nullptr || dec == nullptr) return false;
  memcpy(keyBytes, in, 8);
  ++schedules;
  ready = true;
  return true;
}

bool CdmfCipher::encipher(unsigned char* data, size_t n) {
  if (!ready) return false;
  unsigned char chain[8] = {};
  // The bytes in whole blocks: 23 / 8 * 8 = 16, which leaves 7 for the final part.
  size_t full = n / 8 * 8;
  for (size_t at = 0; at < full; at += 8) {
    unsigned char x[8];
    for (int i = 0; i < 8; ++i) x[i] = data[at + i] ^ chain[i];
    if (!block(enc, x, data + at)) return false;
    memcpy(chain, data + at, 8);
  }
  // chain now holds the last ciphertext block, or zeros for a message shorter than 8 bytes.
  if (full < n) {
    unsigned char pad[8];
    if (!block(enc, chain, pad)) return false;
    for (size_t i = full; i < n; ++i) data[i] ^= pad[i - full];
    OPENSSL_cleanse(pad, sizeof pad);
  }
  return true;
}

bool CdmfCipher::decipher(unsigned char* data, size_t n) {
  if (!ready) return false;
  size_t full = n / 8 * 8;
  // The final part first, while the last ciphertext block is still there.
  if (full < n) {
    unsigned char last[8] = {};
    if (full > 0) memcpy(last, data + full - 8, 8);
    unsigned char pad[8];
    // The pad is made with the enciphering context here too: XORing the same pad a second time
    // restores the text.
    if (!block(enc, last, pad)) return false;
    for (size_t i = full; i < n; ++i) data[i] ^= pad[i - full];
    OPENSSL_cleanse(pad, sizeof pad);
  }
  unsigned char chain[8] = {};
  for (size_t at = 0; at < full; at += 8) {
    unsigned char c[8];
    // The ciphertext is saved before it is overwritten, because the next block is XORed with it.
    memcpy(c, data + at, 8);
    if (!block(dec, c, data + at)) return false;
    for (int i = 0; i < 8; ++i) data[at + i] ^= chain[i];
    memcpy(chain, c, 8);
  }
  return true;
}
