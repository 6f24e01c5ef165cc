/*
 * Checks the decision on whether a folder is private to a token's user, the descriptors given to
 * new folders and private files, and the text that names a SID. Descriptors come from three
 * places: SDDL text, ACE bytes laid out by hand for what the tests do not leave to SDDL, and one
 * real folder read back from the system. Most of them go through verdict(), which turns the yes or
 * no and the reason buffer into one string to compare, with "" for private. Comparing the full
 * reason shows that a folder was refused for the expected owner or ACE and not by accident. Apart
 * from the real folder, the tests use made-up SIDs, so their results do not depend on the account
 * that runs them.
 */
#include "bootstrap/folder_security_win.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Two users of one machine, and what a descriptor names them by.
constexpr const char kUser[] = "S-1-5-21-1-2-3-1001";
constexpr const char kOther[] = "S-1-5-21-1-2-3-1002";
constexpr const char kAdministrators[] = "S-1-5-32-544";

// A SID made from its text, freed with LocalFree.
class Sid {
 public:
  // Widening char by char is enough because SID text is plain ASCII. Text that does not convert
  // leaves get() null instead of failing here, so a test that depends on the SID has to check it.
  explicit Sid(const std::string& text) {
    std::wstring wide(text.begin(), text.end());
    if (!ConvertStringSidToSidW(wide.c_str(), &sid_)) sid_ = nullptr;
  }
  ~Sid() {
    if (sid_ != nullptr) LocalFree(sid_);
  }
  // The destructor frees the SID, so a copy would free the same memory a second time.
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

// Text the system rejects gives an empty SecurityDescriptor. Callers assert on get() first, since
// a null descriptor is itself refused by the check and would hide a typo in the SDDL.
SecurityDescriptor fromSddl(const std::string& sddl) {
  std::wstring wide(sddl.begin(), sddl.end());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return SecurityDescriptor();
  }
  return SecurityDescriptor(descriptor);
}

// `what` picks the parts to write, so owner and DACL can be compared apart. A part that the
// descriptor lacks comes out as "", while a failed conversion gives "(none)", and the two cannot
// be confused.
std::string sddlOf(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION what) {
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what,
                                                            &text, nullptr)) {
    return "(none)";
  }
  std::string narrow;
  // The cast drops the high byte, which is harmless for the owner and DACL strings used here: they
  // hold ASCII only.
  for (LPWSTR p = text; *p != 0; p++) narrow += static_cast<char>(*p);
  LocalFree(text);
  return narrow;
}

// The verdict on `descriptor` for a token of user kUser whose default
// owner is `defaultOwner`: "" when private, else the reason.
std::string verdict(PSECURITY_DESCRIPTOR descriptor, const char* defaultOwner = kUser) {
  Sid user(kUser);
  Sid owner(defaultOwner);
  char reason[256];
  // The buffer starts without a terminator, so one found in it was written by the check. A zeroed
  // buffer would hide a reason that was never terminated.
  memset(reason, 'x', sizeof(reason));
  bool isPrivate =
      folderSecurityIsPrivate(descriptor, user.get(), owner.get(), reason, sizeof(reason));
  if (isPrivate) return "";
  // A refusal without text must not come back as "", which callers read as private.
  return reason[0] == '\0' ? "(empty reason)" : reason;
}

// One row of the table: `defaultOwner` is kUser for an ordinary token and kAdministrators for an
// elevated one, while the token's user stays kUser in both.
struct SddlCase {
  const char* what;
  std::string sddl;
  const char* defaultOwner;
  const char* reason;  // "" when private
};

// An empty `dacl` leaves a descriptor with an owner and no DACL at all, which differs from "D:P",
// a DACL that is present and grants nothing.
std::string owned(const char* owner, const std::string& dacl) {
  return std::string("O:") + owner + dacl;
}

