// Held against real PC tools: volumes made by mkfs.fat and filled by mcopy are read by
// logger-sim ls / cat as mdir and mtype read them; files the firmware writes read back with
// mtype, and fsck.fat finds nothing to say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "fat16/fixture.h"

using namespace fat16_test;

namespace {

struct Layout {
  const char *legend;
  uint32_t size_kib;
  int sectors_per_cluster;
  bool partition_table;  // the volume at sector 2048 behind a partition table
};

const Layout kLayouts[] = {
    {"512-byte clusters", 16384, 1, false},
    {"2 KiB clusters behind a partition table", 32768, 4, true},
    {"8 KiB clusters", 65536, 16, false},
    {"32 KiB clusters behind a partition table", 160000, 64, true},
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.legend; }

constexpr uint32_t kPartitionSector = 2048;

std::string q(const std::string &s) { return "'" + s + "'"; }

std::vector<uint8_t> content(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

class Interop : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    dir_ = ::testing::TempDir() + "fat16_interop_" + std::to_string(getpid()) + "_" +
           std::to_string(GetParam().sectors_per_cluster);
    ASSERT_EQ(run("rm -rf " + q(dir_) + " && mkdir -p " + q(dir_)), 0);
    img_ = dir_ + "/card.img";
    const Layout &l = GetParam();
    std::string out;
    if (l.partition_table) {
      const uint64_t sectors = uint64_t{l.size_kib} * 2 + kPartitionSector;
      ASSERT_EQ(run("truncate -s " + std::to_string(sectors * 512) + " " + q(img_)), 0);
      // One FAT16 partition entry (type 6) from sector 2048.
      RamDevice &d = RamDevice::current();
      d.clear();
      const uint8_t type = 0x06;
      d.write(446 + 4, &type, 1);
      d.put32(446 + 8, kPartitionSector);
      d.put32(446 + 12, l.size_kib * 2);
      d.put16(510, 0xAA55);
      std::fstream f(img_, std::ios::binary | std::ios::in | std::ios::out);
      const auto mbr = d.bytes(0, 512);
      f.write(reinterpret_cast<const char *>(mbr.data()), 512);
      f.close();
      ASSERT_EQ(run("mkfs.fat -F 16 -s " + std::to_string(l.sectors_per_cluster) +
                        " --offset=" + std::to_string(kPartitionSector) + " -h " +
                        std::to_string(kPartitionSector) + " " + q(img_) + " " +
                        std::to_string(l.size_kib),
                    &out),
                0)
          << out;
      mimg_ = q(img_ + "@@" + std::to_string(kPartitionSector * 512));
    } else {
      ASSERT_EQ(run("mkfs.fat -F 16 -s " + std::to_string(l.sectors_per_cluster) + " -C " +
                        q(img_) + " " + std::to_string(l.size_kib),
                    &out),
                0)
          << out;
      mimg_ = q(img_);
    }
    cluster_ = 512u * l.sectors_per_cluster;
  }
  void TearDown() override { run("rm -rf " + q(dir_)); }

