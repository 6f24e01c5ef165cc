#pragma once

#include <cstddef>

// OpenSSL's MD5 as the reference, in a file of its own: its MD5_Init,
// MD5_Update and MD5_Final share their names with the agent's.

// The low-level MD5_Init/MD5_Update/MD5_Final on a stack context.
void opensslMd5(const void* data, size_t size, unsigned char digest[16]);

// EVP_DigestInit_ex/Update/Final_ex on a context and digest fetched once
// per thread, the interface OpenSSL 3 recommends.
void opensslEvpMd5(const void* data, size_t size, unsigned char digest[16]);
