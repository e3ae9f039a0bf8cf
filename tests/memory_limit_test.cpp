// The memory that a conversion may use: the limit of a control group found from the text of the
// process's files, the tighter of two limits, and the refusal of a raster that can't fit, before
// any memory is reserved for it.

#include "platform/memory_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "converter/driver.h"
#include "converter/pictures.h"
#include "file_layer.h"
#include "platform/png.h"
#include "platform/process.h"
#include "run_in_process.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

constexpr const char* kOtherMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "25 22 0:23 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n";
constexpr const char* kV2Mount =
    "29 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// A machine with both: the memory controller on v1, v2 beside it without it.
constexpr const char* kHybridMounts =
    "32 25 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:15 - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:16 - cgroup2 cgroup2 rw\n";
constexpr const char* kV1NoLimit = "9223372036854771712\n";  // with 4 KiB pages

TEST(CgroupMemoryLimit, TheSmallestLimitOfTheGroupAndThoseAboveIt) {
  struct Case {
    const char* name;
    std::string cgroups;    // /proc/self/cgroup
    std::string mountinfo;  // /proc/self/mountinfo
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"v2: the group's own memory.max",
       "0::/system.slice/job.scope\n",
       std::string(kOtherMounts) + kV2Mount,
       {{"/sys/fs/cgroup/system.slice/job.scope/memory.max", "805306368\n"},
        {"/sys/fs/cgroup/system.slice/memory.max", "max\n"},
        {"/sys/fs/cgroup/other.slice/memory.max", "1024\n"}},  // a sibling's counts for nothing
       805306368},
      {"v2: max is no limit, on the group and above it",
       "0::/user.slice/user-1000.slice\n",
       kV2Mount,
       {{"/sys/fs/cgroup/user.slice/user-1000.slice/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}},
       std::nullopt},
      {"v2: a smaller limit two groups up wins over the nearer ones",
       "0::/slurm/uid_1000/job_42/step_0\n",
       kV2Mount,
       {{"/sys/fs/cgroup/slurm/uid_1000/job_42/step_0/memory.max", "max\n"},
        {"/sys/fs/cgroup/slurm/uid_1000/job_42/memory.max", "2147483648\n"},
        {"/sys/fs/cgroup/slurm/uid_1000/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/slurm/memory.max", "4294967296\n"}},
       1073741824},
      {"v2: the group's own, smaller than the one above",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/memory.max", "536870912"},
        {"/sys/fs/cgroup/a/memory.max", "999999999"}},
       536870912},
      {"v2 in a cgroup namespace: 0::/ is the container's own group at the mount point",
       "0::/\n",
       kV2Mount,
       {{"/sys/fs/cgroup/memory.max", "268435456\n"}},
       268435456},
      {"v2 at the root of the machine, which has no memory.max",
       "0::/\n",
       kV2Mount,
       {},
       std::nullopt},
      {"v2: a group that this mount namespace does not show; its mount point still counts",
       "0::/docker/4f1e\n",
       kV2Mount,
       {{"/sys/fs/cgroup/memory.max", "268435456\n"}},
       268435456},
      {"v2: a path that holds a colon",
       "0::/a:b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a:b/memory.max", "12345678\n"}},
       12345678},
      {"v1: memory.limit_in_bytes of the memory hierarchy's line alone",
       "12:memory:/slurm/uid_1000/job_42\n4:cpu,cpuacct:/elsewhere\n1:name=systemd:/init.scope\n"
       "0::/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/slurm/uid_1000/job_42/memory.limit_in_bytes", "4294967296\n"},
        {"/sys/fs/cgroup/memory/slurm/uid_1000/memory.limit_in_bytes", kV1NoLimit},
        {"/sys/fs/cgroup/memory/slurm/memory.limit_in_bytes", kV1NoLimit},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kV1NoLimit},
        {"/sys/fs/cgroup/cpu,cpuacct/elsewhere/memory.limit_in_bytes", "1000\n"},
        {"/sys/fs/cgroup/memory/slurm/uid_1000/job_42/memory.max", "1000\n"}},
       4294967296},
      {"v1: the huge value of no limit, for 4 KiB and 64 KiB pages",
       "4:memory:/process_api/f65d\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/process_api/f65d/memory.limit_in_bytes", kV1NoLimit},
        {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "9223372036854710272\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kV1NoLimit}},
       std::nullopt},
      {"v1 and v2 both limit: the smaller",
       "4:memory:/job\n0::/job\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "2147483648\n"},
        {"/sys/fs/cgroup/unified/job/memory.max", "1073741824\n"}},
       1073741824},
      {"v1: a container's own group mounted at the point, its path the mount's root",
       "9:memory:/docker/4f1e\n",
       std::string(kOtherMounts) +
           "40 30 0:40 /docker/4f1e /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"},
        {"/sys/fs/cgroup/memory/docker/4f1e/memory.limit_in_bytes", "1000\n"}},
       268435456},
      {"a mount whose root is /a does not show the group /ab",
       "0::/ab/c\n",
       "50 25 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/b/c/memory.max", "1000\n"},
        {"/sys/fs/cgroup/memory.max", "1000\n"},
        {"/sys/fs/cgroup/c/memory.max", "1000\n"}},
       std::nullopt},
      {"the group /ab is found through the next mount, not the one whose root is /a",
       "0::/ab\n",
       "50 25 0:26 /a /run/a rw - cgroup2 cgroup2 rw\n"
       "51 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/run/ab/memory.max", "max\n"},
        {"/run/a/b/memory.max", "max\n"},
        {"/sys/fs/cgroup/ab/memory.max", "2097152\n"}},
       2097152},
      {"a mount point that ends with a space, written \\040",
       "0::/job\n",
       "29 25 0:26 / /run/cgroups\\040 rw - cgroup2 cgroup2 rw\n",
       {{"/run/cgroups /job/memory.max", "3145728\n"}},
       3145728},
      {"a mount point with a space, written \\040",
       "0::/job\n",
       "29 25 0:26 / /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
       {{"/run/my cgroups/job/memory.max", "7340032\n"}},
       7340032},
      {"what is not a number sets no limit; the group above still does",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/memory.max", "lots\n"},
        {"/sys/fs/cgroup/a/memory.max", "\n"},
        {"/sys/fs/cgroup/memory.max", "4096 \n"}},
       4096},
      {"no /proc/self/cgroup (not Linux, or no /proc)",
       "",
       kV2Mount,
       {{"/sys/fs/cgroup/memory.max", "4096\n"}},
       std::nullopt},
      {"no cgroup mounted",
       "0::/job\n",
       kOtherMounts,
       {{"/job/memory.max", "4096\n"}},
       std::nullopt},
      {"no files to read", "0::/job\n4:memory:/job\n", kHybridMounts, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      asked.push_back(path);
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(platform::CgroupMemoryLimit(c.cgroups, c.mountinfo, read), c.limit);
    // Only the groups' own limit files are read, never a path outside a cgroup mount.
    for (const std::string& path : asked) {
      EXPECT_TRUE(path.ends_with("/memory.max") || path.ends_with("/memory.limit_in_bytes"))
          << path;
    }
  }
}

