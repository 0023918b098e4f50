// The token cipher: DES in cipher-block-chaining mode with a zero
// initialisation vector, under a key that the CDMF key shortening has
// reduced to 40 effective bits, with the final part of a message that is
// not a whole block XORed with the encipherment of the last ciphertext
// block. Nothing is added or removed: the output has the input's length.
//
// DES comes from OpenSSL's libcrypto (its legacy provider); nothing of the
// cipher is written out here. This is obfuscation, not protection: the key
// of a token comes from fields stored beside it and published constants.
//
// Thread-safety: a CdmfCipher is used by one thread at a time.
#ifndef MORV_CDMF_CDMF_H
#define MORV_CDMF_CDMF_H

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class CdmfCipher {
 public:
  CdmfCipher();
  ~CdmfCipher();
  CdmfCipher(const CdmfCipher&) = delete;
  CdmfCipher& operator=(const CdmfCipher&) = delete;

  // Makes 'block' (8 bytes, the most significant byte first) the key:
  // shortens it with CDMF and expands the DES schedule. The schedule of the
  // last key is kept: the same 8 bytes again cost nothing. False when the
  // cipher is not available (libcrypto without its legacy provider).
  bool setKey(const unsigned char block[8]);
  // How many times a new schedule was made (for the reuse rule).
  int scheduleCount() const { return schedules; }

  // Enciphers or deciphers 'n' bytes of 'data' in place under the key.
  bool encipher(unsigned char* data, size_t n);
  bool decipher(unsigned char* data, size_t n);

  // The CDMF shortening of a 64-bit key block into a DES key (8 bytes).
  static bool shorten(const unsigned char block[8], unsigned char key[8]);

 private:
  bool ready = false;
  unsigned char keyBytes[8] = {};
  int schedules = 0;
  EVP_CIPHER_CTX* enc = nullptr;  // ECB under the token key, enciphering
  EVP_CIPHER_CTX* dec = nullptr;  // ECB under the token key, deciphering
};

#endif  // MORV_CDMF_CDMF_H
