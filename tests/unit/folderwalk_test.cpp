// The walk to the folder above the bootstrap folder: which layouts it
// reaches and which it refuses, and why. The tests run as root, whose
// folders pass for every user; the walk is asked on behalf of kUser, a uid
// that owns nothing unless a case gives it something, so that "the user",
// "root" and "another user" (kOtherUser) are three different owners.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "bootstrap/folderwalk_nix.h"
#include "support/test_support.h"

namespace {

constexpr uid_t kUser = 4242;

// lchown changes the owner of a link itself, where chown would change its target's; the link cases
// depend on that. The group is set to the same number.
void giveTo(const std::string& path, uid_t owner) {
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// chmod after makeDirs sets the mode exactly, whatever the umask. Only the last folder gets it;
// parents keep what makeDirs gives them. That is why a case makes the child first and then calls
// this again on the parent, as with /g/a and then /g.
void folder(const std::string& path, mode_t mode) {
  makeDirs(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& target, const std::string& at) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

// With a null buffer realpath allocates the result, so it is freed here; free accepts the null of
// a failure, which comes back as an empty string.
std::string real(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved == nullptr ? "" : resolved;
  free(resolved);
  return result;
}

// One outcome of a walk in comparable form. Fields that do not apply stay empty or 0, so a test
// can compare all five whatever the outcome.
struct Verdict {
  WalkStop stop;
  std::string path;   // the folder reached (kNone)
  std::string where;  // the folder named (a refusal)
  // For kForeignLink this is the owner of the link, while where and mode describe the folder
  // holding it: the /t3 case expects kOtherUser although /t3 itself is root's.
  unsigned long owner;
  unsigned mode;
};

Verdict reached(const std::string& path) {
  return {WalkStop::kNone, path, "", 0, 0};
}
Verdict refused(WalkStop stop, const std::string& where, unsigned long owner, unsigned mode) {
  return {stop, "", where, owner, mode};
}
// No folder is to blame here, so none is named: a loop of links and a file on the way both end in
// this same verdict.
const Verdict kUnreachable = {WalkStop::kUnreachable, "", "", 0, 0};

class FolderWalkTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without the right to change owners the layouts cannot be built. A skip in SetUp also keeps
    // the test body from running.
    if (cannotGiveFilesAway("folders and links of other users")) GTEST_SKIP();
    // The temporary folder's own path as the walk spells it.
    base_ = real(dir_ / "");
  }

  // Walks on behalf of kUser and folds the result into a Verdict. Along the way it checks that the
  // return value, the stop reason and the descriptor agree: success means kNone and a descriptor
  // of 0 or more, failure means neither.
  Verdict walk(const std::string& path, bool create = false) {
    FolderWalk walk;
    bool ok = walkToFolder(path.c_str(), kUser, create, &walk);
    EXPECT_EQ(ok, walk.stop == WalkStop::kNone);
    EXPECT_EQ(ok, walk.folder.get() >= 0);
    if (ok) {
      struct stat byDescriptor;
      struct stat byPath;
      EXPECT_EQ(fstat(walk.folder.get(), &byDescriptor), 0);
      EXPECT_EQ(stat(walk.path, &byPath), 0);
      // The path is looked up afresh and must lead to the same inode as the open descriptor, so a
      // walk that reports one folder and holds another fails here.
      EXPECT_EQ(byDescriptor.st_ino, byPath.st_ino) << "the descriptor is on the path reached";
      return reached(walk.path);
    }
    return refused(walk.stop, walk.where, walk.owner, walk.mode);
  }

  TempDir dir_;
  std::string base_;
};

TEST_F(FolderWalkTest, VerdictsOnLayouts) {
  const std::string b = base_;
  struct Case {
    const char* what;
    // Run just before its own walk. The cases share one temporary folder and nothing is removed
    // between them, so each uses names of its own.
    std::function<void()> arrange;
    std::string path;  // walked
    Verdict expected;
  };
  const Case cases[] = {
      {"folders of root, closed to others", [&] { folder(b + "/plain/a", 0755); }, b + "/plain/a",
       reached(b + "/plain/a")},
      {"a folder of the user, 0700",
       [&] {
         // Only /mine is given to the user; /mine/a stays root's. The walk therefore passes from a
         // folder of the user to one of root, both accepted owners.
         folder(b + "/mine/a", 0700);
         giveTo(b + "/mine", kUser);
         chmod((b + "/mine").c_str(), 0700);
       },
       b + "/mine/a", reached(b + "/mine/a")},
      {"a group-writable ancestor (umask 002)",
       [&] {
         // The folder asked for is itself closed; the refusal names the ancestor with the group's
         // write bit (020 in 0775).
         folder(b + "/g/a", 0755);
         folder(b + "/g", 0775);
       },
       b + "/g/a", refused(WalkStop::kOpenMode, b + "/g", 0, 0775)},
      {"an ancestor others may write, not sticky",
       [&] {
         // 0757 has the write bit for others but not the one for the group, so this case tests the
         // other bit alone.
         folder(b + "/o/a", 0755);
         folder(b + "/o", 0757);
       },
       b + "/o/a", refused(WalkStop::kOpenMode, b + "/o", 0, 0757)},
      {"an ancestor of another user, closed",
       [&] {
         // The mode 0755 would pass. The owner, neither root nor kUser, is the sole reason to
         // refuse.
         folder(b + "/theirs/a", 0755);
         giveTo(b + "/theirs", kOtherUser);
       },
       b + "/theirs/a", refused(WalkStop::kForeignOwner, b + "/theirs", kOtherUser, 0755)},
      {"sticky and open to all (/tmp), its child root's",
       [&] {
         // In a sticky folder others may add names but not rename or remove root's child, so 01777
         // passes where 0775 did not.
         folder(b + "/t1/c", 0755);
         folder(b + "/t1", 01777);
       },
       b + "/t1/c", reached(b + "/t1/c")},
      {"sticky and open to all, its child another user's",
       [&] {
         // The child is named with its own mode 0700, not the sticky folder with 01777.
         folder(b + "/t2/c", 0700);
         folder(b + "/t2", 01777);
         giveTo(b + "/t2/c", kOtherUser);
       },
       b + "/t2/c", refused(WalkStop::kForeignOwner, b + "/t2/c", kOtherUser, 0700)},
      {"a link of another user in a sticky folder open to all",
       [&] {
         // The target is root's and closed, so nothing but the link's owner can cause the refusal.
         folder(b + "/t3", 01777);
         folder(b + "/t3target", 0755);
         makeLink(b + "/t3target", b + "/t3/l");
         giveTo(b + "/t3/l", kOtherUser);
       },
       b + "/t3/l", refused(WalkStop::kForeignLink, b + "/t3", kOtherUser, 01777)},
      {"a link of the user in a sticky folder open to all",
       [&] {
         // The walked path ends in a slash; the path reached is the target's, without it.
         folder(b + "/t4", 01777);
         folder(b + "/t4target", 0755);
         makeLink(b + "/t4target", b + "/t4/l");
         giveTo(b + "/t4/l", kUser);
       },
       b + "/t4/l/", reached(b + "/t4target")},
      {"a link of the sticky folder's owner",
       [&] {
         folder(b + "/t5", 01777);
         folder(b + "/t5target", 0755);
         makeLink(b + "/t5target", b + "/t5/l");
       },
       b + "/t5/l", reached(b + "/t5target")},
      {"a link of another user in a folder closed to others",
       [&] {
         // The same foreign link passes here, since others cannot write to the folder holding it.
         // Its relative target is taken from that folder: /closed/../closedtarget is
         // /closedtarget.
         folder(b + "/closed", 0755);
         folder(b + "/closedtarget", 0755);
         makeLink("../closedtarget", b + "/closed/l");
         giveTo(b + "/closed/l", kOtherUser);
       },
       b + "/closed/l", reached(b + "/closedtarget")},
      {"a home on another disk through a link of root",
       [&] {
         // The path reached is spelled through the target: /home becomes /data/home, and the
         // remaining /user is appended.
         folder(b + "/data/home/user", 0755);
         makeLink(b + "/data/home", b + "/home");
       },
       b + "/home/user", reached(b + "/data/home/user")},
      {"a link whose target lies below a group-writable folder",
       [&] {
         // The link is root's, in a closed folder; it is the folders on the way to its target that
         // are checked and refused.
         folder(b + "/gw/x", 0755);
         folder(b + "/gw", 0775);
         makeLink(b + "/gw/x", b + "/togw");
       },
       b + "/togw", refused(WalkStop::kOpenMode, b + "/gw", 0, 0775)},
      {"a loop of links",
       [&] {
         makeLink(b + "/loop2", b + "/loop1");
         makeLink(b + "/loop1", b + "/loop2");
       },
       b + "/loop1/a", kUnreachable},
      {"\".\" and \"..\"", [&] { folder(b + "/dots/a/b", 0755); }, b + "/dots/./a/b/../b/..",
       reached(b + "/dots/a")},
      {"a file on the way", [&] { writeFile(b + "/file", "x"); }, b + "/file/a", kUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Verdict v = walk(c.path);
    EXPECT_EQ(static_cast<int>(v.stop), static_cast<int>(c.expected.stop));
    EXPECT_EQ(v.path, c.expected.path);
    EXPECT_EQ(v.where, c.expected.where);
    EXPECT_EQ(v.owner, c.expected.owner);
    EXPECT_EQ(v.mode, c.expected.mode);
  }
}

// The kernel gives up after 40 links in one lookup (ELOOP); so does the walk.
TEST_F(FolderWalkTest, FollowsFortyLinksAndNoMore) {
  folder(base_ + "/end", 0755);
  std::string previous = base_ + "/end";
  // Each link points to the one before, so chainN takes N links to reach /end: chain40 just fits
  // and chain41 needs one too many.
  for (int i = 1; i <= 41; i++) {
    std::string at = base_ + "/chain" + std::to_string(i);
    makeLink(previous, at);
    previous = at;
  }
  EXPECT_EQ(walk(base_ + "/chain40").path, base_ + "/end");
  EXPECT_EQ(static_cast<int>(walk(base_ + "/chain41").stop),
            static_cast<int>(WalkStop::kUnreachable));
}

// Missing folders of the path itself are made, closed to others; those of a
// link's target are not, as mkdir does not make what a dangling link names.
TEST_F(FolderWalkTest, MakesMissingFoldersOfThePathButNotOfALinksTarget) {
  Verdict made = walk(base_ + "/new/a/b", true);
  EXPECT_EQ(made.path, base_ + "/new/a/b");
  // 022 covers the write bits of group and others; the remaining bits are left open by this check.
  EXPECT_EQ(modeOf(base_ + "/new/a") & 022, 0u);
  EXPECT_EQ(static_cast<int>(walk(base_ + "/new2/a").stop),
            static_cast<int>(WalkStop::kUnreachable))
      << "nothing made without create";
  struct stat info;
  // lstat would also see a dangling link, so its failure shows that nothing at all bears the name.
  EXPECT_NE(lstat((base_ + "/new2").c_str(), &info), 0);

  makeLink(base_ + "/nothere/x", base_ + "/dangling");
  EXPECT_EQ(static_cast<int>(walk(base_ + "/dangling/a", true).stop),
            static_cast<int>(WalkStop::kUnreachable));
  EXPECT_NE(lstat((base_ + "/nothere").c_str(), &info), 0) << "the target's folder is not made";

  // Below a link that leads somewhere, the rest of the path is made.
  folder(base_ + "/there", 0755);
  makeLink(base_ + "/there", base_ + "/lead");
  EXPECT_EQ(walk(base_ + "/lead/m/n", true).path, base_ + "/there/m/n");
}

// A relative path starts from the current folder, whose folders are checked
// like the rest.
TEST_F(FolderWalkTest, RelativePathFromTheCurrentFolder) {
  folder(base_ + "/cwd/sub", 0755);
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir((base_ + "/cwd").c_str()), 0);
  Verdict v = walk("sub");
  // The same relative path is walked again after the current folder is opened to the group. The
  // refusal names /cwd, which the path "sub" never mentions.
  chmod((base_ + "/cwd").c_str(), 0775);
  Verdict open = walk("sub");
  // The current folder belongs to the whole process, so it is put back before the verdicts are
  // compared and before later tests run.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(v.path, base_ + "/cwd/sub");
  EXPECT_EQ(open.where, base_ + "/cwd");
}

}  // namespace
