// Owning handles for the OpenSSL objects the signing code uses, so that every early return frees
// what it allocated.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace vantorq::security {

struct OpenSslFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

using UniqueBio = std::unique_ptr<BIO, OpenSslFree>;
using UniqueCms = std::unique_ptr<CMS_ContentInfo, OpenSslFree>;
using UniqueKey = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using UniqueCert = std::unique_ptr<X509, OpenSslFree>;
using UniqueStore = std::unique_ptr<X509_STORE, OpenSslFree>;
using UniqueStoreContext = std::unique_ptr<X509_STORE_CTX, OpenSslFree>;
using UniqueObject = std::unique_ptr<ASN1_OBJECT, OpenSslFree>;
// A stack of certificates that owns them (freed with the stack).
using UniqueCertStack = std::unique_ptr<STACK_OF(X509), OpenSslFree>;

}  // namespace vantorq::security
