#include "bootstrap/folder_security_win.h"

#include <sddl.h>

#include <cstdio>
#include <cstring>

namespace {

struct KnownSid {
  const char* text;
  const char* name;
};

// The well-known SIDs a folder's ACL commonly names, for messages.
constexpr KnownSid kKnownSids[] = {
    {"S-1-1-0", "Everyone"},
    {"S-1-3-0", "CREATOR OWNER"},
    {"S-1-3-1", "CREATOR GROUP"},
    {"S-1-3-4", "OWNER RIGHTS"},
    {"S-1-5-2", "NETWORK"},
    {"S-1-5-4", "INTERACTIVE"},
    {"S-1-5-6", "SERVICE"},
    {"S-1-5-7", "ANONYMOUS LOGON"},
    {"S-1-5-11", "Authenticated Users"},
    {"S-1-5-18", "SYSTEM"},
    {"S-1-5-19", "LOCAL SERVICE"},
    {"S-1-5-20", "NETWORK SERVICE"},
    {"S-1-5-32-544", "Administrators"},
    {"S-1-5-32-545", "Users"},
    {"S-1-5-32-546", "Guests"},
    {"S-1-15-2-1", "ALL APPLICATION PACKAGES"},
};

// SIDs that may hold write rights besides the token's own: the system and
// the administrators can take any file anyway, and CREATOR OWNER and
// OWNER RIGHTS stand for the owner, who is the token's by then.
constexpr const char* kTrustedSids[] = {"S-1-5-18", "S-1-5-32-544", "S-1-3-0", "S-1-3-4"};

// snprintf into `text` at `*used`, never past `size`; keeps `*used` at the
// end of what fits.
void append(char* text, size_t size, size_t* used, const char* part) {
  if (size == 0 || *used >= size - 1) return;
  int n = snprintf(text + *used, size - *used, "%s", part);
  if (n < 0) return;
  size_t added = static_cast<size_t>(n);
  *used = added >= size - *used ? size - 1 : *used + added;
}

// The plain SID text ("S-1-5-21-1-2-3-1001") of a valid SID.
void sidString(PSID sid, char* text, size_t size) {
  size_t used = 0;
  if (size > 0) text[0] = '\0';
  char part[32];
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  unsigned long long value = 0;
  for (BYTE byte : authority->Value) value = (value << 8) | byte;
  snprintf(part, sizeof(part), "S-%u-", static_cast<unsigned>(static_cast<SID*>(sid)->Revision));
  append(text, size, &used, part);
  // As ConvertSidToStringSid writes it: decimal below 2^32, else hex.
  if (value >> 32 == 0) {
    snprintf(part, sizeof(part), "%lu", static_cast<unsigned long>(value));
  } else {
    snprintf(part, sizeof(part), "0x%012llX", value);
  }
  append(text, size, &used, part);
  BYTE count = *GetSidSubAuthorityCount(sid);
  for (DWORD i = 0; i < count; i++) {
    snprintf(part, sizeof(part), "-%lu", static_cast<unsigned long>(*GetSidSubAuthority(sid, i)));
    append(text, size, &used, part);
  }
}

bool sidIs(PSID sid, const char* text) {
  char own[kSidTextSize];
  sidString(sid, own, sizeof(own));
  return strcmp(own, text) == 0;
}

bool sameSid(PSID a, PSID b) {
  return a != nullptr && b != nullptr && IsValidSid(b) && EqualSid(a, b);
}

bool trusted(PSID sid, PSID user, PSID defaultOwner) {
  if (sameSid(sid, user) || sameSid(sid, defaultOwner)) return true;
  for (const char* text : kTrustedSids) {
    if (sidIs(sid, text)) return true;
  }
  return false;
}

// Writes "<prefix><sid described><suffix>" as the reason.
void setReason(char* reason, size_t size, const char* text) {
  size_t used = 0;
  if (size > 0) reason[0] = '\0';
  append(reason, size, &used, text);
}

// What one ACE of a DACL says for the check: whether it can grant at all,
// the rights and SID when it does, and whether it could be read.
struct AceGrant {
  bool readable;
  bool grants;
  DWORD mask;
  PSID sid;
};

// Reads the ACE at `ace` (its header already within the ACL). Allowed ACEs
// that are inherit-only grant nothing to the object itself.
AceGrant readAce(const ACE_HEADER* header) {
  AceGrant none{true, false, 0, nullptr};
  AceGrant unreadable{false, false, 0, nullptr};
  if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) return none;
  const BYTE* start = reinterpret_cast<const BYTE*>(header);
  size_t sidOffset = 0;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      sidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
      break;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // The two GUIDs are there only when their flags say so.
      size_t flagsOffset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, Flags);
      if (header->AceSize < flagsOffset + sizeof(DWORD)) return unreadable;
      DWORD flags;
      memcpy(&flags, start + flagsOffset, sizeof(flags));
      sidOffset = flagsOffset + sizeof(DWORD);
      if ((flags & ACE_OBJECT_TYPE_PRESENT) != 0) sidOffset += sizeof(GUID);
      if ((flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) sidOffset += sizeof(GUID);
      break;
    }
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      return unreadable;
    default:
      // Deny, audit, label and policy ACEs grant nothing.
      return none;
  }
  // The SID's fixed part, then its full length, within the ACE.
  constexpr size_t kSidFixed = offsetof(SID, SubAuthority);
  if (header->AceSize < sidOffset + kSidFixed) return unreadable;
  PSID sid = const_cast<BYTE*>(start + sidOffset);
  size_t sidLength = kSidFixed + sizeof(DWORD) * static_cast<SID*>(sid)->SubAuthorityCount;
  if (header->AceSize < sidOffset + sidLength || !IsValidSid(sid)) return unreadable;
  DWORD mask;
  memcpy(&mask, start + offsetof(ACCESS_ALLOWED_ACE, Mask), sizeof(mask));
  return AceGrant{true, true, mask, sid};
}