TEST(CgroupCpuLimit, TheSmallestQuotaOfTheGroupAndThoseAboveIt) {
  struct Case {
    const char* name;
    std::string cgroups;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    std::optional<double> processors;
  } cases[] = {
      {"v2: the group's own cpu.max",
       "0::/system.slice/job.scope\n",
       kV2Mount,
       {{"/sys/fs/cgroup/system.slice/job.scope/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       2.0},
      {"v2: max is no quota",
       "0::/a\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2: a smaller quota above wins, in its own period",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "75000 50000\n"}},
       1.5},
      {"v2: a fraction of one processor",
       "0::/\n",
       kV2Mount,
       {{"/sys/fs/cgroup/cpu.max", "20000 100000"}},
       0.2},
      {"v2: a file without a period, or with a period of 0, sets none",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "200000\n"}, {"/sys/fs/cgroup/a/cpu.max", "100000 0\n"}},
       std::nullopt},
      {"v2: a quota of 0 sets none",
       "0::/a\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/cpu.max", "0 100000\n"}},
       std::nullopt},
      {"v1: the quota over the period, in the cpu hierarchy alone",
       "4:cpu,cpuacct:/job\n12:memory:/other\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/other/cpu.cfs_quota_us", "1000\n"},
        {"/sys/fs/cgroup/memory/other/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"v1: -1 is no quota",
       "4:cpu,cpuacct:/job\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1: a quota without its period sets none",
       "4:cpu,cpuacct:/job\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"}},
       std::nullopt},
      {"a memory limit is no CPU quota",
       "0::/a\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/memory.max", "1000\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(platform::CgroupCpuLimit(c.cgroups, c.mountinfo, read), c.processors);
  }
}