  std::string tool(const std::string &args, int *status = nullptr) {
    std::string out;
    const int s = run(std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim " + args, &out);
    if (status) *status = s;
    return out;
  }
  std::string mtools(const std::string &cmd) {
    std::string out;
    EXPECT_EQ(run(cmd, &out), 0) << cmd << "\n" << out;
    return out;
  }
  void mcopy(const std::vector<uint8_t> &data, const std::string &dest) {
    const std::string local = dir_ + "/upload";
    write_file(local, data);
    mtools("mcopy -i " + mimg_ + " " + q(local) + " " + q("::" + dest));
  }
  std::vector<uint8_t> mtype(const std::string &path) {
    const std::string out = dir_ + "/download";
    mtools("mtype -i " + mimg_ + " " + q("::" + path) + " > " + q(out));
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<uint8_t> cat(const std::string &path, int *status) {
    const std::string out = dir_ + "/cat";
    std::string err;
    *status = run("(" + std::string(LOGGER_BINARY_DIR) + "/bin/logger-sim cat --card " + q(img_) +
                      " " + q(path) + " > " + q(out) + ")",
                  &err);
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // mdir's bare listing of a directory: names, directories with a trailing slash.
  std::vector<std::string> mdir(const std::string &path) {
    std::istringstream in(mtools("mdir -b -i " + mimg_ + " " + q("::" + path)));
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
      const size_t slash = line.rfind('/', line.size() >= 2 ? line.size() - 2 : 0);
      names.push_back(line.substr(slash + 1));
    }
    return names;
  }
  std::vector<std::string> ls_names(const std::string &path) {
    std::istringstream in(tool("ls --card " + q(img_) + " " + q(path)));
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
      const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      const std::string name = line.substr(t2 + 1);
      if (name == "." || name == "..") continue;
      names.push_back(name + (line[t1 + 1] == 'd' ? "/" : ""));
    }
    return names;
  }
  // fsck.fat on the volume alone: its whole output, which says nothing but the summary on a
  // clean volume (it exits 0 on some faults it reports, such as long-name checksums).
  void expect_fsck_clean() { EXPECT_EQ(fsck_complaints(), ""); }
  // fsck.fat's lines beyond its banner and summary.
  std::string fsck_complaints() {
    std::string vol = img_;
    if (GetParam().partition_table) {
      vol = dir_ + "/volume.img";
      EXPECT_EQ(run("dd status=none bs=512 skip=" + std::to_string(kPartitionSector) + " if=" +
                    q(img_) + " of=" + q(vol)),
                0);
    }
    std::string out;
    run("fsck.fat -n " + q(vol), &out);
    std::istringstream in(out);
    std::string rest;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, std::regex(R"(fsck\.fat \S+ \(.*\))"))) continue;
      if (std::regex_match(line, std::regex(R"(.*: \d+ files?, \d+/\d+ clusters)"))) continue;
      rest += line + "\n";
    }
    return rest;
  }
  // The firmware's FAT16 code on the image, through a RAM device (loaded, changed, saved).
  void with_firmware(const std::function<void(Volume &)> &fn) {
    RamDevice &d = RamDevice::current();
    ASSERT_TRUE(d.load(img_));
    uint64_t size = 0;
    {
      std::ifstream in(img_, std::ios::binary | std::ios::ate);
      size = static_cast<uint64_t>(in.tellg());
    }
    {
      Volume v;
      ASSERT_TRUE(v.ok());
      fn(v);
    }
    ASSERT_TRUE(d.save(img_, size));
  }

  std::string dir_, img_, mimg_;
  uint32_t cluster_ = 0;
};

}  // namespace

