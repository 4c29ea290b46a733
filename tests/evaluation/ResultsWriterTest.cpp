// The results file under every kind of name: what is replaced, what is
// written directly, what is left alone and why, and that no temporary file
// stays, not even one that a killed writer left, while no live writer's
// temporary file, results name or job file is taken for one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ResultsTemporary.h"
#include "core/Stop.h"
#include "evaluation/ResultsWriter.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;

// The directory iterator gives entries in no set order, so the names are sorted to compare with a
// literal list. Dot files are listed too, so a forgotten temporary file shows up in every such
// comparison.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Follows links and truncates what is there. The ASSERT returns from this helper alone: on a
// failed open the test is marked failed, but the caller goes on with its next line.
void writeText(const fs::path& file, const std::string& text) {
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr) << file;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Writes two lines to `name` and commits; the result of open() and
// commit(), and the reason of a failure.
struct Outcome {
  // The order of the fields matters, as the cases fill them by position: {true, true} is a success
  // with error 0, {false, false, ELOOP} a refusal by open().
  bool opened = false, committed = false;
  int error = 0;
};
// The writer lives in this function alone, so its destructor has run by the time a caller looks at
// the folder. A failed open() skips line() and commit(), which leaves `committed` false, and the
// error is read while the writer still exists.
Outcome writeLines(const std::string& name, bool anonymous, const std::vector<std::string>& lines) {
  ResultsWriter out(name, anonymous);
  Outcome o;
  o.opened = out.open();
  if (o.opened) {
    for (const std::string& line : lines) out.line(line);
    o.committed = out.commit();
  }
  o.error = out.error();
  return o;
}
Outcome writeTwoLines(const std::string& name, bool anonymous) {
  return writeLines(name, anonymous, {"first", "second"});
}

// What writeTwoLines leaves in a file: line() gets its text without an ending, and each line ends
// in a newline, 6 + 7 = 13 bytes.
const std::string kWritten = "first\nsecond\n";

// One kind of results name. `prepare` runs before the write and `check` after the writer is
// destroyed, both on the same fresh folder; the captures hold no state between rounds, so a case
// can run twice.
struct TargetCase {
  const char* name;
  // Prepares the directory; returns the name to write (relative to it).
  std::function<std::string(const fs::path&)> prepare;
  Outcome expected;
  // Checks the directory afterwards.
  std::function<void(const fs::path&)> check;
};

