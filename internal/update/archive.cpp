/*
 * Checks a downloaded zip archive against its manifest and unpacks it into a new folder.
 * CheckArchive compares size and SHA-256; Unpack takes no manifest and doesn't repeat that check,
 * so it is a separate call that belongs first. Unpack goes through the entries in order, refuses
 * one whose name, type or declared size doesn't fit before writing it, and at the end looks for
 * the two programs it expects. A failure part way leaves the destination with what was written so
 * far.
 */
#include "internal/update/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "internal/base/fd.h"
#include "internal/base/format.h"

namespace update {

const base::Error ErrMismatch = base::Error::New("the download doesn't match its manifest");

namespace {

constexpr size_t kBufferBytes = 64 * 1024;

base::Error errnoError(const std::string& what, int err) {
  return base::Error::New(what + ": " + std::strerror(err));
}

using Fd = base::Fd;

// The name folded case by case over Unicode, one code point at a time as
// Windows compares file names ("É.dll" and "é.dll" are one file there).
// Bytes that aren't UTF-8 are kept as they are.
std::string folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i past the character or the bad bytes, and gives a negative c for the latter, so the
    // loop advances either way.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    // Simple folding turns one code point into one, so "ß" stays as it is and doesn't become "ss".
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
    if (error) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
  }
  return out;
}

// A flat file name: no separator, no drive, not "." or "..".
bool flatName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// Whether the entry's recorded mode is a plain file. Unix-like systems
// (macOS among them) keep a Unix mode in the upper half of the external
// attributes, and some DOS-family writers do too; the lower half holds the
// DOS attributes, whose folder bit every writer sets for a folder.
bool regularEntry(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  // A mode of 0100644 is a plain file, while a symbolic link (0120777) is refused. A type of zero
  // means no Unix file type was recorded, and the DOS bit below decides.
  const auto mode = static_cast<mode_t>(attributes >> 16);
  if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) return false;
  constexpr zip_uint32_t kDosDirectory = 0x10;
  return (attributes & kDosDirectory) == 0;
}

base::Error extract(zip_t* za, zip_uint64_t index, uint64_t declared, int folder, const std::string& name) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(za, index, 0), zip_fclose);
  if (!entry) return base::Errorf("open %s in the archive: %s", name, zip_strerror(za));
  // Created relative to the open folder, so the file lands there even if the path is renamed
  // meanwhile. O_EXCL refuses a name that already exists, so nothing is overwritten.
  Fd out(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return errnoError("create " + name, errno);
  std::unique_ptr<char[]> buf(new char[kBufferBytes]);
  // One byte past the declared size, so an entry that runs long is seen.
  uint64_t left = declared + 1;
  uint64_t total = 0;
  while (left > 0) {
    zip_int64_t n = zip_fread(entry.get(), buf.get(), std::min<uint64_t>(left, kBufferBytes));
    if (n < 0) return base::Errorf("read %s: %s", name, zip_file_strerror(entry.get()));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
    // write may take fewer bytes than asked, so it goes on from off until the block is out.
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = write(out.get(), buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errnoError("write " + name, errno);
      }
      off += w;
    }
  }
  // Catches both cases: a short entry stops at n == 0 with a smaller total, and a long one stops
  // at declared + 1.
  if (total != declared) return base::Errorf("read %s: its length differs from its record", name);
  if (out.Close() != 0) return errnoError("close " + name, errno);
  // release() gives up ownership, so the entry isn't closed a second time on return. The explicit
  // close is there for its result.
  if (zip_fclose(entry.release()) != 0) return base::Errorf("read %s: %s", name, zip_strerror(za));
  return {};
}

}  // namespace

FileDigest Digest(const std::string& path) {
  FileDigest d;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    d.error = errnoError("open " + path, errno);
    return d;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    d.error = base::Error::New("SHA-256 is unavailable");
    return d;
  }
  std::unique_ptr<char[]> buf(new char[kBufferBytes]);
  while (true) {
    ssize_t n = read(fd.get(), buf.get(), kBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      // After a read error, bytes and sha256 are still filled in from what was read so far, so a
      // caller must look at error first.
      d.error = errnoError("read " + path, errno);
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    d.bytes += n;
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    d.sha256 += digits[md[i] >> 4];
    d.sha256 += digits[md[i] & 15];
  }
  return d;
}

base::Error CheckArchive(const Manifest& manifest, const std::string& path) {
  FileDigest d = Digest(path);
  if (d.error) return d.error;
  // The digests are compared as text, and Digest writes lower-case digits, so the manifest's must
  // be lower case as well.
  if (d.bytes != manifest.Size || d.sha256 != manifest.SHA256) return ErrMismatch;
  return {};
}

base::Error Unpack(const std::string& archive, const std::string& destination, std::string_view folderName) {
  int zerr = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr), zip_discard);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    base::Error err = base::Errorf("%w: %v", ErrMismatch, std::string(zip_error_strerror(&e)));
    zip_error_fini(&e);
    return err;
  }
  // Fails if the destination exists, so unpacking starts with a new folder and old files can't mix
  // with the new ones.
  if (mkdir(destination.c_str(), 0755) != 0) return errnoError("mkdir " + destination, errno);
  Fd folder(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errnoError("open " + destination, errno);

  std::set<std::string> seen;
  uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
        (st.valid & ZIP_STAT_SIZE) == 0) {
      return base::Errorf("%w: %v", ErrMismatch, std::string(zip_strerror(za.get())));
    }
    std::string name = st.name;
    std::string key = folded(name);
    // seen holds folded names, so an archive with both "A.dll" and "a.dll" is refused; on Windows
    // the two would be one file.
    if (!flatName(name) || !regularEntry(za.get(), index, name) || seen.count(key) != 0) {
      return base::Errorf("%w: unexpected entry %q", ErrMismatch, name);
    }
    seen.insert(key);
    total += st.size;
    // The entry's own size is tested too because a value near the top of 64 bits could wrap total
    // round to a small number. Both tests use declared sizes, which extract then holds the data
    // to.
    if (st.size > kMaxUnpackedBytes || total > kMaxUnpackedBytes) return base::Errorf("%w: too large", ErrMismatch);
    RETURN_IF_ERROR(extract(za.get(), index, st.size, folder.get(), name));
  }
  // Folded like the entries, so letter case doesn't matter. For the folder name "Foo", both
  // Foo.exe and Foo-app.exe must have been unpacked.
  for (const std::string& build : {std::string(folderName) + ".exe", std::string(folderName) + "-app.exe"}) {
    if (seen.count(folded(build)) == 0) return base::Errorf("%w: no %s", ErrMismatch, build);
  }
  return {};
}

}  // namespace update