// The ACL a profile folder has (its user, SYSTEM and Administrators with
// full control), followed by `extra`.
std::string profileDacl(const std::string& extra = "") {
  // `extra` has to be whole ACE strings, since it lands straight after the last entry of the same
  // DACL. The three entries before it pass on their own, as the first row of the table shows, so a
  // refusal with `extra` added is due to `extra`.
  return std::string("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + kUser + ")" + extra;
}

TEST(FolderSecurity, DecidesOnSddlBuiltDescriptors) {
  // The reason prints the ACE's whole mask, not just the offending bits: FW shows as 0x00120116,
  // which includes READ_CONTROL (0x00020000) and SYNCHRONIZE (0x00100000), and generic rights show
  // unmapped. An inherit-only ACE does not apply to the folder itself and so passes, whereas an
  // inherited one (ID) does apply and counts. An owner of Administrators passes only in the rows
  // where that is also the token's default owner.
  const SddlCase cases[] = {
      {"the user's own profile folder", owned(kUser, profileDacl()), kUser, ""},
      {"another user's folder", owned(kOther, profileDacl()), kUser,
       "owned by S-1-5-21-1-2-3-1002, not S-1-5-21-1-2-3-1001"},
      {"owned by Administrators, the token not elevated", owned(kAdministrators, profileDacl()),
       kUser, "owned by S-1-5-32-544 (Administrators), not S-1-5-21-1-2-3-1001"},
      {"an elevated administrator's folder", owned(kAdministrators, profileDacl()), kAdministrators,
       ""},
      {"owned by SYSTEM", owned("S-1-5-18", profileDacl()), kUser,
       "owned by S-1-5-18 (SYSTEM), not S-1-5-21-1-2-3-1001"},
      {"no owner at all", profileDacl(), kUser, "has no owner"},
      {"Everyone with full control", owned(kUser, profileDacl("(A;;FA;;;WD)")), kUser,
       "writable by S-1-1-0 (Everyone), access mask 0x001f01ff"},
      {"Authenticated Users may modify", owned(kUser, profileDacl("(A;OICI;0x1301bf;;;AU)")), kUser,
       "writable by S-1-5-11 (Authenticated Users), access mask 0x001301bf"},
      {"Users may add subfolders, as on a drive's root",
       owned(kUser, profileDacl("(A;CI;0x4;;;BU)")), kUser,
       "writable by S-1-5-32-545 (Users), access mask 0x00000004"},
      {"another user with write", owned(kUser, profileDacl("(A;;FW;;;S-1-5-21-1-2-3-1002)")), kUser,
       "writable by S-1-5-21-1-2-3-1002, access mask 0x00120116"},
      {"Everyone may read and traverse", owned(kUser, profileDacl("(A;OICI;0x1200a9;;;WD)")), kUser,
       ""},
      {"CREATOR OWNER with full control, inherit-only",
       owned(kUser, profileDacl("(A;OICIIO;FA;;;CO)")), kUser, ""},
      {"CREATOR OWNER with full control on the folder itself",
       owned(kUser, profileDacl("(A;;FA;;;CO)")), kUser, ""},
      {"OWNER RIGHTS with full control", owned(kUser, profileDacl("(A;;FA;;;OW)")), kUser, ""},
      {"CREATOR GROUP with write on the folder itself", owned(kUser, profileDacl("(A;;FW;;;CG)")),
       kUser, "writable by S-1-3-1 (CREATOR GROUP), access mask 0x00120116"},
      {"Everyone with full control, inherit-only", owned(kUser, profileDacl("(A;OICIIO;FA;;;WD)")),
       kUser, ""},
      {"Everyone with full control, inherited", owned(kUser, profileDacl("(A;ID;FA;;;WD)")), kUser,
       "writable by S-1-1-0 (Everyone), access mask 0x001f01ff"},
      {"Everyone, inherited and inheritable", owned(kUser, profileDacl("(A;OICIID;FA;;;WD)")),
       kUser, "writable by S-1-1-0 (Everyone), access mask 0x001f01ff"},
      {"Everyone denied write", owned(kUser, profileDacl("(D;;FW;;;WD)")), kUser, ""},
      // Deny ACEs are never weighed against allowed ones.
      {"Everyone denied write, then allowed it",
       owned(kUser, "D:(D;;FW;;;WD)(A;;FW;;;WD)(A;;FA;;;" + std::string(kUser) + ")"), kUser,
       "writable by S-1-1-0 (Everyone), access mask 0x00120116"},
      {"Everyone with generic write", owned(kUser, profileDacl("(A;;GW;;;WD)")), kUser,
       "writable by S-1-1-0 (Everyone), access mask 0x40000000"},
      {"Everyone with generic all", owned(kUser, profileDacl("(A;;GA;;;WD)")), kUser,
       "writable by S-1-1-0 (Everyone), access mask 0x10000000"},
      {"Everyone with generic read and execute", owned(kUser, profileDacl("(A;;GRGX;;;WD)")), kUser,
       ""},
      {"the elevated administrator's own user with write",
       owned(kAdministrators, "D:(A;;FA;;;" + std::string(kUser) + ")"), kAdministrators, ""},
      {"no DACL", owned(kUser, ""), kUser, "has a NULL DACL (everyone has full access)"},
      {"an empty DACL", owned(kUser, "D:P"), kUser, ""},
  };
  for (const SddlCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.sddl);
    SecurityDescriptor descriptor = fromSddl(c.sddl);
    // A failed ASSERT leaves the test and skips the remaining rows, while the EXPECT below lets
    // the loop go on to the next one.
    ASSERT_NE(descriptor.get(), nullptr) << "SDDL not accepted";
    EXPECT_EQ(verdict(descriptor.get(), c.defaultOwner), c.reason);
  }
}