// The table is run once per kind of temporary file with the same expectations, so how the data is
// held before the commit must not show in the outcome, the error code or the folder.
TEST(ResultsWriter, EveryKindOfNameWithAnonymousAndNamedTemporaryFiles) {
  // 255 bytes is the longest file name that the usual Linux file systems take. A temporary name
  // built by adding anything to the results name would fail here with ENAMETOOLONG.
  const std::string longName(255, 'r');
  const std::vector<TargetCase> cases = {
      {"absent file: created", [](const fs::path&) { return std::string("r.txt"); }, {true, true},
       [](const fs::path& d) {
         EXPECT_EQ(test::readFile(d / "r.txt"), kWritten);
         EXPECT_EQ(namesIn(d), std::vector<std::string>{"r.txt"});
       }},
      {"regular file: replaced",
       [](const fs::path& d) {
         // The old text has 39 bytes and the new one 13, so writing over the old file without
         // cutting it would leave a tail that the comparison finds.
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
         // The link text is relative to the folder that holds the link, not to the working
         // directory of the test.
         fs::create_symlink("data/r.txt", d / "link");
         return std::string("link");
       },
       {true, true},
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_EQ(fs::read_symlink(d / "link"), "data/r.txt");
         EXPECT_EQ(test::readFile(d / "data" / "r.txt"), kWritten);
         // A temporary file for this case would belong beside the real file, so the folder `data`
         // is the one searched for leftovers.
         EXPECT_EQ(namesIn(d / "data"), std::vector<std::string>{"r.txt"});
       }},
      {"chain of links, the last dangling: the file created where it ends",
       [](const fs::path& d) {
         fs::create_directory(d / "data");
         fs::create_symlink("data/first", d / "link");
         // This text is read from `data`, where this second link lies, so the chain ends at
         // data/second. Reading it from the folder of the first link would create the file one
         // level too high.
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
         // Making a link does not check its target, so `a` can point to `b` before `b` exists.
         // Following either one never ends, which the system reports as ELOOP.
         fs::create_symlink("b", d / "a");
         fs::create_symlink("a", d / "b");
         return std::string("a");
       },
       {false, false, ELOOP},
       [](const fs::path& d) { EXPECT_EQ(namesIn(d), (std::vector<std::string>{"a", "b"})); }},
      {"FIFO without a reader: refused at once, not replaced",
       [](const fs::path& d) {
         // Opening a FIFO for writing blocks until a reader comes, unless the open is
         // non-blocking, which fails with ENXIO instead. A blocking open would hang this test
         // rather than fail it.
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
         return std::string("fifo");
       },
       {false, false, ENXIO},
       [](const fs::path& d) {
         EXPECT_EQ(fs::status(d / "fifo").type(), fs::file_type::fifo);
         EXPECT_EQ(namesIn(d), std::vector<std::string>{"fifo"});
       }},
      {"directory: refused", [](const fs::path& d) {
         fs::create_directory(d / "folder");
         return std::string("folder");
       },
       {false, false, EISDIR},
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_directory(d / "folder"));
         EXPECT_EQ(namesIn(d), std::vector<std::string>{"folder"});
       }},
      {"directory named with a final slash: refused", [](const fs::path& d) {
         fs::create_directory(d / "folder");
         // Joining this to the folder keeps the final slash, so the writer sees a name whose last
         // component is empty.
         return std::string("folder/");
       },
       {false, false, EISDIR}, [](const fs::path& d) { EXPECT_EQ(namesIn(d), std::vector<std::string>{"folder"}); }},
      {"the folder itself (.): refused", [](const fs::path&) { return std::string("."); }, {false, false, EISDIR},
       [](const fs::path& d) { EXPECT_TRUE(namesIn(d).empty()); }},
      {"missing folder: refused", [](const fs::path&) { return std::string("no-such-folder/r.txt"); },
       {false, false, ENOENT}, [](const fs::path& d) { EXPECT_TRUE(namesIn(d).empty()); }},
      {"missing folder named with a final slash: refused", [](const fs::path&) { return std::string("no-such/"); },
       {false, false, ENOENT}, [](const fs::path& d) { EXPECT_TRUE(namesIn(d).empty()); }},
      {"a file taken for a folder: refused",
       [](const fs::path& d) {
         writeText(d / "r.txt", "old\n");
         // r.txt exists but is no folder, so looking up anything below it gives ENOTDIR, where a
         // missing folder gives ENOENT.
         return std::string("r.txt/x");
       },
       {false, false, ENOTDIR}, [](const fs::path& d) { EXPECT_EQ(test::readFile(d / "r.txt"), "old\n"); }},
  };
  for (const bool anonymous : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (anonymous ? " (anonymous temporary)" : " (named temporary)"));
      // A new folder for each case and round: the cases reuse names such as r.txt and link, and
      // they compare whole directory listings.
      test::TempDir dir;
      const std::string name = c.prepare(dir.path());
      const Outcome o = writeTwoLines((dir.path() / name).string(), anonymous);
      EXPECT_EQ(o.opened, c.expected.opened);
      EXPECT_EQ(o.committed, c.expected.committed);
      EXPECT_EQ(o.error, c.expected.error) << std::strerror(o.error);
      c.check(dir.path());
    }
  }
}

