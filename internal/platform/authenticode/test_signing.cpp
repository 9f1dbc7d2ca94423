/*
 * Builds P-256 certificates and detached CMS signatures with OpenSSL. A root signs itself, and
 * issuing from it yields two leaf key pairs, one for code signing and one for time-stamping.
 * Signing a file comes first; the finished signature value is then hashed into a time-stamp
 * request, answered in the same process by the time-stamping key, and the token is attached beside
 * the signature. The certificate serial counter and the token time are process-wide and unguarded,
 * so calls that issue or time-stamp must not overlap on several threads.
 */
#include "internal/platform/authenticode/test_signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "internal/base/file.h"

namespace platform::authenticode {

// Owns both OpenSSL handles and is shared through shared_ptr; a copy of the struct would free them
// twice. Both free functions accept null, so a half-filled object can be destroyed.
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

// OpenSSL parses `value` in its configuration syntax, where a leading "critical," sets the
// critical flag.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) {
    // X509_add_ext stores a copy, at the end for -1, so the extension made here still has to be
    // freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A null `issuer` makes a self-signed root, for which `use` is ignored; otherwise the result is a
// leaf signed by the issuer's key.
std::shared_ptr<TestSigner::Keys> makeCert(const std::string& commonName,
                                           const std::vector<std::string>& organizations,
                                           const TestSigner::Keys* issuer, const char* use = "codeSigning") {
  auto keys = std::make_shared<TestSigner::Keys>();
  keys->key = EVP_EC_gen("P-256");
  keys->cert = X509_new();
  X509* cert = keys->cert;
  // CMS names a signer by issuer and serial number, so certificates under one root need different
  // serials.
  static long serial = 1;
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const std::string& value) {
    // Position -1 with set 0 appends a separate name component, so several organizations stay
    // several O entries in their given order.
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
    addExtension(cert, issuerCert, NID_ext_key_usage, use);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, issuer != nullptr ? issuer->key : keys->key, EVP_sha256());
  return keys;
}

long tokenTime = 0;  // seconds since 1970 for the next token; 0: now

// OpenSSL calls this while it builds the response; returning 1 reports that a time was supplied.
int timeOfToken(TS_RESP_CTX*, void*, long* sec, long* usec) {
  *sec = tokenTime != 0 ? tokenTime : static_cast<long>(std::time(nullptr));
  *usec = 0;
  return 1;
}

// A DER time-stamp token from `tsa` over the SHA-256 of `bytes`, at `when`.
base::Result<std::string> timestampToken(const TestSigner::Keys& tsa, std::string_view bytes, long when) {
  unsigned char digest[32];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    return base::Error::New("digest failed");
  }
  std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> req(TS_REQ_new(), TS_REQ_free);
  std::unique_ptr<TS_MSG_IMPRINT, decltype(&TS_MSG_IMPRINT_free)> imprint(TS_MSG_IMPRINT_new(), TS_MSG_IMPRINT_free);
  X509_ALGOR* algorithm = X509_ALGOR_new();
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  // The imprint takes a copy of the algorithm, and the request below a copy of the imprint, so
  // each is still freed here.
  TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm);
  X509_ALGOR_free(algorithm);
  TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(n));
  TS_REQ_set_version(req.get(), 1);
  TS_REQ_set_msg_imprint(req.get(), imprint.get());
  // Asks for the authority's certificate inside the token, so a verifier can find it there.
  TS_REQ_set_cert_req(req.get(), 1);
  BioPtr request(BIO_new(BIO_s_mem()), BIO_free);
  if (i2d_TS_REQ_bio(request.get(), req.get()) != 1) return base::Error::New("encode the time-stamp request failed");

  std::unique_ptr<TS_RESP_CTX, decltype(&TS_RESP_CTX_free)> ctx(TS_RESP_CTX_new(), TS_RESP_CTX_free);
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> policy(OBJ_txt2obj("1.3.6.1.4.1.4146.2.3", 1),
                                                                   ASN1_OBJECT_free);
  // OpenSSL refuses a signer certificate whose purpose is not time-stamping, which is why that
  // leaf is issued with "critical,timeStamping". The default policy is needed because the request
  // names none.
  if (TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.cert) != 1 || TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key) != 1 ||
      TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) != 1 || TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) != 1) {
    return base::Error::New("set up the time-stamping authority failed");
  }
  tokenTime = when;
  TS_RESP_CTX_set_time_cb(ctx.get(), timeOfToken, nullptr);
  std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> resp(TS_RESP_create_response(ctx.get(), request.get()),
                                                         TS_RESP_free);
  tokenTime = 0;
  // A refusal also comes back as a response object, so the status is checked as well; 0 means
  // granted.
  if (!resp || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()))) != 0) {
    return base::Error::New("the time-stamping authority refused");
  }
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer, which is copied into the string and then
  // released.
  int len = i2d_PKCS7(TS_RESP_get_token(resp.get()), &der);
  if (len <= 0) return base::Error::New("encode the time-stamp token failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

TestAuthority TestAuthority::New(const std::string& name) { return TestAuthority{makeCert(name, {}, nullptr)}; }

TestSigner TestAuthority::Issue(const std::string& commonName, const std::vector<std::string>& organizations) const {
  return TestSigner{makeCert(commonName, organizations, keys.get()),
                    makeCert("Test Time Stamping", {}, keys.get(), "critical,timeStamping")};
}

std::string TestAuthority::Pem() const {
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), keys->cert);
  char* data = nullptr;
  // `data` points into memory the BIO owns, so it is copied before `out` is destroyed.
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
  // CMS_BINARY keeps the bytes from being converted as text, which would change line endings
  // before hashing. Without a streaming or partial flag the signature is complete on return, so it
  // can be time-stamped at once.
  CmsPtr cms(CMS_sign(keys->cert, keys->key, nullptr, in.get(), CMS_BINARY | CMS_DETACHED), CMS_ContentInfo_free);
  if (!cms) return base::Error::New("CMS_sign failed");
  if (options.timestamped) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    std::string_view signature(reinterpret_cast<const char*>(sig->data), static_cast<size_t>(sig->length));
    // A DER sequence of length zero. It stays in place for kEmpty, since `made` then holds an
    // empty string and no error.
    std::string token = std::string("\x30\x00", 2);
    const long now = static_cast<long>(std::time(nullptr));
    base::Result<std::string> made = std::string();
    switch (options.token) {
      case Token::kValid: made = timestampToken(*timestamper, signature, now); break;
      case Token::kEmpty: break;
      case Token::kOverOtherBytes: made = timestampToken(*timestamper, "other bytes", now); break;
      case Token::kUntrustedAuthority:
        // The temporary authority and signer live until the end of the full expression, so the
        // dereferenced keys outlast the call.
        made = timestampToken(*TestAuthority::New("Other Root").Issue("x", {}).timestamper, signature, now);
        break;
      // Certificates start an hour before they are issued, so a time 48 hours back precedes that
      // start if the signer was issued less than 47 hours ago.
      case Token::kBeforeSigningCertificate: made = timestampToken(*timestamper, signature, now - 2 * 86400); break;
    }
    if (!made.ok()) return made.error();
    if (!made->empty()) token = *made;
    // The string holds the token's whole DER encoding, header included. Length -1 below tells
    // OpenSSL that the data is an ASN1_STRING, which it copies. Unsigned attributes lie outside
    // the signature, so adding one now leaves it valid.
    ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(seq, token.data(), static_cast<int>(token.size()));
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
