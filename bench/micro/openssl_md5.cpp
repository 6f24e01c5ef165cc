// The low-level MD5 functions are deprecated in OpenSSL 3 but still built;
// they stream into a caller's stack context like the agent's own MD5, which
// makes them the like-for-like reference.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "openssl_md5.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdio>
#include <cstdlib>

void opensslMd5(const void* data, size_t size, unsigned char digest[16]) {
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, data, size);
  MD5_Final(digest, &context);
}

namespace {

struct EvpMd5 {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EvpMd5() {
    if (md == nullptr || context == nullptr) {
      fprintf(stderr, "OpenSSL has no MD5\n");
      abort();
    }
  }
  ~EvpMd5() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
  }
  EvpMd5(const EvpMd5&) = delete;
  EvpMd5& operator=(const EvpMd5&) = delete;
};

}  // namespace

void opensslEvpMd5(const void* data, size_t size, unsigned char digest[16]) {
  thread_local EvpMd5 evp;
  unsigned int length = 0;
  EVP_DigestInit_ex(evp.context, evp.md, nullptr);
  EVP_DigestUpdate(evp.context, data, size);
  EVP_DigestFinal_ex(evp.context, digest, &length);
}