// A replaced file is a new inode, which would get its mode from the creation call and the umask;
// the mode of the old file has to be carried over to it.
TEST(ResultsWriter, AReplacedFileKeepsItsPermissions) {
  for (const bool anonymous : {true, false}) {
    // With the common umask of 022 a newly created file gets 0644, which is none of these three,
    // so a mode that was not carried over is noticed. 0664 also has a group write bit that such a
    // umask would strip.
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
      // The trace prints the mode in decimal: 0600 appears as 384.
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
      // st_mode also holds the file type, so the mask keeps just the nine permission bits.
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
  // The writer has closed its end when this returns. The bytes stay in the pipe because the
  // reader's descriptor is still open.
  const Outcome o = writeTwoLines(fifo.string(), true);
  EXPECT_TRUE(o.opened);
  EXPECT_TRUE(o.committed);
  std::string text;
  char buffer[256];
  // With no writer left, read() returns the buffered bytes and then 0, which ends the loop. Had a
  // write end stayed open, the non-blocking read would give -1 and end it as well, so the loop
  // cannot hang.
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
  // Making device nodes needs a privilege that ordinary users and many containers lack, so the
  // test is skipped there. On Linux, major 1 with minor 3 is the null device and with minor 7 the
  // full device.
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "device nodes cannot be made here";
  const Outcome toNull = writeTwoLines(null.string(), true);
  EXPECT_TRUE(toNull.opened);
  EXPECT_TRUE(toNull.committed);
  // A device that takes no data: the write fails, the device stays.
  const Outcome toFull = writeTwoLines(full.string(), true);
  // Opening the full device works and just the writes fail. A write error may surface as late as
  // the flush of a buffer, so it is commit() that has to report it.
  EXPECT_TRUE(toFull.opened);
  EXPECT_FALSE(toFull.committed);
  EXPECT_EQ(toFull.error, ENOSPC);
  EXPECT_EQ(fs::status(null).type(), fs::file_type::character);
  EXPECT_EQ(fs::status(full).type(), fs::file_type::character);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"full", "null"}));
}

// For an ordinary user the folder still takes new files, so a rename could replace the read-only
// file without ever opening it. The writer must respect the file's own permission and refuse.
TEST(ResultsWriter, AFileThatMayNotBeWrittenIsLeftUntouched) {
  test::TempDir dir;
  const fs::path target = dir.path() / "r.txt";
  writeText(target, "old\n");
  ::chmod(target.c_str(), 0444);
  // Root writes past the permission bits; the immutable flag holds it back.
  const bool root = ::geteuid() == 0;
  // Needed for root alone. If the flag cannot be set, nothing would hold the write back and the
  // test would prove nothing.
  if (root && !test::setImmutable(target, true)) GTEST_SKIP() << "root, and no immutable flag here";
  for (const bool anonymous : {true, false}) {
    const Outcome o = writeTwoLines(target.string(), anonymous);
    EXPECT_FALSE(o.opened);
    // The immutable flag refuses with EPERM, missing permission bits with EACCES.
    EXPECT_EQ(o.error, root ? EPERM : EACCES);
    EXPECT_EQ(test::readFile(target), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
  }
  // An immutable file cannot be deleted, so the flag has to go before the folder is removed. The
  // loop uses EXPECT and not ASSERT, so this line is reached even after a failed check.
  if (root) test::setImmutable(target, false);
}

TEST(ResultsWriter, AFolderThatTakesNoNewFileLeavesItsWritableFileUntouched) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path target = folder / "r.txt";
  writeText(target, "old results\n");
  // Root passes the permission bits of the folder; the immutable flag holds
  // it back.
  const bool root = ::geteuid() == 0;
  // The left side is true when the lock-down failed: setImmutable returns true on success, chmod
  // returns 0.
  if (root ? !test::setImmutable(folder, true) : ::chmod(folder.c_str(), 0555) != 0)
    GTEST_SKIP() << "the folder cannot be made to refuse new files here";
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous temporary" : "named temporary");
    // The file alone could be written, but only by truncating it first.
    EXPECT_EQ(::access(target.c_str(), W_OK), 0);
    // A writer that fell back to writing in place would succeed here, at the price of losing the
    // old results if it then stopped halfway. The refusal keeps them.
    const Outcome o = writeTwoLines(target.string(), anonymous);
    EXPECT_FALSE(o.opened);
    EXPECT_EQ(o.error, root ? EPERM : EACCES);
    EXPECT_EQ(test::readFile(target), "old results\n");
  }
  // The folder must take changes again before its parent can be deleted, so both the flag and the
  // mode are undone.
  if (root) test::setImmutable(folder, false);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"r.txt"});
}

