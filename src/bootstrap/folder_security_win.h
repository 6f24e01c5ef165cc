#pragma once

// Who may write a folder or file, decided from its security descriptor
// alone, and the descriptors the agent gives what it creates. Pure over
// the descriptor: the caller reads it from the held handle
// (GetSecurityInfo with OWNER_SECURITY_INFORMATION |
// DACL_SECURITY_INFORMATION) and passes the token's SIDs.

#include <windows.h>

#include <cstddef>

// The largest SID text ("S-1-" and up to 15 subauthorities) with its NUL.
constexpr size_t kSidTextSize = 192;

// Whether the object `descriptor` describes is private to the token whose
// user is `user` and whose default owner is `defaultOwner` (TokenUser and
// TokenOwner; the same SID unless the token is an elevated administrator's,
// whose new files are owned by Administrators). Private means:
// - its owner is `user` or `defaultOwner`;
// - its DACL exists (a NULL or absent DACL lets everyone in);
// - no ACE that applies to the object itself (not inherit-only) and allows
//   access (plain, object, callback and callback-object allowed ACEs)
//   grants a write-class right (kWriteClassRights) to a SID other than
//   `user`, `defaultOwner`, SYSTEM, Administrators, or CREATOR OWNER and
//   OWNER RIGHTS (both stand for the owner, checked above). Inherited ACEs
//   apply like explicit ones. Deny ACEs are ignored: they never grant, and
//   relying on their order would be a second access check.
// Holds for folders and files alike (the write bits share their values).
// On false, writes the reason in `reason` (`size` bytes, cut to fit, NUL
// ended; may be null when `size` is 0): "owned by S-1-5-32-544
// (Administrators), not S-1-5-21-...", "writable by S-1-1-0 (Everyone),
// access mask 0x001f01ff", "has a NULL DACL (everyone has full access)",
// "has no owner", "has an ACE this check cannot read (type 4)", "has an
// invalid security descriptor". Writes nothing on true. Null `user` or
// `defaultOwner` count as no SID at all.
bool folderSecurityIsPrivate(PSECURITY_DESCRIPTOR descriptor, PSID user, PSID defaultOwner,
                             char* reason, size_t size);

// The rights that count as writing: add a file or subfolder (write or
// append data), write extended attributes or attributes, delete a child,
// delete, write the DACL or the owner, generic write, generic all.
constexpr DWORD kWriteClassRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                    FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                    WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// `sid` as text ("S-1-5-18") in `text` (`size` bytes, cut to fit), then
// " (name)" for a well-known SID the checks meet (Everyone, SYSTEM,
// Administrators...). "(no SID)" for a null or invalid SID.
void describeSid(PSID sid, char* text, size_t size);

// Owner of a self-relative security descriptor from the system's local
// heap (what ConvertStringSecurityDescriptorToSecurityDescriptorW gives):
// frees it with LocalFree.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  ~SecurityDescriptor() { reset(); }
  SecurityDescriptor(SecurityDescriptor&& other) noexcept : descriptor_(other.release()) {}
  SecurityDescriptor& operator=(SecurityDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  PSECURITY_DESCRIPTOR release() {
    PSECURITY_DESCRIPTOR descriptor = descriptor_;
    descriptor_ = nullptr;
    return descriptor;
  }
  void reset(PSECURITY_DESCRIPTOR descriptor = nullptr) {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
    descriptor_ = descriptor;
  }
  // Attributes for CreateDirectoryW or CreateFileW: this descriptor, the
  // handle not inheritable. Valid while this object holds the descriptor.
  SECURITY_ATTRIBUTES attributes() const {
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor_;
    attributes.bInheritHandle = FALSE;
    return attributes;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// The descriptor for a folder the agent creates, as HotSpot gives its
// hsperfdata folder: a protected DACL (nothing inherited from above) in
// which `user` and Administrators have full control and Everyone may read,
// list and traverse; no owner, so the token's default owner owns it. The
// ACEs are not inheritable: what the agent creates inside gets its own.
// An empty owner when `user` is not a valid SID or the system cannot build
// it (GetLastError tells why).
SecurityDescriptor createdFolderSecurity(PSID user);

// The descriptor for a private file: a protected DACL with one ACE, full
// control for `user`; no owner, as above. The Windows form of mode 0600.
// An empty owner on failure, as above.
SecurityDescriptor privateFileSecurity(PSID user);
