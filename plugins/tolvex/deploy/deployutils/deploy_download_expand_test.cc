/*
 * Tests Expand, UnTarGz, UnTar, Unzip and ExpandLimit by building archives on the fly with
 * libarchive's writer (or zlib for a bare gzip), running the expander on them, and checking the
 * resulting tree, file contents, permission bits, returned error text and captured main-log lines.
 * Each fixture test gets a fresh temp directory holding "dl" for downloads, "wd" as the
 * destination and "outside" as a sibling that must stay empty. Looping tests reset the destination
 * between cases, except where links placed in it must persist. Tree() and the "outside" directory
 * are how escapes would be detected.
 */
#include "plugins/tolvex/deploy/deployutils/deploy_download_expand.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin::deployutils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing_util::PermissionsOf;
using testing_util::ReadFile;

// Writes `content` to `path`, making its missing parent directories first.
void WriteFile(const std::string& path, std::string_view content) {
  // The throwing std::filesystem overload is used, so a failure to make the parents ends the test
  // with an exception rather than a later, confusing mismatch.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing_util::WriteFile(path, content);
}

// Covers both the kinds the expander creates and the kinds it must refuse; device, fifo and link
// entries can all be written here without root.
enum class Kind { kFile, kDir, kSymlink, kHardlink, kCharDev, kBlockDev, kFifo };
struct Entry {
  std::string name;
  Kind kind = Kind::kFile;
  std::string data;  // a file's content, a link's target
  // A file's size when it is to be zeros (data then empty): streamed, never held whole.
  uint64_t zeros = 0;
};
// The underlying values index verbs[] in HostileEntriesAreRefused, so the order kTarGz, kTar, kZip
// must match "untargz", "untar", "unzip".
enum class Form { kTarGz, kTar, kZip };