// Each write-class right on its own is enough to refuse; the read rights
// are not.
TEST(FolderSecurity, EveryWriteClassRightAloneRefuses) {
  struct Right {
    DWORD mask;
    bool writes;
  };
  // Some of these rights write nothing directly but lead to it: WRITE_DAC lets the holder grant
  // itself the rest, WRITE_OWNER lets it take the folder over, and DELETE lets it remove the
  // folder so another can take its place.
  const Right rights[] = {
      {FILE_ADD_FILE, true},
      {FILE_ADD_SUBDIRECTORY, true},
      {FILE_WRITE_EA, true},
      {FILE_WRITE_ATTRIBUTES, true},
      {FILE_DELETE_CHILD, true},
      {DELETE, true},
      {WRITE_DAC, true},
      {WRITE_OWNER, true},
      {GENERIC_WRITE, true},
      {GENERIC_ALL, true},
      {FILE_LIST_DIRECTORY, false},
      {FILE_TRAVERSE, false},
      {FILE_READ_EA, false},
      {FILE_READ_ATTRIBUTES, false},
      {READ_CONTROL, false},
      {SYNCHRONIZE, false},
      {GENERIC_READ, false},
      {GENERIC_EXECUTE, false},
  };
  for (const Right& right : rights) {
    char mask[16];
    // The same text serves twice: SDDL takes a hex number in the rights field, and the expected
    // reason ends in the mask in this very form. DELETE, for instance, becomes 0x00010000 in both
    // places, so the width and lower case have to match what the check prints.
    snprintf(mask, sizeof(mask), "0x%08lx", static_cast<unsigned long>(right.mask));
    SCOPED_TRACE(mask);
    SecurityDescriptor descriptor =
        fromSddl(owned(kUser, profileDacl(std::string("(A;;") + mask + ";;;WD)")));
    ASSERT_NE(descriptor.get(), nullptr);
    EXPECT_EQ(verdict(descriptor.get()),
              right.writes ? std::string("writable by S-1-1-0 (Everyone), access mask ") + mask
                           : std::string());
  }
}