// A small file system of its own, mounted while it lives (needs the right
// to mount; mounted() tells).
class SmallFileSystem {
 public:
  // The mount point is created even if the mount is then refused, so a caller must ask mounted()
  // first; otherwise its files would land on the ordinary file system without the size limit.
  SmallFileSystem(const fs::path& at, const char* size) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH takes the mount out of the tree even while something in it is still open, where a
    // plain unmount would fail as busy.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // The object owns the mount: a copy would unmount the same place a second time.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(ResultsWriter, AFullFileSystemLeavesTheOldFileAndNoTemporaryFile) {
  test::TempDir dir;
  // Declared after `dir`, so it is destroyed first: the file system is unmounted before the folder
  // around it is deleted.
  SmallFileSystem small(dir.path() / "small", "64k");
  if (!small.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  const fs::path target = dir.path() / "small" / "r.txt";
  writeText(target, "old results\n");
  // Far more than the file system holds.
  const std::vector<std::string> lines(4096, std::string(99, 'x'));
  // Each round offers 4096 lines of 99 characters and a newline, 409,600 bytes, to a file system
  // of 65,536.
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous temporary" : "named temporary");
    const Outcome o = writeLines(target.string(), anonymous, lines);
    // Opening needs next to no space, so the shortage appears during the writing and must still be
    // known at the commit.
    EXPECT_TRUE(o.opened);
    EXPECT_FALSE(o.committed);
    EXPECT_EQ(o.error, ENOSPC) << std::strerror(o.error);
    EXPECT_EQ(test::readFile(target), "old results\n");
    // A leftover here would also use up the space that the next round and the final small write
    // need.
    EXPECT_EQ(namesIn(dir.path() / "small"), std::vector<std::string>{"r.txt"});
  }
  // The space is back: the next write succeeds.
  EXPECT_TRUE(writeTwoLines(target.string(), true).committed);
  EXPECT_EQ(test::readFile(target), kWritten);
}

// True when an exclusive lock on `file` can be taken now.
bool lockable(const fs::path& file) {
  // False also when the file is missing or is a link, since O_NOFOLLOW refuses links; a caller has
  // to know that the file exists before reading false as locked.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  // flock() locks belong to the open file, not to the process, so a lock held through another
  // descriptor of this same process counts as taken. LOCK_NB makes the call answer instead of
  // waiting.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A child process that waits until it is ended.
class LiveProcess {
 public:
  LiveProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      // pause() returns after a handled signal, so it is repeated; the child must never go on into
      // the test code it was forked with.
      for (;;) ::pause();
    }
  }
  ~LiveProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A child process that has ended but is not waited for until this ends.