// A mount's id, its folders unescaped, and the type and options after the "-" that ends the
// optional fields, however many there are; a line cut short is none.
TEST(MountLines, TheFieldsOfEachWholeLine) {
  const std::string mountinfo =
      "29 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "41 29 0:36 /srv /mnt/my\\040disk rw - xfs /dev/sdb1 rw,noquota\n"
      "57 29 0:41 / /run/ov rw master:2 shared:9 - overlay overlay rw,lowerdir=/l\n"
      "60 29 0:42 / /cut rw\n";
  std::vector<platform::MountLine> mounts = platform::MountLines(mountinfo);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].id, "29");
  EXPECT_EQ(mounts[0].type, "ext4");
  EXPECT_EQ(mounts[0].options, "rw,discard");
  EXPECT_EQ(mounts[1].root, "/srv");
  EXPECT_EQ(mounts[1].point, "/mnt/my disk");
  EXPECT_EQ(mounts[1].type, "xfs");
  EXPECT_EQ(mounts[2].id, "57");
  EXPECT_EQ(mounts[2].type, "overlay");
}

TEST(Tighter, TheSmallerLimitAndZeroIsNone) {
  const platform::MemoryLimit machine{8000, "the machine"};
  const platform::MemoryLimit group{6000, "the group"};
  const platform::MemoryLimit equal{8000, "an equal limit"};
  const platform::MemoryLimit none{0, "nothing"};
  struct Case {
    platform::MemoryLimit a, b, tighter;
  } cases[] = {
      {machine, group, group},  {group, machine, group}, {machine, equal, machine},
      {machine, none, machine}, {none, group, group},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a.source) + " and " + c.b.source);
    platform::MemoryLimit tighter = platform::Tighter(c.a, c.b);
    EXPECT_EQ(tighter.bytes, c.tighter.bytes);
    EXPECT_STREQ(tighter.source, c.tighter.source);
  }
}

TEST(AvailableMemory, IsAtMostThePhysicalMemoryAndNamesWhatSetsIt) {
  std::uint64_t physical = platform::PhysicalMemoryBytes();
  platform::MemoryLimit available = platform::AvailableMemory();
  ASSERT_GT(available.bytes, 0u);
  EXPECT_LE(available.bytes, physical);
  EXPECT_STRNE(available.source, "");
  if (available.bytes < physical) {
    EXPECT_STRNE(available.source, "the physical memory");
  }
}

TEST(MemoryLimit, ARasterThatCantFitIsRefusedBeforeItIsAllocated) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool converts;
  } cases[] = {
      {"one byte short of the raster", 511, false},
      {"far short", 1, false},
      {"exactly the raster", 512, true},
      {"a limit that can't be told", 0, true},
  };
  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  const auto bytes = ScanBytes({.dim1 = 16, .dim2 = 16});  // a raster of 512 bytes
  PutFile(scan, bytes);
  layer::FileLayer layer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(img);
    layer.LimitMemory({c.limit, "the limit of a test"});
    layer.Arm(0, layer::Fault::kFail);
    RunOutcome run = RunInProcess(scan, img);
    const std::vector<layer::Call>& calls = layer.calls();
    bool allocated = std::find(calls.begin(), calls.end(), layer::Call::kAllocate) != calls.end();
    if (c.converts) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(allocated);
      EXPECT_EQ(GetFile(img), *ConvertScanBytes(bytes));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "Open spm file -OK !\n");
      EXPECT_EQ(run.err, "quelbex: " + scan +
                             ": can't allocate 512 bytes for the samples: the limit of a test is " +
                             std::to_string(c.limit) + " bytes\n");
      EXPECT_FALSE(allocated);
      EXPECT_FALSE(std::filesystem::exists(img));
    }
  }
}