// Raw ACE bytes: the header, the mask, then `body` (flags, GUIDs, the SID,
// application data as the type wants).
std::vector<BYTE> rawAce(BYTE type, BYTE flags, DWORD mask, const std::vector<BYTE>& body) {
  // The header and mask take 4 bytes each, and AceSize must count the body too. With the 12-byte
  // SID of Everyone as body, the ACE is 8 + 12 = 20 bytes. The size field is a WORD, so a body has
  // to stay well below 64 KB.
  std::vector<BYTE> ace(sizeof(ACE_HEADER) + sizeof(DWORD));
  ACE_HEADER header{type, flags, static_cast<WORD>(ace.size() + body.size())};
  memcpy(ace.data(), &header, sizeof(header));
  memcpy(ace.data() + sizeof(header), &mask, sizeof(mask));
  ace.insert(ace.end(), body.begin(), body.end());
  return ace;
}

// Copies the SID out, so the bytes outlive the Sid that is freed on return. The text must be a
// valid SID. The length is 8 bytes plus 4 for each subauthority: 12 for S-1-1-0, 28 for kUser with
// its five.
std::vector<BYTE> sidBytes(const char* text) {
  Sid sid(text);
  const BYTE* start = static_cast<const BYTE*>(sid.get());
  return std::vector<BYTE>(start, start + GetLengthSid(sid.get()));
}

std::vector<BYTE> dword(DWORD value) {
  std::vector<BYTE> bytes(sizeof(value));
  memcpy(bytes.data(), &value, sizeof(value));
  return bytes;
}

// The parts follow each other without padding, as the fields of an ACE do, so their order in the
// list is the layout.
std::vector<BYTE> joined(std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> all;
  for (const std::vector<BYTE>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// An absolute descriptor owned by kUser whose DACL holds `aces` as given
// (a NULL DACL when `nullDacl`), with the buffers it points into.
struct RawDescriptor {
  // `descriptor` holds pointers into `owner` and `acl`, so neither vector may be resized
  // afterwards, and a copy of this struct would still point into the original's buffers.
  explicit RawDescriptor(const std::vector<std::vector<BYTE>>& aces, bool nullDacl = false)
      : owner(sidBytes(kUser)) {
    // The ACL needs room for its own header as well as the ACEs; AddAce fails when an entry does
    // not fit.
    size_t size = sizeof(ACL);
    for (const std::vector<BYTE>& ace : aces) size += ace.size();
    // AddAce keeps ACEs DWORD-aligned in size.
    acl.resize((size + 3) & ~static_cast<size_t>(3));
    // ACL_REVISION_DS is required because object ACEs are not valid in an ACL of the plain
    // revision. The && chain stops at the first call that fails, so GetLastError() in the tests
    // still tells about that call.
    ok = InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&descriptor, owner.data(), FALSE) &&
         InitializeAcl(reinterpret_cast<PACL>(acl.data()), static_cast<DWORD>(acl.size()),
                       ACL_REVISION_DS);
    for (const std::vector<BYTE>& ace : aces) {
      ok = ok && AddAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION_DS, MAXDWORD,
                        const_cast<BYTE*>(ace.data()), static_cast<DWORD>(ace.size()));
    }
    // TRUE says that a DACL is present, and a null pointer beside it makes it a NULL DACL. In that
    // case the ACL built above is left unused.
    ok = ok &&
         SetSecurityDescriptorDacl(&descriptor, TRUE,
                                   nullDacl ? nullptr : reinterpret_cast<PACL>(acl.data()), FALSE);
  }
  std::vector<BYTE> owner;
  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR descriptor;
  bool ok = false;
};

// A NULL DACL lets everyone in. Made by hand: Wine reads SDDL's
// "D:NO_ACCESS_CONTROL" as an empty DACL.
TEST(FolderSecurity, NullDaclRefuses) {
  RawDescriptor raw({}, true);
  ASSERT_TRUE(raw.ok) << GetLastError();
  EXPECT_EQ(verdict(&raw.descriptor), "has a NULL DACL (everyone has full access)");
}