// The owner rule, or false with its reason.
bool ownerIsTokens(PSID owner, PSID user, PSID defaultOwner, char* reason, size_t size) {
  if (owner == nullptr || !IsValidSid(owner)) {
    setReason(reason, size, "has no owner");
    return false;
  }
  if (sameSid(owner, user) || sameSid(owner, defaultOwner)) return true;
  char ownerText[kSidTextSize];
  char userText[kSidTextSize];
  describeSid(owner, ownerText, sizeof(ownerText));
  describeSid(user, userText, sizeof(userText));
  size_t used = 0;
  if (size > 0) reason[0] = '\0';
  append(reason, size, &used, "owned by ");
  append(reason, size, &used, ownerText);
  append(reason, size, &used, ", not ");
  append(reason, size, &used, userText);
  return false;
}

// The DACL rule, or false with its reason.
bool daclIsPrivate(PACL dacl, PSID user, PSID defaultOwner, char* reason, size_t size) {
  if (dacl == nullptr) {
    setReason(reason, size, "has a NULL DACL (everyone has full access)");
    return false;
  }
  if (!IsValidAcl(dacl)) {
    setReason(reason, size, "has an invalid security descriptor");
    return false;
  }
  const BYTE* end = reinterpret_cast<const BYTE*>(dacl) + dacl->AclSize;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      setReason(reason, size, "has an invalid security descriptor");
      return false;
    }
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    if (reinterpret_cast<const BYTE*>(header) + sizeof(ACE_HEADER) > end ||
        reinterpret_cast<const BYTE*>(header) + header->AceSize > end) {
      setReason(reason, size, "has an invalid security descriptor");
      return false;
    }
    AceGrant grant = readAce(header);
    if (!grant.readable) {
      char text[64];
      snprintf(text, sizeof(text), "has an ACE this check cannot read (type %u)",
               static_cast<unsigned>(header->AceType));
      setReason(reason, size, text);
      return false;
    }
    if (!grant.grants || (grant.mask & kWriteClassRights) == 0) continue;
    if (trusted(grant.sid, user, defaultOwner)) continue;
    char sidText[kSidTextSize];
    describeSid(grant.sid, sidText, sizeof(sidText));
    char maskText[32];
    snprintf(maskText, sizeof(maskText), ", access mask 0x%08lx",
             static_cast<unsigned long>(grant.mask));
    size_t used = 0;
    if (size > 0) reason[0] = '\0';
    append(reason, size, &used, "writable by ");
    append(reason, size, &used, sidText);
    append(reason, size, &used, maskText);
    return false;
  }
  return true;
}

