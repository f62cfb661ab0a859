// The Windows platform layer's private files: the access list that keeps a
// file to this process's user, and the check that a new file has it.
//
// A file takes the permissions of its folder unless it is given its own.
// Under %ProgramData% that lets every user of the computer read it, which is
// wrong for a password or a webhook's secret. A file written with a private
// mode (nothing for group and others, as 0600) is therefore created with an
// access list of its own, protected from the folder's: SYSTEM, the
// Administrators group and this process's user may open it, nobody else.
// Some drives keep no permissions at all (FAT, exFAT) or keep others than
// those asked for (some network shares), and say nothing about it: a new
// file for a secret is read back, and one that is not private is an error.

#include "internal/base/platform_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/platform.h"

namespace linetally::platform {

namespace {

// A protected access list with its descriptor, as CreateFileW and
// CreateDirectoryW take it.
struct Protection {
  // DWORDs keep the list aligned as the system wants it.
  std::vector<DWORD> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

// What every private file and folder is created with, built once per
// process.
struct PrivateSecurity {
  // SYSTEM, the Administrators group and this process's user (one entry
  // when the user is SYSTEM, as for a service).
  std::vector<std::vector<BYTE>> accounts;
  Protection file;
  // The same accounts, passed on to what the folder will hold.
  Protection folder;
  // Set when this process's user could not be found: nothing private can
  // be made then.
  std::optional<Error> error;
};

std::vector<BYTE> sidBytes(PSID sid) {
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

Result<std::vector<BYTE>> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    return Fail(WinError("look up", "a built-in account", GetLastError()));
  }
  sid.resize(size);
  return sid;
}

Result<std::vector<BYTE>> processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(WinError("open", "this process's token", GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  const BOOL read = GetTokenInformation(token, TokenUser, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!read) return Fail(WinError("read", "this process's token", err));
  return sidBytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

Status buildProtection(std::vector<std::vector<BYTE>>& accounts, BYTE inheritance, Protection* p) {
  DWORD acl_size = sizeof(ACL);
  for (const std::vector<BYTE>& sid : accounts) {
    acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid.size());
  }
  p->acl.assign(acl_size / sizeof(DWORD) + 1, 0);
  PACL acl = reinterpret_cast<PACL>(p->acl.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) {
    return Fail(WinError("make", "an access list", GetLastError()));
  }
  for (std::vector<BYTE>& sid : accounts) {
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inheritance, FILE_ALL_ACCESS, sid.data())) {
      return Fail(WinError("make", "an access list", GetLastError()));
    }
  }
  if (!InitializeSecurityDescriptor(&p->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&p->descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&p->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Fail(WinError("make", "a security descriptor", GetLastError()));
  }
  p->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  p->attributes.lpSecurityDescriptor = &p->descriptor;
  p->attributes.bInheritHandle = FALSE;
  return Ok();
}

Status buildPrivateSecurity(PrivateSecurity* s) {
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    Result<std::vector<BYTE>> sid = wellKnownSid(type);
    if (!sid) return Fail(sid.error());
    s->accounts.push_back(std::move(*sid));
  }
  Result<std::vector<BYTE>> user = processUserSid();
  if (!user) return Fail(user.error());
  if (!EqualSid(user->data(), s->accounts[0].data())) s->accounts.push_back(std::move(*user));
  // A file has nothing to pass on; a folder passes its entries on to the
  // files and folders made in it.
  if (Status built = buildProtection(s->accounts, 0, &s->file); !built) return built;
  return buildProtection(s->accounts, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, &s->folder);
}

PrivateSecurity& privateSecurity() {
  static PrivateSecurity* security = [] {
    auto* s = new PrivateSecurity;
    if (Status built = buildPrivateSecurity(s); !built) {
      s->error = Wrap("cannot find the account this program runs as", built.error());
    }
    return s;
  }();
  return *security;
}

bool isPrivateAccount(PSID sid, const PrivateSecurity& s) {
  for (const std::vector<BYTE>& account : s.accounts) {
    if (EqualSid(sid, const_cast<BYTE*>(account.data()))) return true;
  }
  return false;
}

// The account's name as the system shows it to users ("Everyone",
// "Users"), else its SID in text form.
std::string accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return Narrow(std::wstring_view(name, name_size));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

constexpr char kNoPermissions[] =
    "the drive keeps no permissions for its files (a FAT or exFAT drive?), so every user of "
    "this computer can open it; keep it on an NTFS drive";

}  // namespace

bool IsPrivateMode(unsigned mode) { return (mode & 077) == 0; }

Result<SECURITY_ATTRIBUTES*> NewFileSecurity(unsigned mode) {
  if (!IsPrivateMode(mode)) return static_cast<SECURITY_ATTRIBUTES*>(nullptr);
  PrivateSecurity& s = privateSecurity();
  if (s.error) return Fail(*s.error);
  return &s.file.attributes;
}

Result<SECURITY_ATTRIBUTES*> NewFolderSecurity(unsigned mode) {
  if (!IsPrivateMode(mode)) return static_cast<SECURITY_ATTRIBUTES*>(nullptr);
  PrivateSecurity& s = privateSecurity();
  if (s.error) return Fail(*s.error);
  return &s.folder.attributes;
}

Status CheckPrivateAccess(HANDLE handle) {
  const PrivateSecurity& s = privateSecurity();
  if (s.error) return Fail(*s.error);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err = GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor);
  if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) {
    return Fail(std::string(kNoPermissions));
  }
  if (err != ERROR_SUCCESS) {
    return Fail("cannot tell who can open it: " + ErrorCodeText(CodeOf(err)));
  }
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  // No list at all lets everyone in.
  if (dacl == nullptr) return Fail(std::string(kNoPermissions));
  std::vector<std::string> others;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return Fail("cannot tell who can open it");
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    // An entry that only denies opens nothing to anyone. One that a folder
    // only passes on counts: it would open what is made in the folder.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    std::string who;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      who = "an entry of a kind this program does not read";
    } else {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      PSID sid = &allowed->SidStart;
      if (allowed->Mask == 0 || isPrivateAccount(sid, s)) continue;
      who = accountName(sid);
    }
    if (std::find(others.begin(), others.end(), who) == others.end()) others.push_back(who);
  }
  if (others.empty()) return Ok();
  std::string names;
  for (const std::string& who : others) names += (names.empty() ? "" : ", ") + who;
  return Fail(names + " can open it as well, so other users of this computer could read it");
}

Status CheckNewPrivateFile(HANDLE handle, std::string_view path) {
  if (Status checked = CheckPrivateAccess(handle); !checked) {
    return Fail(Wrap("make " + std::string(path) + " private", checked.error()));
  }
  return Ok();
}

}  // namespace linetally::platform