class EndedProcess {
 public:
  EndedProcess() : pid_(::fork()) {
    // _exit() skips the exit handlers and the output buffers copied from the parent, which would
    // otherwise be run and flushed twice.
    if (pid_ == 0) ::_exit(0);
    // WNOWAIT waits for the end of the child but leaves it as a zombie. Its pid therefore stays
    // taken, and a plain check whether the process exists still says yes.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  // Collects the zombie. Until then the system cannot give the pid to another process, so the
  // tests can rely on it.
  ~EndedProcess() { ::waitpid(pid_, nullptr, 0); }
  EndedProcess(const EndedProcess&) = delete;
  EndedProcess& operator=(const EndedProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// For pid 4242 and number 0 this gives .tx4-4242-0.tmp, the form of name that the cleanup looks
// for.
std::string temporaryOf(pid_t pid, int n) { return ".tx4-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp"; }

// A temporary file under `name` in `d`, dated back a day and more unless
// `fresh`; returns its name.
std::string leftTemporary(const fs::path& d, const std::string& name, const std::string& text, bool fresh = false) {
  writeText(d / name, text);
  // Dated back after the writing, since writing sets the modification time to now.
  if (!fresh) {
    EXPECT_TRUE(test::dateBack(d / name));
  }
  return name;
}

// In these cases age and lock decide about regular files: one that is dated back and unlocked
// goes, even if a live process has its pid, while one that is fresh or locked stays. Each case
// makes one entry, and the whole folder is compared at the end.
TEST(ResultsWriter, TemporaryFilesOfGoneWritersAreRemovedByTheNextWrite) {
  const LiveProcess live;
  ASSERT_GT(live.pid(), 0);
  const EndedProcess ended;
  ASSERT_GT(ended.pid(), 0);
  const pid_t gone = test::goneProcess();
  struct Case {
    const char* name;
    // Makes the entry in the folder; returns its name.
    std::function<std::string(const fs::path&)> make;
    // The entries of the cases stand in one folder together, so each needs its own pair of pid and
    // number; a repeated pair would overwrite an earlier entry.
    bool kept;
  };
  // Locks held here, as live writers on another machine or in another pid
  // namespace hold them.
  std::vector<int> heldLocks;
  // The descriptor is kept open because closing it would release the lock. As the lock belongs to
  // this open file, it also holds against a writer in the same process.
  const auto lock = [&heldLocks](const fs::path& file) {
    heldLocks.push_back(::open(file.c_str(), O_RDWR));
    EXPECT_EQ(::flock(heldLocks.back(), LOCK_EX | LOCK_NB), 0);
  };
  const std::vector<Case> cases = {
      {"the writer is gone", [&](const fs::path& d) { return leftTemporary(d, temporaryOf(gone, 0), "complete\n"); },
       false},
      {"the pid is gone, but the file changed within the day (a writer not yet locked, seen from another pid "
       "namespace)",
       [&](const fs::path& d) { return leftTemporary(d, temporaryOf(gone, 4), "partial\n", true); }, true},
      {"the writer lives",
       [&](const fs::path& d) { return leftTemporary(d, temporaryOf(live.pid(), 0), "partial\n", true); }, true},
      {"the writer has ended, not yet waited for",
       [&](const fs::path& d) { return leftTemporary(d, temporaryOf(ended.pid(), 0), "complete\n"); }, false},
      {"a later process has the writer's pid",
       [&](const fs::path& d) { return leftTemporary(d, temporaryOf(live.pid(), 1), "complete\n"); }, false},
      {"the pid is gone here, but a writer holds the lock",
       [&](const fs::path& d) {
         // Dated back and under a gone pid, so the lock is the one sign that this file is still in
         // use.
         const std::string name = leftTemporary(d, temporaryOf(gone, 1), "partial\n");
         lock(d / name);
         return name;
       },
       true},
      // Pid 1 (every pid namespace's first process) and this process's own
      // pid (maybe another namespace's writer's) tell nothing: lock and age do.
      {"this process's own name, locked by a writer",
       [&](const fs::path& d) {
         const std::string name = leftTemporary(d, temporaryOf(::getpid(), 999999), "in use\n");
         lock(d / name);
         return name;
       },
       true},
      {"this process's own name, not made by its writers",
       [&](const fs::path& d) { return leftTemporary(d, temporaryOf(::getpid(), 999998), "complete\n"); }, false},
      {"pid 1's name", [&](const fs::path& d) { return leftTemporary(d, temporaryOf(1, 999999), "complete\n"); },
       false},
      {"pid 1's name, changed within the day",
       [&](const fs::path& d) { return leftTemporary(d, temporaryOf(1, 999998), "partial\n", true); }, true},
      {"a folder under a temporary name",
       [&](const fs::path& d) {
         fs::create_directory(d / temporaryOf(gone, 2));
         return temporaryOf(gone, 2);
       },
       true},
      {"a link under a temporary name",
       [&](const fs::path& d) {
         writeText(d / "target", "kept\n");
         fs::create_symlink("target", d / temporaryOf(gone, 3));
         return temporaryOf(gone, 3);
       },
       true},
  };
  // Each name misses the pattern in one place: text after .tmp, text before the dot, a letter in
  // the pid, no pid, no number, pid 0, and a pid of 20 digits, which overflows even 64 bits (at
  // most 18446744073709551615).
  const std::vector<std::string> lookAlikes = {".tx4-" + std::to_string(gone) + "-0.tmp.old",
                                               "x.tx4-" + std::to_string(gone) + "-0.tmp",
                                               ".tx4-" + std::to_string(gone) + "x-0.tmp",
                                               ".tx4--0.tmp",
                                               ".tx4-" + std::to_string(gone) + "-.tmp",
                                               ".tx4-0-0.tmp",
                                               ".tx4-99999999999999999999-0.tmp"};
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous temporary" : "named temporary");
    test::TempDir dir;
    writeText(dir.path() / "r.txt", "old\n");
    std::vector<std::string> expected = {"r.txt"};
    for (const Case& c : cases) {
      const std::string name = c.make(dir.path());
      if (c.kept) expected.push_back(name);
    }
    for (const std::string& name : lookAlikes) {
      writeText(dir.path() / name, "not a temporary\n");
      // Old and unlocked like the files that are removed, so the name alone can save them.
      EXPECT_TRUE(test::dateBack(dir.path() / name));
      expected.push_back(name);
    }
    // The case with the link returns just the link's name, but the file it points to has to
    // survive as well.
    if (fs::exists(dir.path() / "target")) expected.push_back("target");
    std::sort(expected.begin(), expected.end());
    // Begins a new run, so that the write below is the first one into this folder and cleans it.
    startTemporaryCleanup();
    EXPECT_TRUE(writeTwoLines((dir.path() / "r.txt").string(), anonymous).committed);
    EXPECT_EQ(namesIn(dir.path()), expected);
    EXPECT_EQ(test::readFile(dir.path() / "r.txt"), kWritten);
    // The locks have to last until after the write. The list is then emptied because the second
    // round locks files in a new folder through the same lambda.
    for (const int fd : heldLocks) ::close(fd);
    heldLocks.clear();
  }
}

TEST(ResultsWriter, TheResultsNameAndTheJobFileAreNeverTakenForTemporaryFiles) {
  const pid_t gone = test::goneProcess();
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous temporary" : "named temporary");
    test::TempDir dir;
    // By name, age and missing lock this file looks like the leftover of a gone writer; being the
    // results name is what has to protect it.
    const fs::path results = dir.path() / leftTemporary(dir.path(), temporaryOf(gone, 0), "old results\n");
    const fs::path job = dir.path() / leftTemporary(dir.path(), temporaryOf(gone, 1), "the job\n");
    struct stat st {};
    ASSERT_EQ(::stat(job.c_str(), &st), 0);
    startTemporaryCleanup();
    // The job file is exempted by device and inode, so the protection does not depend on the path
    // by which it was opened.
    keepFromTemporaryCleanup(st.st_dev, st.st_ino);
    {
      // The inner block ends the writer before the checks below, so they also cover what its
      // destructor does.
      ResultsWriter out(results.string(), anonymous);
      ASSERT_TRUE(out.open());
      out.line("first");
      // The old results stay whole until the new ones take their place.
      EXPECT_EQ(test::readFile(results), "old results\n");
      EXPECT_TRUE(out.commit());
    }
    EXPECT_EQ(test::readFile(results), "first\n");
    EXPECT_EQ(test::readFile(job), "the job\n");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{temporaryOf(gone, 0), temporaryOf(gone, 1)}));
    startTemporaryCleanup();
  }
}