// Object and callback allowed ACEs grant as plain ones do, with the SID
// read past whichever object GUIDs the ACE holds; an ACE whose layout the
// check does not know refuses the folder.
TEST(FolderSecurity, ObjectAndCallbackAcesAreReadAtTheirOwnLayout) {
  // A real SID starts with revision 1, so a SID read where a GUID lies would start with 0x5a and
  // could not pass for Everyone or the user.
  const std::vector<BYTE> guid(sizeof(GUID), 0x5a);
  const std::vector<BYTE> everyone = sidBytes("S-1-1-0");
  const std::vector<BYTE> user = sidBytes(kUser);
  // These bytes follow the SID in callback ACEs. The SID carries its own subauthority count, so
  // its end is known without them.
  const std::vector<BYTE> appData = {'a', 'r', 't', 'x'};
  const std::string everyoneWrites = "writable by S-1-1-0 (Everyone), access mask 0x00000002";
  struct Case {
    const char* what;
    std::vector<BYTE> ace;
    std::string reason;
  };
  // In an object ACE the flags sit at offset 8 and each GUID present adds 16 bytes, so the SID
  // starts at 12, 28 or 44; in a plain or callback ACE it starts at 8. The row for the user passes
  // only if the SID is found at 44. The last ACE is 8 + 4 + 12 = 24 bytes long, though its flags
  // promise GUIDs up to offset 44, so no SID can be read from it.
  const Case cases[] = {
      {"object ACE, no GUIDs",
       rawAce(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_ADD_FILE, joined({dword(0), everyone})),
       everyoneWrites},
      {"object ACE, object type",
       rawAce(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_ADD_FILE,
              joined({dword(ACE_OBJECT_TYPE_PRESENT), guid, everyone})),
       everyoneWrites},
      {"object ACE, both GUIDs",
       rawAce(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_ADD_FILE,
              joined({dword(ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT), guid,
                      guid, everyone})),
       everyoneWrites},
      {"object ACE for the user, both GUIDs",
       rawAce(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_ADD_FILE,
              joined({dword(ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT), guid,
                      guid, user})),
       ""},
      {"object ACE, inherit-only",
       rawAce(ACCESS_ALLOWED_OBJECT_ACE_TYPE, INHERIT_ONLY_ACE | CONTAINER_INHERIT_ACE,
              FILE_ADD_FILE, joined({dword(0), everyone})),
       ""},
      {"callback ACE",
       rawAce(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, FILE_ADD_FILE, joined({everyone, appData})),
       everyoneWrites},
      {"callback object ACE, inherited object type",
       rawAce(ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, 0, FILE_ADD_FILE,
              joined({dword(ACE_INHERITED_OBJECT_TYPE_PRESENT), guid, everyone, appData})),
       everyoneWrites},
      {"denied object ACE",
       rawAce(ACCESS_DENIED_OBJECT_ACE_TYPE, 0, FILE_ADD_FILE, joined({dword(0), everyone})), ""},
      {"denied callback ACE",
       rawAce(ACCESS_DENIED_CALLBACK_ACE_TYPE, 0, FILE_ADD_FILE, joined({everyone, appData})), ""},
      {"compound ACE",
       rawAce(ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 0, FILE_ADD_FILE,
              joined({dword(1), everyone, everyone})),
       "has an ACE this check cannot read (type 4)"},
      {"object ACE too short for its GUIDs",
       rawAce(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_ADD_FILE,
              joined({dword(ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT),
                      std::vector<BYTE>(12, 1)})),
       "has an ACE this check cannot read (type 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ACE under test is the only one in the DACL, so the verdict rests on it alone.
    RawDescriptor raw({c.ace});
    ASSERT_TRUE(raw.ok) << GetLastError();
    EXPECT_EQ(verdict(&raw.descriptor), c.reason);
  }
}

// The descriptors the agent gives what it creates: the folder's as
// HotSpot's hsperfdata folder has it, the private file's its user's alone;
// both pass the check once the token's user owns them.
TEST(FolderSecurity, CreatedFolderAndPrivateFileDescriptors) {
  Sid user(kUser);
  struct Case {
    const char* what;
    SecurityDescriptor descriptor;
    std::string dacl;
  };
  // The mask for Everyone, 0x80000021, is GENERIC_READ with FILE_LIST_DIRECTORY (0x1) and
  // FILE_TRAVERSE (0x20), all rights that do not refuse a folder. The P flag protects the DACL,
  // which keeps inheritable entries of the parent folder out of it.
  Case cases[] = {
      {"created folder", createdFolderSecurity(user.get()),
       std::string("D:P(A;;FA;;;") + kUser + ")(A;;FA;;;BA)(A;;0x80000021;;;WD)"},
      {"private file", privateFileSecurity(user.get()), std::string("D:P(A;;FA;;;") + kUser + ")"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.descriptor.get(), nullptr) << GetLastError();
    // Compared as the system writes both back: it spells masks its own way.
    SecurityDescriptor expected = fromSddl(c.dacl);
    ASSERT_NE(expected.get(), nullptr);
    EXPECT_EQ(sddlOf(c.descriptor.get(), DACL_SECURITY_INFORMATION),
              sddlOf(expected.get(), DACL_SECURITY_INFORMATION));
    // No owner: the system gives the token's default owner.
    EXPECT_EQ(sddlOf(c.descriptor.get(), OWNER_SECURITY_INFORMATION), "");
    // The attributes point at the descriptor and do not copy it, so the descriptor has to outlive
    // the call they are passed to.
    SECURITY_ATTRIBUTES attributes = c.descriptor.attributes();
    EXPECT_EQ(attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(attributes.lpSecurityDescriptor, c.descriptor.get());
    EXPECT_FALSE(attributes.bInheritHandle);
    // The descriptor as created would be refused for having no owner. Adding one stands for what
    // the system does at creation, and the result has to pass for both an ordinary and an elevated
    // token.
    SecurityDescriptor owned = fromSddl(std::string("O:") + kUser + c.dacl);
    ASSERT_NE(owned.get(), nullptr);
    EXPECT_EQ(verdict(owned.get()), "");
    EXPECT_EQ(verdict(owned.get(), kAdministrators), "") << "elevated";
  }
  // Without a user there is nobody to grant access to, so the result is empty rather than a
  // descriptor that lacks the user's entry.
  EXPECT_EQ(createdFolderSecurity(nullptr).get(), nullptr);
  EXPECT_EQ(privateFileSecurity(nullptr).get(), nullptr);
}

// A folder made with the agent's descriptor, read back from the system
// with the real token's SIDs. Wine keeps the owner but not the DACL as
// set: it reads back unprotected with an entry for SYSTEM, which the
// check accepts as Windows' own would be.
TEST(FolderSecurity, AFolderTheAgentCreatesPassesWithTheRealToken) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The SIDs used below point into these buffers, which therefore have to last to the end of the
  // test; closing the token does not affect them. A SID takes at most 68 bytes, so 256 hold the
  // structure and its SID.
  BYTE userBuffer[256];
  BYTE ownerBuffer[256];
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, userBuffer, sizeof(userBuffer), &length));
  ASSERT_TRUE(GetTokenInformation(token, TokenOwner, ownerBuffer, sizeof(ownerBuffer), &length));
  CloseHandle(token);
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;
  PSID defaultOwner = reinterpret_cast<TOKEN_OWNER*>(ownerBuffer)->Owner;

  wchar_t base[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, base), 0u);
  // The process id and tick count keep runs apart. Should the name exist after all,
  // CreateDirectoryW fails, so the test cannot go on with a folder that has some other descriptor.
  std::wstring folder = std::wstring(base) + L"kestorin-security-" +
                        std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount());
  SecurityDescriptor descriptor = createdFolderSecurity(user);
  ASSERT_NE(descriptor.get(), nullptr);
  SECURITY_ATTRIBUTES attributes = descriptor.attributes();
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), &attributes)) << GetLastError();
  // A directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and READ_CONTROL is all that
  // reading the owner and DACL needs.
  HANDLE handle = CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  PSECURITY_DESCRIPTOR read = nullptr;
  // The result is kept and asserted only after the cleanup, since an ASSERT here would return and
  // leave the folder behind. The handle is closed first because it does not share delete access,
  // and RemoveDirectoryW would fail while it is open.
  DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &read);
  CloseHandle(handle);
  RemoveDirectoryW(folder.c_str());
  ASSERT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  SecurityDescriptor readBack(read);
  char reason[256] = "";
  EXPECT_TRUE(folderSecurityIsPrivate(readBack.get(), user, defaultOwner, reason, sizeof(reason)))
      << reason << " in "
      << sddlOf(readBack.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
}

