// The directory snapshot against the calls it stands in for: on a directory
// of names that differ in letter case and trailing dots, directories,
// links and dangling links, every name answers as find_first does, before
// and after deletions made through the snapshot.
#include "platform/dir_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class DirSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("HELD/SUBDIR"));
    for (const char* name : {"FILE.ZIP", "file.zip", "Mixed.Txt", "NODOT", "B.", "zz"})
      std::ofstream(dir_.file(std::string("HELD/") + name)) << "x";
    fs::create_symlink("FILE.ZIP", dir_.file("HELD/LINK"));
    fs::create_symlink("nowhere", dir_.file("HELD/DANGLING"));
    fs::create_symlink("SUBDIR", dir_.file("HELD/DIRLINK"));
    ASSERT_EQ(::mkfifo(dir_.file("HELD/PIPE").c_str(), 0600), 0);
    std::ofstream(dir_.file("HELDX")) << "beside";
    ::setenv("VLRESYNC_DRIVE_Q", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VLRESYNC_DRIVE_Q"); }

  // Every query answers as find_first does on the directory as it is.
  void expect_same(dos::DirectorySnapshot& snap, const std::string& when) {
    for (const std::string& p : queries_)
      EXPECT_EQ(snap.find(p.c_str()), dos::find_first(p.c_str())) << p << " " << when;
  }

  TempDir dir_;
  const std::vector<std::string> queries_ = {"Q:\\HELD\\FILE.ZIP",
                                             "Q:\\HELD\\file.zip",
                                             "Q:\\HELD\\File.Zip",
                                             "Q:\\HELD\\FILE.ZIP.",
                                             "Q:\\HELD\\MIXED.TXT",
                                             "Q:\\HELD\\mixed.txt.",
                                             "Q:\\HELD\\NODOT",
                                             "Q:\\HELD\\nodot...",
                                             "Q:\\HELD\\B",
                                             "Q:\\HELD\\B.",
                                             "Q:\\HELD\\b..",
                                             "Q:\\HELD\\ZZ",
                                             "Q:\\HELD\\SUBDIR",
                                             "Q:\\HELD\\subdir",
                                             "Q:\\HELD\\LINK",
                                             "Q:\\HELD\\link",
                                             "Q:\\HELD\\DANGLING",
                                             "Q:\\HELD\\DIRLINK",
                                             "Q:\\HELD\\PIPE",
                                             "Q:\\HELD\\pipe",
                                             "Q:\\HELD\\ABSENT",
                                             "Q:\\HELD/zz",
                                             "Q:/held/FILE.ZIP",
                                             "Q:\\HELDX",
                                             "Q:\\heldx"};
};

TEST_F(DirSnapshot, AnswersAsFindFirstBeforeAndAfterDeletions) {
  dos::DirectorySnapshot snap;
  expect_same(snap, "as read");
  // Deleting the exact name leaves its case variant to be found; a
  // trailing dot deletes the name without it; a directory is not deleted.
  std::string entry;
  EXPECT_EQ(snap.remove("Q:\\HELD\\FILE.ZIP", &entry), 0);
  EXPECT_EQ(entry, "FILE.ZIP");
  expect_same(snap, "after FILE.ZIP");
  EXPECT_EQ(snap.remove("Q:\\HELD\\mixed.txt.", &entry), 0);
  EXPECT_EQ(entry, "Mixed.Txt");
  expect_same(snap, "after mixed.txt.");
  EXPECT_NE(snap.remove("Q:\\HELD\\SUBDIR", &entry), 0);
  EXPECT_EQ(entry, "");
  EXPECT_NE(snap.remove("Q:\\HELD\\ABSENT", &entry), 0);
  expect_same(snap, "after refused deletions");
  EXPECT_EQ(snap.remove("Q:\\HELD\\File.Zip", &entry), 0);
  EXPECT_EQ(entry, "file.zip");
  expect_same(snap, "after both zips");
}

