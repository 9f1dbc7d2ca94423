/*
 * Exercises the archive's digest check and its unpacking on real files in a temporary folder. The
 * zip files come from MakeZip or ReleaseMaker, and some are then altered in place by
 * SetDeclaredSize or restamp. Unpack is judged by its error and by the files it leaves behind:
 * entries are written in archive order, so a bad entry between the console and the windowed build
 * shows where unpacking stopped. Each call needs a destination that isn't there yet, which is why
 * the loops give every round its own folder name.
 */
#include "internal/update/archive.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/update/release_maker.h"

namespace update {
namespace {

using Kind = ZipEntry::Kind;

// Sorted, because a directory iterator gives names in no fixed order. The error_code overload
// turns a folder that can't be opened into an empty list, so an empty result alone doesn't prove
// that the folder exists.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Rewrites the system and the external attributes that the archive records
// for `name`, as another system's zip program would have written them.
void restamp(const std::string& path, const std::string& name, zip_uint8_t system, zip_uint32_t attributes) {
  // The ASSERT macros return without a value, so this helper has to be void. A failure leaves the
  // helper only, and the calling test goes on.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), 0, &err);
  ASSERT_NE(za, nullptr);
  zip_int64_t index = zip_name_locate(za, name.c_str(), 0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, system, attributes), 0);
  ASSERT_EQ(zip_close(za), 0);
}

// GoogleTest builds a new fixture for each test, so `n` starts at 0 every time. zip() and the
// numbered staging folders draw on the same counter, which keeps their paths apart within a test.
class ArchiveTest : public ::testing::Test {
 protected:
  std::string zip(const std::vector<ZipEntry>& entries) {
    std::string path = dir.Path("a" + std::to_string(++n) + ".zip");
    EXPECT_FALSE(MakeZip(path, entries));
    return path;
  }
  base::TempDir dir;
  int n = 0;
  const ZipEntry console{"tavilo.exe", "console"};
  const ZipEntry windowed{"tavilo-app.exe", "windowed"};
};

TEST_F(ArchiveTest, DigestAndCheckAgainstTheManifest) {
  std::string path = dir.Path("f");
  ASSERT_FALSE(base::WriteFileAtomic(path, "abc"));
  FileDigest d = Digest(path);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d.bytes, 3);

  // CheckArchive compares size and digest alone, so the URL may stay empty. The two copies below
  // each spoil one of them: a size of 4 with the right digest, then a first digit 'c' instead of
  // 'b' with the right size.
  Manifest m{"0.2.0", "", d.sha256, 3, "production"};
  EXPECT_FALSE(CheckArchive(m, path));
  Manifest longer = m;
  longer.Size = 4;
  EXPECT_TRUE(CheckArchive(longer, path) == ErrMismatch);
  Manifest other = m;
  other.SHA256[0] = 'c';
  EXPECT_TRUE(CheckArchive(other, path) == ErrMismatch);

  FileDigest missing = Digest(dir.Path("none"));
  EXPECT_TRUE(missing.error);
  EXPECT_EQ(missing.sha256, "");
  EXPECT_EQ(missing.bytes, 0);
  base::Error err = CheckArchive(m, dir.Path("none"));
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrMismatch)) << "the open error comes unchanged";
}