TEST(FolderSecurity, ReasonsAreCutToTheBufferAndBadInputRefused) {
  SecurityDescriptor everyone = fromSddl(owned(kUser, profileDacl("(A;;FA;;;WD)")));
  ASSERT_NE(everyone.get(), nullptr);
  Sid user(kUser);
  // Twelve bytes hold the 11 characters of "writable by" and the terminator, so the cut falls just
  // before the space and the SID. The fill shows that the terminator is really written.
  char small[12];
  memset(small, 'x', sizeof(small));
  EXPECT_FALSE(
      folderSecurityIsPrivate(everyone.get(), user.get(), user.get(), small, sizeof(small)));
  EXPECT_STREQ(small, "writable by");
  // A caller that wants only the verdict may pass no buffer at all.
  EXPECT_FALSE(folderSecurityIsPrivate(everyone.get(), user.get(), user.get(), nullptr, 0));

  EXPECT_EQ(verdict(nullptr), "has an invalid security descriptor");
  // With no SID for the token, nothing is its own.
  SecurityDescriptor mine = fromSddl(owned(kUser, profileDacl()));
  char reason[128];
  EXPECT_FALSE(folderSecurityIsPrivate(mine.get(), nullptr, nullptr, reason, sizeof(reason)));
  EXPECT_STREQ(reason, "owned by S-1-5-21-1-2-3-1001, not (no SID)");
}