// Each name asked every question in a row, deleted, and asked again, as a
// sweep asks of each file: the answers after the deletion are those of the
// directory without the entry (a name in other letter case finds the
// entry that remains), never those remembered from before.
// Names asked in their order, against it, and at random find what a
// snapshot asked nothing before finds, and what find_first finds.
TEST_F(DirSnapshot, NamesAskedInAnyOrderFindTheSameEntries) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; i += 3) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.ZIP", i);
    names.push_back(name);
    std::ofstream(dir_.file(std::string("HELD/") + name)) << "x";
    if (i % 7 == 0) {  // a twin in small letters
      std::string lower = name;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::ofstream(dir_.file("HELD/" + lower)) << "x";
    }
  }
  std::vector<std::string> asked;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, i % 5 == 0 ? "f%04d.zip" : "F%04d.ZIP", i);
    asked.push_back(std::string("Q:\\HELD\\") + name);
  }
  for (const std::string& q : queries_) asked.push_back(q);
  std::vector<std::vector<std::string>> orders = {asked, asked, asked};
  std::sort(orders[0].begin(), orders[0].end());
  std::sort(orders[1].rbegin(), orders[1].rend());
  std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(7));
  for (const std::vector<std::string>& order : orders) {
    dos::DirectorySnapshot snap;
    for (const std::string& q : order) {
      dos::DirectorySnapshot fresh;
      EXPECT_EQ(snap.entry_of(q.c_str()), fresh.entry_of(q.c_str())) << q;
      EXPECT_EQ(snap.find(q.c_str()), dos::find_first(q.c_str())) << q;
    }
  }
}

TEST_F(DirSnapshot, ANameAskedAgainAfterADeletionIsAnsweredAnew) {
  dos::DirectorySnapshot snap;
  // The entry that host_path resolves the name to, empty when none.
  auto entry_on_disk = [](const std::string& p) {
    std::string host;
    if (!dos::host_path(p.c_str(), host)) return std::string();
    if (fs::symlink_status(host).type() == fs::file_type::not_found) return std::string();
    return fs::path(host).filename().string();
  };
  for (const std::string& p : queries_) {
    for (const char* when : {"before", "after"}) {
      const std::string entry = entry_on_disk(p);
      EXPECT_EQ(snap.find(p.c_str()), dos::find_first(p.c_str())) << p << " " << when;
      EXPECT_EQ(snap.entry_of(p.c_str()), entry) << p << " " << when;
      EXPECT_EQ(snap.known_absent(p.c_str()), entry.empty()) << p << " " << when;
      EXPECT_EQ(snap.find(p.c_str()), dos::find_first(p.c_str())) << p << " " << when;
      if (std::string(when) == "before") snap.remove(p.c_str());
    }
  }
  // Forgotten, a name no longer finds its entry, but the one beside it.
  std::ofstream(dir_.file("HELD/Twin.Zip")) << "x";
  std::ofstream(dir_.file("HELD/TWIN.ZIP")) << "x";
  dos::DirectorySnapshot fresh;
  EXPECT_EQ(fresh.entry_of("Q:\\HELD\\twin.zip"), "TWIN.ZIP");
  EXPECT_EQ(fresh.forget("Q:\\HELD\\twin.zip"), "TWIN.ZIP");
  EXPECT_EQ(fresh.entry_of("Q:\\HELD\\twin.zip"), "Twin.Zip");
  EXPECT_FALSE(fresh.known_absent("Q:\\HELD\\twin.zip"));
  EXPECT_EQ(fresh.forget("Q:\\HELD\\twin.zip"), "Twin.Zip");
  EXPECT_TRUE(fresh.known_absent("Q:\\HELD\\twin.zip"));
  EXPECT_FALSE(fresh.find("Q:\\HELD\\twin.zip"));
}

// Names that share their first eight letters (in either case), or are
// shorter than eight, or differ from one another only in letter case past
// the eighth: every name finds the entry host_path finds, the exact name
// first, else the lowest of those that differ in letter case only.
TEST_F(DirSnapshot, LongAndShortNamesFindTheEntryThatHostPathFinds) {
  fs::create_directories(dir_.file("LONG"));
  const std::vector<std::string> names = {"LONGNAME_A.ZIP",
                                          "longname_a.zip",
                                          "Longname_A.Zip",
                                          "LONGNAME_B.ZIP",
                                          "longname_b.ZIP",
                                          "LONGNAME",
                                          "longnam",
                                          "LONGNAMEX",
                                          "LONGNAME.",
                                          "A",
                                          "a.",
                                          "\xe9T\xc9.ZIP",
                                          "\xc9T\xe9.zip",
                                          "LONGNAME_A.ZIQ",
                                          "longname_a.zia"};
  for (const std::string& n : names) std::ofstream(dir_.file("LONG/" + n)) << "x";
  dos::DirectorySnapshot snap;
  std::vector<std::string> queries;
  for (const std::string& n : names) {
    queries.push_back(n);
    std::string upper = n, lower = n;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    queries.push_back(upper);
    queries.push_back(lower);
  }
  for (const std::string& q : queries) {
    const std::string path = "Q:\\LONG\\" + q;
    std::string host;
    ASSERT_TRUE(dos::host_path(path.c_str(), host)) << q;
    const std::string expected = fs::symlink_status(host).type() == fs::file_type::not_found
                                     ? std::string()
                                     : fs::path(host).filename().string();
    EXPECT_EQ(snap.entry_of(path.c_str()), expected) << q;
    EXPECT_EQ(snap.find(path.c_str()), dos::find_first(path.c_str())) << q;
  }
}