TEST_P(Interop, LsAndCatReadWhatMcopyWrote) {
  struct File {
    std::string path;
    size_t size;
  };
  const std::vector<File> files = {
      {"/HELLO.TXT", 6},
      {"/empty.dat", 0},
      {"/lower.txt", 1},
      {"/Sector exact.bin", 512},
      {"/A rather long file name.bin", cluster_ + 1},
      {"/name_of_twenty-seven_chars_", cluster_},
      {"/a_name_of_thirty-one_chars_.csv", cluster_ - 1},
      {"/Logs/2026/December trip.csv", 100000},
      {"/Logs/2026/three clusters and five", 3 * cluster_ + 5},
      {"/Logs/short.log", 513},
  };
  ASSERT_EQ(files[5].path.size() - 1, 27u);
  ASSERT_EQ(files[6].path.size() - 1, 31u);
  mtools("mmd -i " + mimg_ + " ::/Logs ::/Logs/2026");
  unsigned seed = 1;
  for (const auto &f : files) mcopy(content(f.size, seed++), f.path);

  // Listings: the lines the tool prints, and the names mdir gives.
  EXPECT_EQ(tool("ls --card " + q(img_)),
            "0\td\tLogs\n6\t-\tHELLO.TXT\n0\t-\tempty.dat\n1\t-\tlower.txt\n512\t-\tSector "
            "exact.bin\n" +
                std::to_string(cluster_ + 1) + "\t-\tA rather long file name.bin\n" +
                std::to_string(cluster_) + "\t-\tname_of_twenty-seven_chars_\n" +
                std::to_string(cluster_ - 1) + "\t-\ta_name_of_thirty-one_chars_.csv\n");
  for (const char *d : {"/", "/Logs", "/Logs/2026"}) EXPECT_EQ(ls_names(d), mdir(d)) << d;
  EXPECT_EQ(tool("ls --card " + q(img_) + " /Logs/short.log"), "513\t-\tshort.log\n");

  seed = 1;
  for (const auto &f : files) {
    SCOPED_TRACE(f.path);
    int status = -1;
    const auto data = cat(f.path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(data, content(f.size, seed++));
    EXPECT_EQ(data, mtype(f.path));
  }

  // What is not there, and what is no file.
  int status = 0;
  const std::string err = tool("cat --card " + q(img_) + " /Logs/missing.txt", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("/Logs/missing.txt: no such file"), std::string::npos) << err;
  tool("cat --card " + q(img_) + " /Logs", &status);
  EXPECT_NE(status, 0);
  tool("ls --card " + q(img_) + " /HELLO.TXT/x", &status);
  EXPECT_NE(status, 0);
}

TEST_P(Interop, WhatTheFirmwareWritesPcsReadAndCheckClean) {
  mtools("mmd -i " + mimg_ + " ::/Logs");
  mcopy(content(3000, 9), "/Logs/from the pc.txt");
  std::map<std::string, std::vector<uint8_t>> expect;

  with_firmware([&](Volume &v) {
    // A pair of logs appended in 400-byte pieces, and a run of numbered names whose short
    // names would collide by the base rule.
    for (int n = 0; n < 12; ++n) {
      char name[40];
      snprintf(name, sizeof name, n % 2 ? "CorvandelquistNMEA%03d.csv" : "Corvandelquist%03d.csv", n / 2);
      fat16_file_struct *f = v.create(name);
      ASSERT_NE(f, nullptr) << name;
      std::vector<uint8_t> all;
      const int pieces = n < 2 ? 3 * static_cast<int>(cluster_) / 400 + 2 : n;
      for (int i = 0; i < pieces; ++i) {
        const auto piece = content(400, static_cast<unsigned>(n * 1000 + i));
        ASSERT_EQ(fat16_write_file(f, piece.data(), 400), 400);
        all.insert(all.end(), piece.begin(), piece.end());
      }
      fat16_close_file(f);
      expect[std::string("/") + name] = all;
    }
    // A directory a PC made grows by clusters as the firmware adds files to it.
    fat16_dir_entry_struct e;
    ASSERT_TRUE(fat16_get_dir_entry_of_path(v.fs, "/Logs", &e));
    fat16_dir_struct *logs = fat16_open_dir(v.fs, &e);
    ASSERT_NE(logs, nullptr);
    for (int n = 0; n < 40; ++n) {
      const std::string name = "sub-directory file " + std::to_string(n) + ".txt";
      fat16_file_struct *f = v.create(name.c_str(), logs);
      ASSERT_NE(f, nullptr) << name;
      const auto data = content(100 + n, static_cast<unsigned>(n));
      ASSERT_EQ(fat16_write_file(f, data.data(), static_cast<uint16_t>(data.size())),
                static_cast<int16_t>(data.size()));
      fat16_close_file(f);
      expect["/Logs/" + name] = data;
    }
    // Deleting, shrinking, and a name of 31 characters.
    ASSERT_TRUE(find_file_in_dir(v.fs, logs, "sub-directory file 3.txt", &e));
    EXPECT_EQ(fat16_delete_file(v.fs, &e), 1);
    expect.erase("/Logs/sub-directory file 3.txt");
    fat16_close_dir(logs);
    fat16_file_struct *f = open_file_in_dir(v.fs, v.root, "Corvandelquist000.csv");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(fat16_resize_file(f, cluster_ + 10));
    fat16_close_file(f);
    expect["/Corvandelquist000.csv"].resize(cluster_ + 10);
    f = v.create("a_name_of_thirty-one_chars_.csv");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t *>("31"), 2), 2);
    fat16_close_file(f);
    expect["/a_name_of_thirty-one_chars_.csv"] = {'3', '1'};
  });

  for (const auto &[path, data] : expect) EXPECT_EQ(mtype(path), data) << path;
  EXPECT_EQ(mtype("/Logs/from the pc.txt"), content(3000, 9));
  const auto logs = mdir("/Logs");
  EXPECT_EQ(logs.size(), 1u + 39u);
  EXPECT_EQ(ls_names("/Logs"), logs);
  EXPECT_EQ(ls_names("/"), mdir("/"));
  expect_fsck_clean();
}

TEST_P(Interop, TheCheckerSeesABadLongNameChecksum) {
  with_firmware([&](Volume &v) {
    fat16_file_struct *f = v.create("a long name for the checker.txt");
    ASSERT_NE(f, nullptr);
    const uint8_t bad = 0x5A;
    RamDevice::current().write(f->dir_entry.entry_offset + 13, &bad, 1);
    fat16_close_file(f);
  });
  EXPECT_NE(fsck_complaints(), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, Interop, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &p) {
                           return "spc" + std::to_string(p.param.sectors_per_cluster) +
                                  (p.param.partition_table ? "_mbr" : "");
                         });
