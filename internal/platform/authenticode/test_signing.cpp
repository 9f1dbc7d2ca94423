#include "internal/platform/authenticode/test_signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "internal/base/file.h"

namespace platform::authenticode {

struct TestSigner::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

std::shared_ptr<TestSigner::Keys> makeCert(const std::string& commonName,
                                           const std::vector<std::string>& organizations,
                                           const TestSigner::Keys* issuer) {
  auto keys = std::make_shared<TestSigner::Keys>();
  keys->key = EVP_EC_gen("P-256");
  keys->cert = X509_new();
  X509* cert = keys->cert;
  static long serial = 1;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
  };
  if (!commonName.empty()) add("CN", commonName);
  for (const auto& o : organizations) add("O", o);
  X509_set_pubkey(cert, keys->key);
  X509* issuerCert = issuer != nullptr ? issuer->cert : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (issuer == nullptr) {
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, issuerCert, NID_ext_key_usage, "codeSigning");
  }
  X509_sign(cert, issuer != nullptr ? issuer->key : keys->key, EVP_sha256());
  return keys;
}

}  // namespace

TestAuthority TestAuthority::New(const std::string& name) { return TestAuthority{makeCert(name, {}, nullptr)}; }

TestSigner TestAuthority::Issue(const std::string& commonName, const std::vector<std::string>& organizations) const {
  return TestSigner{makeCert(commonName, organizations, keys.get())};
}

std::string TestAuthority::Pem() const {
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), keys->cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string TestAuthority::RootSha256() const {
  unsigned char md[32];
  unsigned int len = 0;
  X509_digest(keys->cert, EVP_sha256(), md, &len);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

base::Error TestSigner::Sign(const std::string& path, SignOptions options) const {
  BioPtr in(BIO_new_file(path.c_str(), "rb"), BIO_free);
  if (!in) return base::Error::New("open " + path);
  CmsPtr cms(CMS_sign(keys->cert, keys->key, nullptr, in.get(), CMS_BINARY | CMS_DETACHED), CMS_ContentInfo_free);
  if (!cms) return base::Error::New("CMS_sign failed");
  if (options.timestamped) {
    // Only the attribute's presence is read; its content stands for a token.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const unsigned char token[] = {0x30, 0x00};
    ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(seq, token, sizeof token);
    int ok = CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, seq, -1);
    ASN1_STRING_free(seq);
    if (ok != 1) return base::Error::New("add timestamp attribute failed");
  }
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) return base::Error::New("encode CMS failed");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return base::WriteFileAtomic(path + ".p7s", std::string_view(data, static_cast<size_t>(len)), 0644);
}

}  // namespace platform::authenticode