// Writes an archive with libarchive's writer: every entry kind can be made without root.
void WriteArchive(const std::string& path, Form form, const std::vector<Entry>& entries) {
  // The custom deleter frees the writer even when an ASSERT below returns early; such a failure
  // only leaves this helper, and the calling test goes on.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  if (form == Form::kZip) {
    ASSERT_EQ(archive_write_set_format_zip(a.get()), ARCHIVE_OK);
  } else {
    ASSERT_EQ(archive_write_set_format_pax_restricted(a.get()), ARCHIVE_OK);
    if (form == Form::kTarGz) {
      ASSERT_EQ(archive_write_add_filter_gzip(a.get()), ARCHIVE_OK);
    }
  }
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK)
      << archive_error_string(a.get());
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    // Entries carry 0644 (directories 0755), so the 0774 and 0744 checked later come from the
    // expander, not from the archive.
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    uint64_t size = 0;
    switch (e.kind) {
      case Kind::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A nonzero zeros wins over data: {"zeros", kFile, "", 64 MiB} declares 67108864 bytes
        // with no data string held.
        size = e.zeros != 0 ? e.zeros : e.data.size();
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        break;
      case Kind::kDir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case Kind::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case Kind::kHardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A hard link is typed as a regular file with a hardlink target; its size stays 0, so no
        // data follows its header.
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case Kind::kCharDev:
      case Kind::kBlockDev:
        archive_entry_set_filetype(entry.get(), e.kind == Kind::kCharDev ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case Kind::kFifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK)
        << e.name << ": " << archive_error_string(a.get());
    // Zeros are streamed in 1 MiB blocks, so 64 MiB takes 64 writes and never needs a 64 MiB
    // buffer.
    if (e.zeros != 0) {
      std::string block(1 << 20, '\0');
      for (uint64_t left = e.zeros; left > 0;) {
        // The last block is shorter when zeros is not a multiple of 1 MiB, e.g. 1.5 MiB writes 1
        // MiB then 512 KiB.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        ASSERT_EQ(archive_write_data(a.get(), block.data(), n), static_cast<la_ssize_t>(n));
        left -= n;
      }
    } else if (!e.data.empty() && e.kind == Kind::kFile) {
      ASSERT_EQ(archive_write_data(a.get(), e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
  }
  // Closing flushes the gzip trailer and tar end blocks; an archive left unclosed would be
  // truncated.
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
}

// Produces a gzip whose content is not a tar, to reach the "not a valid targz" path.
void WriteGzip(const std::string& path, const std::string& content) {
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, content.data(), static_cast<unsigned>(content.size())),
            static_cast<int>(content.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
}

// Everything below `dir`, relative, sorted; directories end in "/", links in "@".
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads make an unreadable or vanished directory yield a partial or empty
  // list instead of throwing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // is_symlink is tested first because is_directory follows links; the iterator does not descend
    // into linked directories by default, so "outside" is never listed through a link.
    if (it->is_symlink()) {
      rel += "@";
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  // Sorting makes the listing independent of readdir order.
  std::sort(out.begin(), out.end());
  return out;
}

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made 0700 so ExistingFilesAreEmptiedAndRewritten can show the destination's own mode is not
    // touched.
    ASSERT_EQ(mkdir(P("dl").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(P("wd").c_str(), 0700), 0);
    // A sibling of the destination: no archive may ever put anything here.
    ASSERT_EQ(mkdir(P("outside").c_str(), 0700), 0);
  }
  std::string P(const std::string& rel) const { return tmp_.Path(rel); }
  std::string Dest() const { return P("wd"); }

  testing_util::TempDir tmp_{"expand"};
  testing_util::LogCapture main_log_;
};

TEST_F(ExpandTest, ArchivesOfEachFormatAreExpandedWithExactModes) {
  const std::vector<Entry> entries = {
      {"app/", Kind::kDir},
      {"app/run.sh", Kind::kFile, "#!/bin/sh\necho hi\n"},
      {"app/conf/settings.json", Kind::kFile, "{\"a\":1}"},
      {"top.txt", Kind::kFile, std::string(100000, 'x')},
  };
  struct Case {
    Form form;
    std::string file;
  };
  const Case cases[] = {
      {Form::kTarGz, "artifact.tar.gz"},
      {Form::kTar, "artifact.tar"},
      {Form::kZip, "artifact.zip"},
      // The name does not matter, the content does.
      {Form::kTarGz, "artifact.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Recreated per case so Tree sees only this case's output plus the artifact itself.
    fs::remove_all(Dest());
    ASSERT_TRUE(fs::create_directory(Dest()));
    // The artifact is downloaded into the directory it expands into, and stays there.
    std::string file = Dest() + "/" + c.file;
    WriteArchive(file, c.form, entries);
    // Cleared per case so the final IsEmpty checks that this successful expansion logged nothing.
    main_log_.Clear();
    absl::Status st = Expand(file, Dest(), nullptr);
    ASSERT_TRUE(st.ok()) << st;
    EXPECT_THAT(Tree(Dest()),
                UnorderedElementsAre(c.file, "app/", "app/conf/", "app/conf/settings.json",
                                     "app/run.sh", "top.txt"));
    EXPECT_EQ(ReadFile(Dest() + "/app/run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(ReadFile(Dest() + "/top.txt"), std::string(100000, 'x'));
    EXPECT_EQ(PermissionsOf(Dest() + "/app"), 0774u);
    // Made as the parent of a file, not by an entry of its own.
    EXPECT_EQ(PermissionsOf(Dest() + "/app/conf"), 0774u);
    EXPECT_EQ(PermissionsOf(Dest() + "/app/run.sh"), 0744u);
    EXPECT_EQ(PermissionsOf(Dest() + "/top.txt"), 0744u);
    EXPECT_THAT(main_log_.Messages(), IsEmpty());
  }
}

// The old content is longer than "new", so an exact match proves the file was truncated, and its
// 0600 must become 0744; the "./" entry names the destination itself.
TEST_F(ExpandTest, ExistingFilesAreEmptiedAndRewritten) {
  WriteFile(Dest() + "/a.txt", "an older and much longer content");
  ASSERT_EQ(chmod((Dest() + "/a.txt").c_str(), 0600), 0);
  WriteArchive(P("dl/a.tgz"), Form::kTarGz, {{"./", Kind::kDir}, {"./a.txt", Kind::kFile, "new"}});
  ASSERT_TRUE(Expand(P("dl/a.tgz"), Dest(), nullptr).ok());
  EXPECT_EQ(ReadFile(Dest() + "/a.txt"), "new");
  EXPECT_EQ(PermissionsOf(Dest() + "/a.txt"), 0744u);
  EXPECT_EQ(PermissionsOf(Dest()), 0700u) << "the destination itself is left as it is";
}

TEST_F(ExpandTest, FilesOfOtherKindsStayAsDownloaded) {
  WriteFile(P("dl/notes.txt"), "just text\n");
  WriteGzip(P("dl/notes.txt.gz"), "gzip-compressed text, no tar inside\n");
  WriteFile(P("dl/empty"), "");
  // An empty file, plain text and a gzip without a tar: each returns OK and creates nothing.
  for (const char* name : {"notes.txt", "notes.txt.gz", "empty"}) {
    SCOPED_TRACE(name);
    main_log_.Clear();
    absl::Status st = Expand(P("dl/") + name, Dest(), nullptr);
    EXPECT_TRUE(st.ok()) << st;
    EXPECT_THAT(Tree(Dest()), IsEmpty());
  }
  EXPECT_EQ(ReadFile(P("dl/notes.txt")), "just text\n");
  // The log was cleared at the start of each pass, so this only sees what the "empty" pass logged.
  EXPECT_FALSE(main_log_.Has("not a valid targz")) << "the last file was no gzip at all";
  // Only a gzip without a tar inside is reported, then the other tests follow.
  main_log_.Clear();
  ASSERT_TRUE(Expand(P("dl/notes.txt.gz"), Dest(), nullptr).ok());
  // Exactly one line: the gzip report, with nothing from the later tar and zip tests.
  EXPECT_THAT(main_log_.Messages(), ElementsAre(HasSubstr("not a valid targz file ")));
}

// Archives that try to put something outside the destination or make something other than a
// directory or a regular file. Each fails without leaving anything outside.
TEST_F(ExpandTest, HostileEntriesAreRefused) {
  // want is a substring, so some cases pin the whole message and others only its distinctive part.
  struct Case {
    std::string label;
    Form form;
    std::vector<Entry> entries;
    std::string want;  // part of the error
  };
  // Used both as absolute entry names and as link targets, so any escape would land in this
  // watched directory.
  const std::string outside = P("outside");
  const Case cases[] = {
      {"dot-dot",
       Form::kTarGz,
       {{"../outside/evil.txt", Kind::kFile, "x"}},
       R"(untar/gz: entry "../outside/evil.txt" lies outside the destination directory)"},
      {"dot-dot inside a path",
       Form::kTar,
       {{"a/../../outside/evil.txt", Kind::kFile, "x"}},
       "untar/gz: entry \"a/../../outside/evil.txt\" lies outside"},
      {"absolute",
       Form::kTarGz,
       {{outside + "/evil.txt", Kind::kFile, "x"}},
       "untar/gz: entry \"" + outside + "/evil.txt\" lies outside"},
      {"dot-dot directory", Form::kTarGz, {{"../outside/d/", Kind::kDir}}, "lies outside"},
      {"symbolic link",
       Form::kTarGz,
       {{"link", Kind::kSymlink, outside}},
       "untar/gz: uknown type: 50 in link"},
      {"file through a link of the archive",
       Form::kTarGz,
       {{"link", Kind::kSymlink, outside}, {"link/evil.txt", Kind::kFile, "x"}},
       "untar/gz: uknown type: 50 in link"},
      {"hard link",
       Form::kTar,
       {{"a.txt", Kind::kFile, "a"}, {"hard", Kind::kHardlink, outside + "/evil.txt"}},
       "untar/gz: uknown type: 49 in hard"},
      {"character device",
       Form::kTarGz,
       {{"null", Kind::kCharDev}},
       "untar/gz: uknown type: 51 in null"},
      {"block device",
       Form::kTarGz,
       {{"disk", Kind::kBlockDev}},
       "untar/gz: uknown type: 52 in disk"},
      {"named pipe", Form::kTar, {{"fifo", Kind::kFifo}}, "untar/gz: uknown type: 54 in fifo"},
      {"zip dot-dot",
       Form::kZip,
       {{"../outside/evil.txt", Kind::kFile, "x"}},
       "unzip: entry \"../outside/evil.txt\" lies outside"},
      {"zip absolute",
       Form::kZip,
       {{outside + "/evil.txt", Kind::kFile, "x"}},
       "unzip: entry \"" + outside + "/evil.txt\" lies outside"},
      {"zip symbolic link",
       Form::kZip,
       {{"link", Kind::kSymlink, outside}, {"link/evil.txt", Kind::kFile, "x"}},
       "unzip: unsupported entry type: symbolic link in link"},
  };
  const std::string verbs[] = {"untargz", "untar", "unzip"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(Dest());
    ASSERT_TRUE(fs::create_directory(Dest()));
    // Written into "dl", not the destination, so Tree(Dest()) holds only what the expansion made.
    std::string file = P("dl/hostile");
    WriteArchive(file, c.form, c.entries);
    main_log_.Clear();
    absl::Status st = Expand(file, Dest(), nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.message(), HasSubstr(c.want));
    std::string verb = verbs[static_cast<int>(c.form)];
    // The single main-log line repeats the returned message verbatim, prefixed by the verb
    // matching the archive's form.
    EXPECT_THAT(main_log_.Messages(), ElementsAre("failed to " + verb + " " + file + " to " +
                                                  Dest() + ", err " + std::string(st.message())));
    EXPECT_THAT(Tree(outside), IsEmpty());
    // Entries before the refused one may stay; nothing of the refused kind does.
    for (const std::string& made : Tree(Dest())) EXPECT_EQ(made, "a.txt");
  }
}

// The links are made with symlink() because archive links are refused; dirlink points at
// "outside", filelink at a file there that does not exist.
TEST_F(ExpandTest, NothingIsCreatedThroughALinkAlreadyInTheDestination) {
  // Links that an earlier step (not an archive: those are refused) left in the destination.
  ASSERT_EQ(symlink(P("outside").c_str(), (Dest() + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((P("outside") + "/file.txt").c_str(), (Dest() + "/filelink").c_str()), 0);
  struct Case {
    std::string label;
    Entry entry;
    std::string want;
  };
  const Case cases[] = {
      {"file below a link", {"dirlink/evil.txt", Kind::kFile, "x"}, "symbolic link"},
      {"directory below a link", {"dirlink/sub/", Kind::kDir}, "symbolic link"},
      {"deeper below a link", {"dirlink/a/b/evil.txt", Kind::kFile, "x"}, "symbolic link"},
      {"file over a link", {"filelink", Kind::kFile, "x"}, "too many levels of symbolic links"},
      {"directory over a link", {"dirlink/", Kind::kDir}, "symbolic link"},
  };
  // The destination is not reset here, so both links persist across every case; each case
  // overwrites dl/a.tgz.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteArchive(P("dl/a.tgz"), Form::kTarGz, {c.entry});
    absl::Status st = Expand(P("dl/a.tgz"), Dest(), nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.message(), HasSubstr(c.want));
    EXPECT_THAT(Tree(P("outside")), IsEmpty());
  }
}

TEST_F(ExpandTest, ExpandedSizeIsBounded) {
  // 64 MiB of zeros squeeze into about 64 KiB.
  constexpr uint64_t kBig = uint64_t{64} << 20;
  WriteArchive(P("dl/bomb.tgz"), Form::kTarGz,
               {{"small.txt", Kind::kFile, "ok"}, {"zeros", Kind::kFile, "", kBig}});
  uint64_t archive_size = fs::file_size(P("dl/bomb.tgz"));
  // Guarantees real compression: with the archive under kBig/100, about 671 KB, the limit 1048576
  // + 2 × archive_size stays under about 2.4 MB, far below 64 MiB.
  ASSERT_LT(archive_size, kBig / 100);

  ExpandLimit limit{.base_bytes = 1 << 20, .ratio = 2};
  absl::Status st = Expand(P("dl/bomb.tgz"), Dest(), nullptr, limit);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("untar/gz: expanded size exceeds the limit of " +
                                      std::to_string(limit.MaxBytesFor(archive_size)) + " bytes"));
  EXPECT_THAT(st.message(), HasSubstr("at zeros"));
  // Stopped at the limit, not after writing everything.
  EXPECT_LE(fs::file_size(Dest() + "/zeros"), limit.MaxBytesFor(archive_size));

  // Exactly at the limit is allowed; one byte less is not.
  WriteArchive(P("dl/exact.tar"), Form::kTar,
               {{"a", Kind::kFile, "12345"}, {"b", Kind::kFile, "678"}});
  // Contents total 8 bytes (5 + 3); with ratio 0 the limit is the base alone, whatever the tar's
  // size.
  uint64_t tar_size = fs::file_size(P("dl/exact.tar"));
  // The base alone here (ratio 0): the tar is bigger than its contents.
  EXPECT_TRUE(UnTar(P("dl/exact.tar"), Dest(), {.base_bytes = 8, .ratio = 0}).ok());
  // At base 7, a (5 bytes) fits, and b brings the total to 8 > 7, so the error names b; this run
  // overwrites the a and b from the run before.
  absl::Status over = UnTar(P("dl/exact.tar"), Dest(), {.base_bytes = 7, .ratio = 0});
  EXPECT_THAT(over.message(), HasSubstr("at b"));
  EXPECT_GT(tar_size, 0u);

  // The same for zip.
  WriteArchive(P("dl/bomb.zip"), Form::kZip, {{"zeros", Kind::kFile, "", kBig}});
  // The zip's own size differs, but the limit stays around a few MB against 64 MiB of zeros.
  absl::Status zip = Unzip(P("dl/bomb.zip"), Dest(), limit);
  EXPECT_THAT(zip.message(), HasSubstr("unzip: expanded size exceeds the limit"));
}

TEST(ExpandLimitTest, DefaultIsOneGibPlus200TimesTheArchive) {
  ExpandLimit limit;
  EXPECT_EQ(limit.MaxBytesFor(0), uint64_t{1} << 30);
  EXPECT_EQ(limit.MaxBytesFor(1 << 20), (uint64_t{1} << 30) + 200 * (uint64_t{1} << 20));
  // 200 × 2^62 overflows 64 bits, so the result must clamp to the maximum rather than wrap.
  EXPECT_EQ(limit.MaxBytesFor(uint64_t{1} << 62), ~uint64_t{0}) << "saturates";
}

TEST_F(ExpandTest, BrokenArchivesFailWithTheReadersError) {
  // A valid archive cut short in the middle of a file's data.
  std::string data;
  // Concatenated decimal multiples of 7919 until at least 300000 bytes; cutting at 100000 leaves
  // the header readable but the data short.
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i * 7919);
  WriteArchive(P("dl/full.tar"), Form::kTar, {{"big", Kind::kFile, data}});
  fs::copy_file(P("dl/full.tar"), P("dl/cut.tar"));
  fs::resize_file(P("dl/cut.tar"), 100000);
  absl::Status st = Expand(P("dl/cut.tar"), Dest(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("untar/gz: Copy() failed: "));
  // The cut file is a plain tar, so the failure is logged under "untar".
  EXPECT_TRUE(main_log_.Has("failed to untar " + P("dl/cut.tar")));

  // Unpacking a file of the wrong kind directly.
  WriteFile(P("dl/text"), "not an archive");
  // Text has no readable header, so the first read of an entry fails.
  EXPECT_THAT(UnTarGz(P("dl/text"), Dest()).message(), HasSubstr("untar/gz: Next() failed: "));
  EXPECT_FALSE(Unzip(P("dl/text"), Dest()).ok());
  // A nonexistent archive is an error, not a silent no-op.
  EXPECT_FALSE(UnTar(P("dl/missing"), Dest()).ok());
}

}  // namespace
}  // namespace tolvex::plugin::deployutils
