// What a crash right after a replace leaves: the converter replaces a
// target on a file system of its own (ext4, XFS and btrfs, each an image on
// a loop device), and the file system is then shut down with its unwritten
// log dropped (FS_IOC_SHUTDOWN, FS_GOING_DOWN_NOLOGFLUSH), as a power cut
// would leave it: while the program runs, as soon as it has returned, and
// 2 s after that. Mounted again, the target is the earlier file or the
// whole new one, and the new one whenever the program had reported
// success.
//
// As root only, with loop devices and the file systems' mkfs tools; else
// each case is skipped, saying why.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

namespace {

using test::MakeBmp;
using test::Noise;
using test::ReadFile;
using test::TempDir;

const std::string kConverter = std::string(KVD_BIN_DIR) + "/KVD";

// The file systems' shutdown request (as XFS, ext4 and btrfs name it) and
// its flag that drops what the log has not written.
constexpr unsigned long kShutdownRequest = _IOR('X', 125, uint32_t);
constexpr uint32_t kDropLog = 2;

// Runs a command line of the system's tools, found on $PATH.
test::RunResult Shell(const std::string& command) { return test::Run("/bin/sh", {"-c", command}); }

bool Found(const std::string& tool) { return Shell("command -v " + tool + " > /dev/null").exit_code == 0; }

// Why the crash check cannot run here, or "".
std::string MissingForCrashes(const std::string& mkfs) {
  if (::geteuid() != 0) return "needs root (loop devices, mounts and shutting down a file system)";
  if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices here (/dev/loop-control)";
  for (const std::string& tool : {std::string("losetup"), std::string("mount"), mkfs}) {
    if (!Found(tool)) return "needs " + tool;
  }
  return "";
}

// A file system on an image in `dir`, attached to a loop device and
// mounted at dir/mnt while it lives.
class LoopFileSystem {
 public:
  LoopFileSystem(const TempDir& dir, const std::string& type, const std::string& mkfs)
      : image_(dir / (type + ".img")), mount_(dir / "mnt"), type_(type) {
    ::mkdir(mount_.c_str(), 0755);
    // Sparse: XFS wants 300 MiB at least; little of it is written.
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = fd >= 0 && ::ftruncate(fd, 320 << 20) == 0;
    if (fd >= 0) ::close(fd);
    ok_ = ok_ && Shell(mkfs + " -q " + image_ + " > /dev/null 2>&1").exit_code == 0;
    test::RunResult attached = Shell("losetup -f --show " + image_);
    ok_ = ok_ && attached.exit_code == 0;
    device_ = attached.output.substr(0, attached.output.find('\n'));
    ok_ = ok_ && Mount();
  }
  ~LoopFileSystem() {
    Unmount();
    if (!device_.empty()) Shell("losetup -d " + device_);
  }
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return mount_; }

  bool Mount() {
    mounted_ = ::mount(device_.c_str(), mount_.c_str(), type_.c_str(), 0, nullptr) == 0;
    return mounted_;
  }
  void Unmount() {
    if (mounted_) ::umount2(mount_.c_str(), 0);
    mounted_ = false;
  }
  // A power cut, as far as the file system can tell: nothing more of its
  // log reaches the disk.
  bool ShutDown() const {
    const int fd = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    uint32_t flag = kDropLog;
    const bool done = ::ioctl(fd, kShutdownRequest, &flag) == 0;
    ::close(fd);
    return done;
  }

 private:
  std::string image_;
  std::string mount_;
  std::string type_;
  std::string device_;
  bool ok_ = false;
  bool mounted_ = false;
};

// When the file system goes down: at once after the question is answered,
// or this long after the program has returned.
struct Moment {
  const char* name;
  bool returned;
  int delay_ms;
};

constexpr Moment kMoments[] = {
    {"while it runs", false, 0}, {"once it has returned", true, 0}, {"2 s after it returned", true, 2000}};

void CheckReplaceSurvives(const std::string& type, const std::string& mkfs) {
  const std::string missing = MissingForCrashes(mkfs);
  if (!missing.empty()) GTEST_SKIP() << "crash check on " << type << ": " << missing;
  TempDir dir;
  // The picture and its complete KVD file, made apart.
  MakeBmp(dir / "x.bmp", 1500, 1500, Noise);
  ASSERT_EQ(0, test::Run(kConverter, {dir / "x.bmp", "/br"}).exit_code);
  const std::string complete = ReadFile(dir / "x.kvd");
  const std::string earlier = "the earlier file";

  for (const Moment& moment : kMoments) {
    SCOPED_TRACE(type + ", shut down " + moment.name);
    LoopFileSystem fs(dir, type, mkfs);
    ASSERT_TRUE(fs.ok()) << "could not make and mount " << type;
    const std::string source = fs.path() + "/x.bmp";
    const std::string target = fs.path() + "/x.kvd";
    test::CopyFile(dir / "x.bmp", source);
    test::WriteFile(target, earlier);
    ::sync();  // the earlier file and the source are on the disk

    test::Child run(kConverter, {source, "/br"}, {});
    ASSERT_TRUE(run.Answer("[YES/no] ", "y\n"));
    int exit_code = -1;
    if (moment.returned) {
      exit_code = run.Wait();
      EXPECT_EQ(0, exit_code);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment.delay_ms));
    } else if (!run.running()) {
      exit_code = run.Wait();
    }
    const bool reported_success = exit_code == 0;
    ASSERT_TRUE(fs.ShutDown()) << "the shutdown request failed: " << std::strerror(errno);
    run.Wait();
    fs.Unmount();
    ASSERT_TRUE(fs.Mount()) << "could not mount " << type << " again";

    ASSERT_TRUE(test::Exists(target)) << "neither the earlier file nor the new one";
    const std::string now = ReadFile(target);
    if (reported_success) {
      EXPECT_TRUE(now == complete) << "a reported success came back as " << now.size() << " bytes";
    } else {
      EXPECT_TRUE(now == earlier || now == complete) << "neither file: " << now.size() << " bytes";
    }
  }
}

TEST(Crash, AReplacedTargetSurvivesOnExt4) { CheckReplaceSurvives("ext4", "mkfs.ext4"); }
TEST(Crash, AReplacedTargetSurvivesOnXfs) { CheckReplaceSurvives("xfs", "mkfs.xfs"); }
TEST(Crash, AReplacedTargetSurvivesOnBtrfs) { CheckReplaceSurvives("btrfs", "mkfs.btrfs"); }

}  // namespace
