// The results file under every kind of name: what is replaced, what is
// written in place, what is left alone, and that no temporary file stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "evaluation/ResultsWriter.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void writeText(const fs::path& file, const std::string& text) {
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr) << file;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Sets or clears the immutable flag (which even root cannot write through);
// false where the file system or the process's rights do not allow it.
bool setImmutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Writes two lines to `name` and commits; the result of open() and commit().
struct Outcome {
  bool opened = false, committed = false;
};
Outcome writeTwoLines(const std::string& name, bool anonymous) {
  ResultsWriter out(name, anonymous);
  Outcome o;
  o.opened = out.open();
  if (!o.opened) return o;
  out.line("first");
  out.line("second");
  o.committed = out.commit();
  return o;
}

const std::string kWritten = "first\nsecond\n";

struct TargetCase {
  const char* name;
  // Prepares the directory; returns the name to write (relative to it).
  std::function<std::string(const fs::path&)> prepare;
  Outcome expected;
  // Checks the directory afterwards.
  std::function<void(const fs::path&)> check;
};

TEST(ResultsWriter, EveryKindOfNameWithAnonymousAndNamedTemporaryFiles) {
  const std::string longName(255, 'r');
  const std::vector<TargetCase> cases = {
      {"absent file: created", [](const fs::path&) { return std::string("r.txt"); }, {true, true},
       [](const fs::path& d) {
         EXPECT_EQ(test::readFile(d / "r.txt"), kWritten);
         EXPECT_EQ(namesIn(d), std::vector<std::string>{"r.txt"});
       }},
      {"regular file: replaced",
       [](const fs::path& d) {
         writeText((d / "r.txt"), "old results and more than the new ones\n");
         return std::string("r.txt");
       },
       {true, true},
       [](const fs::path& d) {
         EXPECT_EQ(test::readFile(d / "r.txt"), kWritten);
         EXPECT_EQ(namesIn(d), std::vector<std::string>{"r.txt"});
       }},
      {"255-byte name, absent", [longName](const fs::path&) { return longName; }, {true, true},
       [longName](const fs::path& d) {
         EXPECT_EQ(test::readFile(d / longName), kWritten);
         EXPECT_EQ(namesIn(d), std::vector<std::string>{longName});
       }},
      {"255-byte name, replaced",
       [longName](const fs::path& d) {
         writeText((d / longName), "old\n");
         return longName;
       },
       {true, true},
       [longName](const fs::path& d) {
         EXPECT_EQ(test::readFile(d / longName), kWritten);
         EXPECT_EQ(namesIn(d), std::vector<std::string>{longName});
       }},
      {"link to a file in another folder: the file replaced, the link kept",
       [](const fs::path& d) {
         fs::create_directory(d / "data");
         writeText((d / "data" / "r.txt"), "old\n");
         fs::create_symlink("data/r.txt", d / "link");
         return std::string("link");
       },
       {true, true},
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_EQ(fs::read_symlink(d / "link"), "data/r.txt");
         EXPECT_EQ(test::readFile(d / "data" / "r.txt"), kWritten);
         EXPECT_EQ(namesIn(d / "data"), std::vector<std::string>{"r.txt"});
       }},
      {"chain of links, the last dangling: the file created where it ends",
       [](const fs::path& d) {
         fs::create_directory(d / "data");
         fs::create_symlink("data/first", d / "link");
         fs::create_symlink("second", d / "data" / "first");
         return std::string("link");
       },
       {true, true},
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_TRUE(fs::is_symlink(d / "data" / "first"));
         EXPECT_EQ(test::readFile(d / "data" / "second"), kWritten);
       }},
      {"a loop of links: refused",
       [](const fs::path& d) {
         fs::create_symlink("b", d / "a");
         fs::create_symlink("a", d / "b");
         return std::string("a");
       },
       {false, false},
       [](const fs::path& d) { EXPECT_EQ(namesIn(d), (std::vector<std::string>{"a", "b"})); }},
      {"FIFO without a reader: refused at once, not replaced",
       [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
         return std::string("fifo");
       },
       {false, false},
       [](const fs::path& d) {
         EXPECT_EQ(fs::status(d / "fifo").type(), fs::file_type::fifo);
         EXPECT_EQ(namesIn(d), std::vector<std::string>{"fifo"});
       }},
      {"directory: refused", [](const fs::path& d) {
         fs::create_directory(d / "folder");
         return std::string("folder");
       },
       {false, false},
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_directory(d / "folder"));
         EXPECT_EQ(namesIn(d), std::vector<std::string>{"folder"});
       }},
      {"missing folder: refused", [](const fs::path&) { return std::string("no-such-folder/r.txt"); },
       {false, false}, [](const fs::path& d) { EXPECT_TRUE(namesIn(d).empty()); }},
  };
  for (const bool anonymous : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (anonymous ? " (anonymous temporary)" : " (named temporary)"));
      test::TempDir dir;
      const std::string name = c.prepare(dir.path());
      const Outcome o = writeTwoLines((dir.path() / name).string(), anonymous);
      EXPECT_EQ(o.opened, c.expected.opened);
      EXPECT_EQ(o.committed, c.expected.committed);
      c.check(dir.path());
    }
  }
}