// The pictures of an image count with its raster: a raster that fits alone is refused with a
// preview of every sample that does not fit beside it, before anything is allocated; an image up
// to date, read for its preview, holds no raster but its pictures.
TEST(MemoryLimit, ThePicturesCountWithTheRaster) {
  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  const std::string png = dir / "scan.png";
  PutFile(scan, ScanBytes({.dim1 = 16, .dim2 = 16}));  // a raster of 512 bytes
  layer::FileLayer layer;
  const struct {
    const char* name;
    const char* preview;
    std::uint32_t thumbnail;
    std::uint64_t limit;
    std::string what;  // refused for "the samples and |what|"; converted where empty
  } cases[] = {
      {"no pictures: the raster alone", nullptr, 0, 512, ""},
      {"a preview", png.c_str(), 0, 512, "the preview"},
      {"a thumbnail", nullptr, 128, 512, "the thumbnail"},
      {"both", png.c_str(), 128, 512, "the preview and the thumbnail"},
      {"both, with room", png.c_str(), 128, 1 << 20, ""},
  };
  const std::string limited = ": the limit of a test is 512 bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(img);
    std::filesystem::remove(png);
    layer.LimitMemory({c.limit, "the limit of a test"});
    layer.Arm(0, layer::Fault::kFail);
    ConversionSetup setup;
    setup.image = {.previewPath = c.preview, .previewSize = 0, .thumbnailSize = c.thumbnail};
    Conversion conversion = ConvertScanFile(scan.c_str(), img.c_str(), setup);
    const std::vector<layer::Call>& calls = layer.calls();
    const bool allocated =
        std::find(calls.begin(), calls.end(), layer::Call::kAllocate) != calls.end();
    if (c.what.empty()) {
      EXPECT_FALSE(conversion.failure) << conversion.failure->what;
      EXPECT_EQ(std::filesystem::exists(png), c.preview != nullptr);
      continue;
    }
    ASSERT_TRUE(conversion.failure);
    const std::string& what = conversion.failure->what;
    EXPECT_TRUE(what.starts_with("can't allocate ")) << what;
    EXPECT_TRUE(what.ends_with(" bytes for the samples and " + c.what + limited)) << what;
    EXPECT_GT(std::stoull(what.substr(15)), 512u) << what;
    EXPECT_FALSE(allocated);
    EXPECT_FALSE(std::filesystem::exists(img));
    EXPECT_FALSE(std::filesystem::exists(png));
  }
  // The image of the last case, up to date, read again for its preview.
  layer.LimitMemory({512, "the limit of a test"});
  ConversionSetup setup;
  setup.image = {.previewPath = png.c_str(), .previewSize = 0};
  Conversion look = LookAtImgFile(img.c_str(), setup);
  ASSERT_TRUE(look.failure);
  EXPECT_TRUE(look.failure->what.ends_with(" bytes for the preview" + limited))
      << look.failure->what;
  setup.image.previewPath = nullptr;
  EXPECT_FALSE(LookAtImgFile(img.c_str(), setup).failure);
}

// The estimate bounds what the pictures hold: the pixels, and the PNG twice (the encoder's buffer
// and the copy returned), however little the pixels compress.
TEST(MemoryLimit, ThePicturesEstimateBoundsTheirPixelsAndTheirPngTwice) {
  for (std::uint32_t side : {1u, 7u, 256u}) {
    SCOPED_TRACE(side);
    std::vector<std::uint8_t> noise(std::size_t{side} * side);
    std::uint32_t state = 1;
    for (std::uint8_t& pixel : noise) {
      state = state * 1103515245 + 12345;
      pixel = static_cast<std::uint8_t>(state >> 24);
    }
    const platform::EncodedPng png = platform::EncodeGrayPng(side, side, noise);
    ASSERT_FALSE(png.bytes.empty()) << png.error;
    const ImageOptions options{.previewPath = "x.png", .previewSize = 0};
    const auto dim = static_cast<std::int16_t>(side);
    EXPECT_GE(PicturesMemory(options, dim, dim), noise.size() + 2 * png.bytes.size());
    EXPECT_GE(PicturesMemoryBound(options, noise.size()), PicturesMemory(options, dim, dim));
  }
}

// A check needs a scan's range, a verification its range and then each piece again: both hold a
// piece of the raster at a time, so a raster that can't be held whole is checked and verified.
TEST(MemoryLimit, ACheckAndAVerificationHoldOnePieceAtATime) {
  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  const auto bytes = ScanBytes({.dim1 = 1100, .dim2 = 1000});  // a raster of 2,200,000 bytes
  PutFile(scan, bytes);
  PutFile(img, *ConvertScanBytes(bytes));
  layer::FileLayer layer;
  layer.LimitMemory({1 << 20, "the limit of a test"});
  EXPECT_FALSE(CheckScanFile(scan.c_str()).failure);
  Conversion verified = VerifyScanFile(scan.c_str(), img.c_str());
  ASSERT_FALSE(verified.failure) << verified.failure->what;
  EXPECT_EQ(verified.verification.verdict, Verdict::kMatches);
  Conversion converted = ConvertScanFile(scan.c_str(), (dir / "again.img").c_str());
  ASSERT_TRUE(converted.failure);
  EXPECT_TRUE(converted.failure->what.starts_with("can't allocate 2200000 bytes for the samples"))
      << converted.failure->what;
}

}  // namespace
