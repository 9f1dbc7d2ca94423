// Detached CMS signatures checked with OpenSSL. Revocation is not checked:
// the Linux stand-in has no revocation servers, so `checkRevocation` only
// keeps the interface's shape.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/authenticode/authenticode.h"

namespace platform::authenticode {

const base::Error ErrNoSignature = base::Error::New("it has no valid signature");
// The verifier below returns neither of the revocation errors; they are defined because the header
// declares them for callers.
const base::Error ErrRevocationFailure =
    base::Error::New("the revocation function was unable to check revocation (0x800B010E)");
const base::Error ErrRevocationOffline =
    base::Error::New("the revocation server was offline (0x80092013)");

namespace {

// A signature file larger than this is no signature of ours.
constexpr size_t kMaxSignatureBytes = 1 << 20;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;
using TsVerifyPtr = std::unique_ptr<TS_VERIFY_CTX, decltype(&TS_VERIFY_CTX_free)>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)>;

// CMS_get1_certs hands over a reference to each certificate along with the stack, so both have to
// be released.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// Reports the oldest queued error, usually the nearest to the cause, and empties the queue so that
// leftovers don't turn up in a later message.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Makes a new error without a cause, so it doesn't compare equal to ErrNoSignature although the
// text starts the same.
base::Error invalid(const std::string& reason) {
  return base::Error::New("it has no valid signature: " + reason);
}

// Name entries come in several ASN.1 string types; this brings them to UTF-8, in a buffer OpenSSL
// allocates. One that doesn't convert gives "".
std::string entryText(const X509_NAME_ENTRY* e) {
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

DistinguishedName readName(const X509_NAME* name) {
  DistinguishedName dn;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    // The first common name with text wins. Organizations are added even when empty, so their
    // number and order match the certificate.
    if (nid == NID_commonName && dn.commonName.empty()) dn.commonName = entryText(e);
    if (nid == NID_organizationName) dn.organizations.push_back(entryText(e));
  }
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  if (out && X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    // The data belongs to the BIO and has no closing NUL, so it is copied by length before the BIO
    // goes.
    long len = BIO_get_mem_data(out.get(), &data);
    if (len > 0) dn.text.assign(data, static_cast<size_t>(len));
  }
  return dn;
}

// Keeps only the anchors' text and builds its OpenSSL objects anew for each check. Verify first
// has CMS_verify accept the signature and its chain, then reads the signer's name and timestamp,
// and last rebuilds the chain to digest its anchor. Nothing is reported about a signer before the
// signature has passed.
class CmsVerifier final : public Verifier {
 public:
  explicit CmsVerifier(std::string anchorsPem) : anchorsPem_(std::move(anchorsPem)) {}

  base::Result<SignatureInfo> Verify(const std::string& path, bool /*checkRevocation*/) override {
    // The content is opened below through c_str(), which ends at the first NUL, so such a path
    // would name one file here and another there.
    if (path.find('\0') != std::string::npos) return base::Error::New("the path holds a NUL character");
    auto sig = base::ReadFileNoFollow(path + ".p7s", kMaxSignatureBytes + 1);
    if (!sig.ok()) {
      // Only an absent file counts as unsigned. Other read failures, a symlink among them, mean
      // that something is there but can't be used.
      if (base::Is(sig.error(), base::ErrNotExist)) return ErrNoSignature;
      return invalid(sig.error().Text());
    }
    if (sig->size() > kMaxSignatureBytes) return invalid("the signature file is too large");

    // Reads sig in place, so sig must outlive it. The size check above keeps the cast to int in
    // range.
    BioPtr sigBio(BIO_new_mem_buf(sig->data(), static_cast<int>(sig->size())), BIO_free);
    if (!sigBio) return invalid(opensslError());
    CmsPtr cms(d2i_CMS_bio(sigBio.get(), nullptr), CMS_ContentInfo_free);
    if (!cms) return invalid("the signature doesn't read: " + opensslError());
    // CMS also has types such as enveloped data, which carry no signers.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return invalid("the signature isn't signed data");

    ASSIGN_OR_RETURN(StorePtr store, anchors());
    BioPtr content(BIO_new_file(path.c_str(), "rb"), BIO_free);
    if (!content) return invalid("the file doesn't open: " + opensslError());
    // The signer's certificate is looked up in the CMS itself, as no others are passed. CMS_BINARY
    // hashes the bytes without line-end translation, which would break signatures over programs.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY | CMS_DETACHED) != 1) {
      return invalid(opensslError());
    }

    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) return base::Error::New("Windows returned no signer");
    // CMS_verify has checked all signers; the result describes the first.
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    X509* leaf = nullptr;
    // CMS_verify attached this certificate to the signer, so the call must come after it. It is
    // borrowed from cms and not freed here.
    CMS_SignerInfo_get0_algs(signer, nullptr, &leaf, nullptr, nullptr);
    if (leaf == nullptr) return base::Error::New("Windows returned no signing certificate");