TEST(ResultsWriter, AFolderIsCleanedUpAtItsFirstResultsFileOfARun) {
  const pid_t gone = test::goneProcess();
  test::TempDir dir;
  const std::string results = (dir.path() / "r.txt").string();
  startTemporaryCleanup();
  EXPECT_TRUE(writeTwoLines(results, true).committed);
  // Left after the run's first write into the folder: the next write of the
  // run leaves it, the first write of the next run removes it.
  const std::string left = leftTemporary(dir.path(), temporaryOf(gone, 0), "complete\n");
  EXPECT_TRUE(writeTwoLines(results, true).committed);
  // A dot sorts before letters, so the temporary name comes first.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{left, "r.txt"}));
  startTemporaryCleanup();
  EXPECT_TRUE(writeTwoLines(results, true).committed);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
}

TEST(ResultsWriter, AWriterRenamesOnlyTheFileItWrote) {
  // What happens to the named temporary file while the results are written.
  struct Case {
    const char* name;
    // Called with the path of the temporary file after a line was written and before the commit.
    std::function<void(const fs::path&)> meanwhile;
    std::optional<std::string> left;  // the text then under the temporary name
  };
  const std::vector<Case> cases = {
      {"removed by someone else", [](const fs::path& t) { fs::remove(t); }, std::nullopt},
      {"removed, and the name taken by another run's file",
       [](const fs::path& t) {
         fs::remove(t);
         writeText(t, "another run's results\n");
       },
       "another run's results\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir.path() / "r.txt";
    writeText(target, "old\n");
    fs::path temporary;
    {
      // A named temporary file is asked for, since an anonymous one has no name that someone else
      // could remove or take.
      ResultsWriter out(target.string(), false);
      ASSERT_TRUE(out.open());
      out.line("new");
      // The name is found by looking, as the writer does not tell it; the assertion after the loop
      // stops the test before an empty path could be passed on.
      for (const std::string& name : namesIn(dir.path()))
        if (name.starts_with(".tx4-")) temporary = dir.path() / name;
      ASSERT_FALSE(temporary.empty());
      c.meanwhile(temporary);
      EXPECT_FALSE(out.commit());
      // ENOENT in both cases, even where a file stands under the name: what counts is that the
      // writer's own file is no longer there. Renaming by name alone would install the other run's
      // text as these results.
      EXPECT_EQ(out.error(), ENOENT);
    }
    EXPECT_EQ(test::readFile(target), "old\n");
    if (c.left) {
      // Read after the writer was destroyed, so its cleanup must have spared the other run's file
      // too.
      EXPECT_EQ(test::readFile(temporary), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(temporary));
    }
  }
}

TEST(ResultsWriterDeathTest, AStopOnAnotherThreadOrATerminatingSignalRemovesTheNamedTemporaryFile) {
  // Forked as it is, so that the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    std::function<void()> end;
    // Gets the wait status of the child. An exit status keeps the low 8 bits, so 40001 is expected
    // as 40001 - 156 * 256 = 65.
    std::function<bool(int)> ended;
  };
  const std::vector<Case> cases = {
      {"a solver stop on a worker thread", [] { std::thread([] { stopProgram(40001); }).join(); },
       ::testing::ExitedWithCode(40001 & 0xFF)},
      {"SIGTERM", [] { ::raise(SIGTERM); }, ::testing::KilledBySignal(SIGTERM)},
      {"SIGINT", [] { ::raise(SIGINT); }, ::testing::KilledBySignal(SIGINT)},
      {"SIGHUP", [] { ::raise(SIGHUP); }, ::testing::KilledBySignal(SIGHUP)},
      {"SIGUSR1", [] { ::raise(SIGUSR1); }, ::testing::KilledBySignal(SIGUSR1)},
      {"SIGALRM", [] { ::raise(SIGALRM); }, ::testing::KilledBySignal(SIGALRM)},
      {"SIGXCPU", [] { ::raise(SIGXCPU); }, ::testing::KilledBySignal(SIGXCPU)},
      {"SIGRTMIN", [] { ::raise(SIGRTMIN); }, ::testing::KilledBySignal(SIGRTMIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir.path() / "r.txt";
    writeText(target, "old\n");
    const auto writeAndEnd = [&] {
      ResultsWriter out(target.string(), false);
      out.line("partial");
      if (namesIn(dir.path()).size() == 2) c.end();
      std::_Exit(0);
    };
    EXPECT_EXIT(writeAndEnd(), c.ended, "");
    EXPECT_EQ(test::readFile(target), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
  }
}

// A stop that ends the process at once on the thread that is naming a
// temporary file (nothing named yet) ends it; it does not wait for a
// publication that only this thread could make.
TEST(ResultsWriterDeathTest, AStopWhileThisThreadNamesATemporaryFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto stopWhileNaming = [] {
    std::thread([] {
      // The guard needs a name to live until the end of the block; a nameless temporary would be
      // gone before the stop. It is held by the same thread that stops.
      ResultsTemporaryNaming naming;
      stopProgram(40001);
    }).join();
  };
  // A stop that waited for this thread would show as a test that hangs, not as a wrong exit code.
  EXPECT_EXIT(stopWhileNaming(), ::testing::ExitedWithCode(40001 & 0xFF), "");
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
        // An anonymous file has no directory entry, so even a sudden kill at this point would
        // leave nothing to clean up.
        EXPECT_EQ(during, std::vector<std::string>{"r.txt"});
      } else {
        // The named temporary file: short, whatever the results name, and
        // locked while its writer has it.
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[0].rfind(".tx4-" + std::to_string(::getpid()) + "-", 0), 0u);
        EXPECT_TRUE(during[0].ends_with(".tmp"));
        // The fixed parts take 10 characters and a Linux pid at most 7, which leaves 15 for the
        // number.
        EXPECT_LE(during[0].size(), 32u);
        // The size check above has shown that the file exists, so false here does mean locked.
        EXPECT_FALSE(lockable(dir.path() / during[0]));
      }
    }
    // The writer was destroyed without a commit, so its unfinished text must be dropped and not
    // put in place.
    EXPECT_EQ(test::readFile(target), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
  }
}

}  // namespace
}  // namespace tx4