TEST(ResultsWriter, AReplacedFileKeepsItsPermissions) {
  for (const bool anonymous : {true, false}) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
      SCOPED_TRACE(std::to_string(mode) + (anonymous ? " (anonymous temporary)" : " (named temporary)"));
      test::TempDir dir;
      const fs::path target = dir.path() / "r.txt";
      writeText(target, "old\n");
      ASSERT_EQ(::chmod(target.c_str(), mode), 0);
      const Outcome o = writeTwoLines(target.string(), anonymous);
      EXPECT_TRUE(o.committed);
      EXPECT_EQ(test::readFile(target), kWritten);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, mode);
    }
  }
}

TEST(ResultsWriter, AFifoWithAReaderIsWrittenAndStaysAFifo) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The reader opens first; the few bytes fit in the pipe, so it reads them
  // once the writer is done.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const Outcome o = writeTwoLines(fifo.string(), true);
  EXPECT_TRUE(o.opened);
  EXPECT_TRUE(o.committed);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(text, kWritten);
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"fifo"});
}

TEST(ResultsWriter, DevicesAreWrittenInPlaceAndNeverReplaced) {
  test::TempDir dir;
  // Copies of the null and full devices, so that a fault could only ever
  // replace these.
  const fs::path null = dir.path() / "null", full = dir.path() / "full";
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "device nodes cannot be made here";
  const Outcome toNull = writeTwoLines(null.string(), true);
  EXPECT_TRUE(toNull.opened);
  EXPECT_TRUE(toNull.committed);
  // A device that takes no data: the write fails, the device stays.
  const Outcome toFull = writeTwoLines(full.string(), true);
  EXPECT_TRUE(toFull.opened);
  EXPECT_FALSE(toFull.committed);
  EXPECT_EQ(fs::status(null).type(), fs::file_type::character);
  EXPECT_EQ(fs::status(full).type(), fs::file_type::character);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"full", "null"}));
}

TEST(ResultsWriter, AFileThatMayNotBeWrittenIsLeftUntouched) {
  test::TempDir dir;
  const fs::path target = dir.path() / "r.txt";
  writeText(target, "old\n");
  ::chmod(target.c_str(), 0444);
  // Root writes past the permission bits; the immutable flag holds it back.
  const bool root = ::geteuid() == 0;
  if (root && !setImmutable(target, true)) GTEST_SKIP() << "root, and no immutable flag here";
  for (const bool anonymous : {true, false}) {
    const Outcome o = writeTwoLines(target.string(), anonymous);
    EXPECT_FALSE(o.opened);
    EXPECT_EQ(test::readFile(target), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
  }
  if (root) setImmutable(target, false);
}

TEST(ResultsWriter, AFolderThatTakesNoNewFileHasItsWritableFileWrittenInPlace) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path target = folder / "r.txt";
  writeText(target, "old results\n");
  const bool root = ::geteuid() == 0;
  if (root ? !setImmutable(folder, true) : ::chmod(folder.c_str(), 0555) != 0)
    GTEST_SKIP() << "the folder cannot be made read-only here";
  for (const bool anonymous : {true, false}) {
    const Outcome o = writeTwoLines(target.string(), anonymous);
    EXPECT_TRUE(o.opened);
    EXPECT_TRUE(o.committed);
    EXPECT_EQ(test::readFile(target), kWritten);
  }
  if (root) setImmutable(folder, false);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"r.txt"});
}

TEST(ResultsWriter, NothingIsNamedWhileWritingAndAnUncommittedFileLeavesNothing) {
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous temporary" : "named temporary");
    test::TempDir dir;
    const fs::path target = dir.path() / "r.txt";
    writeText(target, "old\n");
    {
      ResultsWriter out(target.string(), anonymous);
      ASSERT_TRUE(out.open());
      out.line("partial");
      const std::vector<std::string> during = namesIn(dir.path());
      if (anonymous) {
        EXPECT_EQ(during, std::vector<std::string>{"r.txt"});
      } else {
        // The named temporary file: short, whatever the results name.
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[0].rfind(".tx4-", 0), 0u);
        EXPECT_LE(during[0].size(), 32u);
      }
    }
    EXPECT_EQ(test::readFile(target), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
  }
}

}  // namespace
}  // namespace tx4