    // As Windows has it: a signing certificate that names its uses must name code signing.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
      return invalid("the signing certificate isn't for code signing");
    }

    SignatureInfo info;
    info.subject = readName(X509_get_subject_name(leaf));
    // A missing or failed timestamp only leaves the flag false; the signature still stands.
    info.timestamped = timestamped(signer, leaf);

    // The chain CMS_verify accepted, built once more to learn its anchor.
    CertStackPtr untrusted(CMS_get1_certs(cms.get()));
    // Using the same store keeps the anchors and purpose of the check above. The certificates from
    // the signature file only help to link leaf and anchor and lend no trust of their own.
    StoreCtxPtr ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1 ||
        X509_verify_cert(ctx.get()) != 1) {
      return base::Error::New("Windows returned no certificate chain");
    }
    // Runs from the leaf to the anchor and belongs to ctx, so neither it nor root is freed.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    if (chain == nullptr || sk_X509_num(chain) == 0) return base::Error::New("Windows returned an empty certificate chain");
    X509* root = sk_X509_value(chain, sk_X509_num(chain) - 1);
    if (root == nullptr) return base::Error::New("Windows returned no root certificate");
    // Null makes i2d_X509 allocate the buffer, which is freed right after the digest, before the
    // result is tested.
    unsigned char* der = nullptr;
    int derLen = i2d_X509(root, &der);
    if (derLen <= 0) return base::Error::New("Windows returned no root certificate");
    unsigned int mdLen = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(derLen), info.rootSha256.data(), &mdLen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok || mdLen != info.rootSha256.size()) return base::Error::New("Windows returned no root certificate");
    return info;
  }

 private:
  // Whether the signer carries a time-stamp token (RFC 3161) that a
  // time-stamping authority under our anchors signed over this signer's
  // signature, at a time when the signing certificate was valid. Anything
  // less, an empty or foreign attribute among it, is no timestamp.
  bool timestamped(CMS_SignerInfo* signer, X509* leaf) const {
    // The token sits in an unsigned attribute, which the signature doesn't cover. What ties it to
    // this signer is that it must be made over these signature bytes.
    const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
    if (signature == nullptr) return false;
    // Each search resumes after index at, with -1 for the start, so repeated attributes are all
    // tried until one token holds.
    for (int at = -1; (at = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, at)) >= 0;) {
      X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, at);
      for (int i = 0; attribute != nullptr && i < X509_ATTRIBUTE_count(attribute); ++i) {
        if (tokenHolds(X509_ATTRIBUTE_get0_type(attribute, i), signature, leaf)) return true;
      }
    }
    // Rejected tokens leave errors queued, which a later message would otherwise pick up.
    ERR_clear_error();
    return false;
  }

  bool tokenHolds(const ASN1_TYPE* value, const ASN1_OCTET_STRING* signature, X509* leaf) const {
    // A token is a SEQUENCE, and the union member read below is valid for that type alone.
    if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr) return false;
    // d2i_PKCS7 advances the pointer it gets, so it works on a copy and the attribute's own stays
    // put.
    const unsigned char* der = value->value.sequence->data;
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &der, value->value.sequence->length), PKCS7_free);
    if (!token) return false;
    // The authority's certificate is checked for time-stamping, so this
    // store keeps the purpose the verification sets.
    auto store = anchors(/*anyPurpose=*/false);
    if (!store.ok()) return false;
    TsVerifyPtr ctx(TS_VERIFY_CTX_new(), TS_VERIFY_CTX_free);
    if (!ctx) return false;
    // The signature flag checks the authority against the store, and the data flag hashes the
    // signer's signature and compares it with the digest in the token. No policy or nonce is asked
    // for.
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_store(ctx.get(), store->release());  // owned by ctx from here
    BIO* data = BIO_new_mem_buf(signature->data, signature->length);
    if (data == nullptr) return false;
    TS_VERIFY_CTX_set_data(ctx.get(), data);  // owned by ctx from here
    if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) return false;
    // The time is read only after the token has verified, since until then it is an unproven
    // claim.
    TstInfoPtr tst(PKCS7_to_TS_TST_INFO(token.get()), TS_TST_INFO_free);
    if (!tst) return false;
    const ASN1_GENERALIZEDTIME* when = TS_TST_INFO_get_time(tst.get());
    return when != nullptr && ASN1_TIME_compare(X509_get0_notBefore(leaf), when) <= 0 &&
           ASN1_TIME_compare(when, X509_get0_notAfter(leaf)) <= 0;
  }

  // Makes a new store per call, because tokenHolds gives its store away and the two callers need
  // different purposes.
  base::Result<StorePtr> anchors(bool anyPurpose = true) const {
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    if (!store) return invalid(opensslError());
    // CMS verification checks for e-mail protection by default; the use
    // checked here is code signing, below.
    if (anyPurpose) X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    if (anchorsPem_.empty()) return store;
    BioPtr in(BIO_new_mem_buf(anchorsPem_.data(), static_cast<int>(anchorsPem_.size())), BIO_free);
    while (true) {
      X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      int added = X509_STORE_add_cert(store.get(), cert);
      // The store holds its own reference, so this one is dropped whether or not the add
      // succeeded.
      X509_free(cert);
      if (added != 1) return invalid("a trust anchor doesn't load: " + opensslError());
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    return store;
  }

  const std::string anchorsPem_;
};

}  // namespace

std::unique_ptr<Verifier> NewVerifier(std::string anchorsPem) {
  return std::make_unique<CmsVerifier>(std::move(anchorsPem));
}

Verifier& Default() {
  // Made on first use, once even when threads race, and never destroyed, so code that runs at exit
  // can still use it.
  static Verifier* verifier = [] {
    std::string pem;
    if (std::string_view(TAVILO_TRUST_ANCHORS).size() > 0) {
      // The signature size limit bounds this file too. If the read fails, pem stays empty and the
      // verifier has no anchor to accept a chain with.
      auto read = base::ReadFile(TAVILO_TRUST_ANCHORS, kMaxSignatureBytes);
      if (read.ok()) pem = std::move(read).value();
    }
    return NewVerifier(std::move(pem)).release();
  }();
  return *verifier;
}

}  // namespace platform::authenticode