// A descriptor from the SDDL text `before`, `user`'s SID text, `after`.
SecurityDescriptor fromSddl(const char* before, PSID user, const char* after) {
  if (user == nullptr || !IsValidSid(user)) {
    SetLastError(ERROR_INVALID_SID);
    return SecurityDescriptor();
  }
  char userText[kSidTextSize];
  sidString(user, userText, sizeof(userText));
  char sddl[512];
  size_t n = 0;
  sddl[0] = '\0';
  append(sddl, sizeof(sddl), &n, before);
  append(sddl, sizeof(sddl), &n, userText);
  append(sddl, sizeof(sddl), &n, after);
  // SDDL is ASCII: widened byte by byte.
  wchar_t wide[sizeof(sddl)];
  for (size_t i = 0; i <= n; i++) wide[i] = static_cast<unsigned char>(sddl[i]);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return SecurityDescriptor();
  }
  return SecurityDescriptor(descriptor);
}

}  // namespace

void describeSid(PSID sid, char* text, size_t size) {
  if (size == 0) return;
  if (sid == nullptr || !IsValidSid(sid)) {
    setReason(text, size, "(no SID)");
    return;
  }
  sidString(sid, text, size);
  for (const KnownSid& known : kKnownSids) {
    if (strcmp(text, known.text) != 0) continue;
    size_t used = strlen(text);
    append(text, size, &used, " (");
    append(text, size, &used, known.name);
    append(text, size, &used, ")");
    return;
  }
}

bool folderSecurityIsPrivate(PSECURITY_DESCRIPTOR descriptor, PSID user, PSID defaultOwner,
                             char* reason, size_t size) {
  if (descriptor == nullptr || !IsValidSecurityDescriptor(descriptor)) {
    setReason(reason, size, "has an invalid security descriptor");
    return false;
  }
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted)) {
    setReason(reason, size, "has an invalid security descriptor");
    return false;
  }
  if (!ownerIsTokens(owner, user, defaultOwner, reason, size)) return false;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  BOOL daclDefaulted = FALSE;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted)) {
    setReason(reason, size, "has an invalid security descriptor");
    return false;
  }
  // No DACL at all lets everyone in, as a NULL one does.
  return daclIsPrivate(present ? dacl : nullptr, user, defaultOwner, reason, size);
}

SecurityDescriptor createdFolderSecurity(PSID user) {
  // HotSpot's masks for its hsperfdata folder: the user
  // STANDARD_RIGHTS_REQUIRED | FILE_ALL_ACCESS, Administrators
  // STANDARD_RIGHTS_ALL | FILE_ALL_ACCESS (both 0x001f01ff), Everyone
  // GENERIC_READ | FILE_LIST_DIRECTORY | FILE_TRAVERSE.
  return fromSddl("D:P(A;;0x001f01ff;;;", user, ")(A;;0x001f01ff;;;BA)(A;;0x80000021;;;WD)");
}

SecurityDescriptor privateFileSecurity(PSID user) {
  return fromSddl("D:P(A;;0x001f01ff;;;", user, ")");
}