TEST_F(ArchiveTest, GoodReleaseUnpacksEveryFile) {
  ReleaseMaker maker(dir.path());
  Release r = maker.Make("0.2.0");
  std::string staging = dir.Path("staging");
  ASSERT_FALSE(Unpack(r.archive, staging, "tavilo"));
  // Make signs each .exe and adds its .p7s, but not the licence, so three files become five
  // entries.
  EXPECT_EQ(listing(staging), (std::vector<std::string>{"LICENSE.txt", "tavilo-app.exe", "tavilo-app.exe.p7s",
                                                        "tavilo.exe", "tavilo.exe.p7s"}));
  EXPECT_EQ(*base::ReadFile(staging + "/tavilo.exe"), "MZ console build 0.2.0");
  struct stat st;
  ASSERT_EQ(stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((staging + "/tavilo.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The bad entry lies between the two builds. Finding tavilo.exe alone afterwards proves both that
// the entry written earlier stays on disk and that nothing from the bad one onwards was written.
TEST_F(ArchiveTest, UnexpectedEntriesAreRefusedAndLaterOnesNotWritten) {
  struct Case {
    const char* name;
    ZipEntry bad;
  };
  // On Windows a backslash separates folders and "C:x.exe" names a file on a drive, so both would
  // leave the flat folder though they hold no slash. TAVILO.EXE clashes with the console entry
  // already written.
  const Case cases[] = {
      {"nested name", {"a/b.exe", "x"}},
      {"backslash", {"a\\b.exe", "x"}},
      {"parent", {"..", "x"}},
      {"dot", {".", "x"}},
      {"drive", {"C:x.exe", "x"}},
      {"absolute", {"/etc/x", "x"}},
      {"folder", {"sub/", "", Kind::kFolder}},
      {"symbolic link", {"link.dll", "/etc/passwd", Kind::kSymlink}},
      {"same name in another case", {"TAVILO.EXE", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string staging = dir.Path(std::string("s-") + std::to_string(++n));
    std::string archive = zip({console, c.bad, windowed});
    base::Error err = Unpack(archive, staging, "tavilo");
    EXPECT_TRUE(base::Is(err, ErrMismatch));
    std::string name = c.bad.kind == Kind::kFolder ? "sub/" : c.bad.name;
    EXPECT_EQ(err.Text(), "the download doesn't match its manifest: unexpected entry " + base::Quote(name));
    EXPECT_EQ(listing(staging), std::vector<std::string>{"tavilo.exe"});
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("x"))) << "nothing outside the staging folder";
}

// What other systems' zip programs record: a Unix mode in the upper half of
// the attributes wherever one is there, the DOS folder bit in the lower.
TEST_F(ArchiveTest, EntryKindsAreReadForEverySystemThatRecordsThem) {
  // The Unix mode is shifted into the upper 16 bits: S_IFLNK | 0777 is 0xA1FF, so kLink is
  // 0xA1FF0000 and leaves the DOS bits below at 0.
  constexpr zip_uint32_t kLink = (S_IFLNK | 0777u) << 16, kFile = (S_IFREG | 0644u) << 16;
  constexpr zip_uint32_t kFifo = (S_IFIFO | 0644u) << 16, kDosFolder = 0x10, kDosArchive = 0x20;
  struct Case {
    const char* name;
    zip_uint8_t system;
    zip_uint32_t attributes;
    bool accepted;
  };
  // A file type in the upper half counts whichever system is recorded, so the NTFS row is refused
  // although its lower half looks like a plain file. The Amiga row has neither a mode nor a DOS
  // bit and passes as a regular file.
  const Case cases[] = {
      {"macOS symbolic link", ZIP_OPSYS_OS_X, kLink, false},
      {"macOS file", ZIP_OPSYS_OS_X, kFile, true},
      {"BeOS symbolic link", ZIP_OPSYS_BEOS, kLink, false},
      {"OpenVMS named pipe", ZIP_OPSYS_OPENVMS, kFifo, false},
      {"NTFS writer with a Unix link mode", ZIP_OPSYS_WINDOWS_NTFS, kLink | kDosArchive, false},
      {"DOS folder", ZIP_OPSYS_DOS, kDosFolder, false},
      {"Unix writer with the DOS folder bit", ZIP_OPSYS_UNIX, ((S_IFDIR | 0755u) << 16) | kDosFolder, false},
      {"DOS file", ZIP_OPSYS_DOS, kDosArchive, true},
      {"Amiga file without a mode", ZIP_OPSYS_AMIGA, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string staging = dir.Path(std::string("k-") + std::to_string(++n));
    std::string archive = zip({console, {"lib.dll", "x"}, windowed});
    restamp(archive, "lib.dll", c.system, c.attributes);
    base::Error err = Unpack(archive, staging, "tavilo");
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "the download doesn't match its manifest: unexpected entry \"lib.dll\"");
      EXPECT_EQ(listing(staging), std::vector<std::string>{"tavilo.exe"});
    }
  }
}

// Names that Windows holds for one file: letter case is compared over
// Unicode, not ASCII alone.
TEST_F(ArchiveTest, NamesThatDifferOnlyInCaseAreOneFileInAnyScript) {
  struct Case {
    const char* first;
    const char* second;
    bool clash;
  };
  const Case cases[] = {
      {"\u00c9.dll", "\u00e9.dll", true},                 // É, é
      {"\u0394\u03b1.dll", "\u03b4\u0391.dll", true},   // Greek
      {"\u0416.dll", "\u0436.dll", true},                 // Cyrillic
      {"\u00e9.dll", "e\u0301.dll", false},               // composed and decomposed stay two names
      {"a.dll", "b.dll", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    std::string staging = dir.Path(std::string("u-") + std::to_string(++n));
    base::Error err = Unpack(zip({console, {c.first, "1"}, {c.second, "2"}, windowed}), staging, "tavilo");
    if (c.clash) {
      EXPECT_EQ(err.Text(), "the download doesn't match its manifest: unexpected entry " + base::Quote(c.second));
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

TEST_F(ArchiveTest, DeclaredSizesAreBoundedBeforeWriting) {
  // Exactly 1 GiB in all passes the bound (the entry then fails its length
  // check); one byte more is refused before anything of it is written.
  std::string exact = zip({console, {"a.dll", "a"}, {"b.dll", "b"}, windowed});
  ASSERT_FALSE(SetDeclaredSize(exact, "a.dll", 1u << 29));
  // 7 + 2^29 + (2^29 - 7) is exactly 2^30; the 7 are the bytes of the console entry, which counts
  // too.
  ASSERT_FALSE(SetDeclaredSize(exact, "b.dll", (1u << 29) - 7));
  base::Error err = Unpack(exact, dir.Path("exact"), "tavilo");
  EXPECT_NE(err.Text(), "the download doesn't match its manifest: too large");
  EXPECT_TRUE(err);

  // A zip bomb declares its real size: refused before it is written.
  std::string bomb = zip({console, {"big.dll", std::string(4096, 'z')}, windowed});
  ASSERT_FALSE(SetDeclaredSize(bomb, "big.dll", (1u << 30) + 1));
  err = Unpack(bomb, dir.Path("bomb"), "tavilo");
  EXPECT_TRUE(base::Is(err, ErrMismatch));
  EXPECT_EQ(err.Text(), "the download doesn't match its manifest: too large");
  EXPECT_EQ(listing(dir.Path("bomb")), std::vector<std::string>{"tavilo.exe"});

  std::string total = zip({console, {"a.dll", std::string(10, 'a')}, {"b.dll", "b"}, windowed});
  // 7 + 10 + (2^30 - 10 - 7 + 1) is 2^30 + 1: b.dll would fit on its own but not on top of the
  // entries before it. The sum grows entry by entry, so a.dll is already written when b.dll is
  // refused.
  ASSERT_FALSE(SetDeclaredSize(total, "b.dll", (1u << 30) - 10 - 7 + 1));
  err = Unpack(total, dir.Path("total"), "tavilo");
  EXPECT_EQ(err.Text(), "the download doesn't match its manifest: too large");
  EXPECT_EQ(listing(dir.Path("total")), (std::vector<std::string>{"a.dll", "tavilo.exe"}));
}

TEST_F(ArchiveTest, EntryThatLiesAboutItsSizeFails) {
  struct Case {
    const char* name;
    uint32_t declared;
  };
  const Case cases[] = {{"larger than its claim", 100}, {"shorter than its claim", 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = zip({console, {"data.dll", std::string(1000, 'd')}, windowed});
    ASSERT_FALSE(SetDeclaredSize(archive, "data.dll", c.declared));
    std::string staging = dir.Path(std::string("lie-") + std::to_string(c.declared));
    base::Error err = Unpack(archive, staging, "tavilo");
    EXPECT_TRUE(err);
    auto written = base::ReadFile(staging + "/data.dll");
    // At most one byte past the claim may reach the disk, 101 bytes in the first case, since one
    // extra byte is enough to tell that the entry is too long. The file may also be missing, so
    // only a readable one is measured.
    if (written.ok()) { EXPECT_LE(written->size(), c.declared + 1u); }
    EXPECT_FALSE(std::filesystem::exists(staging + "/tavilo-app.exe"));
  }
}

TEST_F(ArchiveTest, BothBuildsMustBeThere) {
  std::string noApp = zip({console, {"LICENSE.txt", "l"}});
  base::Error err = Unpack(noApp, dir.Path("noapp"), "tavilo");
  EXPECT_EQ(err.Text(), "the download doesn't match its manifest: no tavilo-app.exe");
  // That a build is missing shows only at the end of the archive, so the other files are already
  // on disk.
  EXPECT_EQ(listing(dir.Path("noapp")), (std::vector<std::string>{"LICENSE.txt", "tavilo.exe"}));

  std::string noConsole = zip({windowed});
  EXPECT_EQ(Unpack(noConsole, dir.Path("noconsole"), "tavilo").Text(),
            "the download doesn't match its manifest: no tavilo.exe");

  // The required names are matched without regard to case, as Windows would find them.
  std::string upper = zip({{"Tavilo.EXE", "c"}, {"TAVILO-APP.exe", "w"}});
  EXPECT_FALSE(Unpack(upper, dir.Path("upper"), "tavilo"));
}

TEST_F(ArchiveTest, ExistingDestinationOrBadArchiveWritesNothing) {
  std::string archive = zip({console, windowed});
  ASSERT_FALSE(base::MakeDirs(dir.Path("exists")));
  base::Error err = Unpack(archive, dir.Path("exists"), "tavilo");
  EXPECT_TRUE(err);
  // An existing folder is no fault of the archive, so the error isn't ErrMismatch and a caller can
  // tell the two apart.
  EXPECT_FALSE(base::Is(err, ErrMismatch));
  EXPECT_TRUE(listing(dir.Path("exists")).empty());

  // A symlink where the staging folder goes is not followed either.
  ASSERT_FALSE(base::MakeDirs(dir.Path("elsewhere")));
  ASSERT_EQ(symlink(dir.Path("elsewhere").c_str(), dir.Path("linked").c_str()), 0);
  EXPECT_TRUE(Unpack(archive, dir.Path("linked"), "tavilo"));
  EXPECT_TRUE(listing(dir.Path("elsewhere")).empty());

  ASSERT_FALSE(base::WriteFileAtomic(dir.Path("junk.zip"), "not a zip at all"));
  err = Unpack(dir.Path("junk.zip"), dir.Path("junk"), "tavilo");
  EXPECT_TRUE(base::Is(err, ErrMismatch));
  EXPECT_EQ(err.Text().rfind("the download doesn't match its manifest: ", 0), 0u) << err.Text();
  // An archive that can't be opened fails before any destination is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("junk")));
}

}  // namespace
}  // namespace update