TEST(FolderSecurity, DescribesSidsWithTheirWellKnownNames) {
  struct Case {
    const char* sid;
    const char* text;
  };
  // The last SID begins with the whole text of Administrators, S-1-5-32-544, yet must get no name:
  // a match on the prefix would call it an administrators' group. A SID without a known name is
  // given as its bare text.
  const Case cases[] = {
      {"S-1-1-0", "S-1-1-0 (Everyone)"},
      {"S-1-5-11", "S-1-5-11 (Authenticated Users)"},
      {"S-1-5-32-544", "S-1-5-32-544 (Administrators)"},
      {"S-1-5-18", "S-1-5-18 (SYSTEM)"},
      {"S-1-3-0", "S-1-3-0 (CREATOR OWNER)"},
      {"S-1-5-21-3623811015-3361044348-30300820-1013",
       "S-1-5-21-3623811015-3361044348-30300820-1013"},
      {"S-1-5-32-5440", "S-1-5-32-5440"},
  };
  for (const Case& c : cases) {
    Sid sid(c.sid);
    ASSERT_NE(sid.get(), nullptr) << c.sid;
    char text[kSidTextSize];
    describeSid(sid.get(), text, sizeof(text));
    EXPECT_STREQ(text, c.text);
  }
  char text[kSidTextSize];
  describeSid(nullptr, text, sizeof(text));
  EXPECT_STREQ(text, "(no SID)");
}

}  // namespace