// known_absent says that a deletion would find nothing exactly when the
// name resolves to no directory entry at all (files, directories and
// links, dangling ones too).
TEST_F(DirSnapshot, KnownAbsentWhereTheNameResolvesToNoEntry) {
  dos::DirectorySnapshot snap;
  for (const std::string& p : queries_) {
    std::string host;
    ASSERT_TRUE(dos::host_path(p.c_str(), host)) << p;
    const bool no_entry = fs::symlink_status(host).type() == fs::file_type::not_found;
    EXPECT_EQ(snap.known_absent(p.c_str()), no_entry) << p;
  }
  // A name taken out of the snapshot counts as gone.
  EXPECT_FALSE(snap.known_absent("Q:\\HELD\\zz"));
  snap.forget("Q:\\HELD\\zz");
  EXPECT_TRUE(snap.known_absent("Q:\\HELD\\zz"));
}

TEST_F(DirSnapshot, UnreachableDirectoriesFindNothing) {
  const char* const paths[] = {"Q:\\NOWHERE\\FILE.ZIP", "R:\\HELD\\FILE.ZIP",
                               "Q:\\..\\HELD\\FILE.ZIP", "Q:\\HELDX\\FILE.ZIP"};
  for (const char* p : paths) {
    dos::DirectorySnapshot snap;
    EXPECT_FALSE(snap.find(p)) << p;
    EXPECT_EQ(snap.find(p), dos::find_first(p)) << p;
    EXPECT_FALSE(snap.known_absent(p)) << p;  // nothing known of them
  }
}

// The snapshot reads the directory, and asks after an entry whose type the
// directory does not tell, through the environment installed: an
// environment that gives another listing is what it answers from.
TEST_F(DirSnapshot, ReadsThroughTheEnvironment) {
  class Listing : public dos::EnvWrapper {
   public:
    using dos::EnvWrapper::EnvWrapper;
    bool read_directory(const char*, std::vector<dos::DirectoryEntry>& entries) override {
      ++reads;
      using Kind = dos::DirectoryEntry::Kind;
      entries = {{"ONLY.ZIP", Kind::kFile}, {"Untold", Kind::kUntold}, {"DIR", Kind::kOther}};
      return true;
    }
    bool find_first(const char* p) override {
      asked.push_back(p);
      return true;
    }
    int reads = 0;
    std::vector<std::string> asked;
  } listing(dos::current_env());
  dos::ScopedEnv scope(listing);
  dos::DirectorySnapshot snap;
  EXPECT_TRUE(snap.find("Q:\\HELD\\only.zip"));
  EXPECT_FALSE(snap.find("Q:\\HELD\\FILE.ZIP"));  // on disk, not in the listing
  EXPECT_FALSE(snap.find("Q:\\HELD\\DIR"));
  EXPECT_TRUE(listing.asked.empty());
  EXPECT_TRUE(snap.find("Q:\\HELD\\UNTOLD"));
  EXPECT_TRUE(snap.find("Q:\\HELD\\untold"));
  EXPECT_EQ(listing.asked, std::vector<std::string>{"Q:\\HELD\\Untold"});
  EXPECT_EQ(listing.reads, 1);
}

// A directory that is there but cannot be listed (searchable, not
// readable; a failing read) answers each name as find_first does, so that
// its files do not count as gone; nothing is known absent of it.
TEST_F(DirSnapshot, ADirectoryThatCannotBeListedAnswersAsFindFirst) {
  class Unlisted : public dos::EnvWrapper {
   public:
    using dos::EnvWrapper::EnvWrapper;
    bool read_directory(const char*, std::vector<dos::DirectoryEntry>&) override {
      dos::set_last_error(dos::kErrAccessDenied);
      return false;
    }
  } unlisted(dos::current_env());
  dos::ScopedEnv scope(unlisted);
  dos::DirectorySnapshot snap;
  expect_same(snap, "unlisted");
  EXPECT_TRUE(snap.find("Q:\\HELD\\FILE.ZIP"));
  EXPECT_FALSE(snap.known_absent("Q:\\HELD\\ABSENT"));
  EXPECT_EQ(snap.remove("Q:\\HELD\\zz"), 0);
  EXPECT_FALSE(dos::find_first("Q:\\HELD\\zz"));
}

}  // namespace
