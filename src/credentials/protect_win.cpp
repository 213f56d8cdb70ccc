// The Windows data-protection API: bound to the current user account.
#include <string>

// clang-format off
#include <windows.h>  // before wincrypt.h, which relies on its types
#include <wincrypt.h>
// clang-format on

#include "credentials/protect.h"

namespace haldrix::credentials {

namespace {

using CryptFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                              DWORD, DATA_BLOB*);
using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                                DWORD, DATA_BLOB*);

// crypt32 from the system directory only, never from the search path.
HMODULE crypt32() {
  // Initialised once, on first call, and shared by every caller; if the load fails the null handle
  // is kept for the rest of the process.
  static const HMODULE kModule =
      LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return kModule;
}

std::string systemError(DWORD code) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores its
  // address through the pointer passed, hence the cast of &text; n counts characters without the
  // terminator.
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out =
      n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) {
    LocalFree(text);
  }
  // Trailing newlines, carriage returns and full stops are stripped so the text reads well after
  // "...failed: ".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

// DPAPI allocates the output buffer; the plaintext or blob is copied out, wiped and freed here, so
// out.pbData must not be used afterwards.
std::string takeOutput(DATA_BLOB& out) {
  std::string copy(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return copy;
}

}  // namespace

base::Result<std::string> dpapiEncrypt(std::string_view plain) {
  const auto fn = reinterpret_cast<ProtectFn>(
      reinterpret_cast<void*>(GetProcAddress(crypt32(), "CryptProtectData")));
  // crypt32() returns the cached handle without loading again, so GetLastError reflects the failed
  // load or the failed lookup.
  if (crypt32() == nullptr || fn == nullptr) {
    return base::Fail("CryptProtectData failed: " + systemError(GetLastError()));
  }
  // DATA_BLOB takes a non-const pointer, so const is cast away; the size is narrowed to DWORD.
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  // No description, entropy, prompt or flags: the blob is bound only to the current user account.
  if (fn(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) == 0) {
    return base::Fail("CryptProtectData failed: " + systemError(GetLastError()));
  }
  return takeOutput(out);
}

base::Result<std::string> dpapiDecrypt(std::string_view blob) {
  // An empty blob is refused before crypt32 is loaded.
  if (blob.empty()) {
    return base::Fail("CryptUnprotectData failed: no data");
  }
  const auto fn = reinterpret_cast<CryptFn>(
      reinterpret_cast<void*>(GetProcAddress(crypt32(), "CryptUnprotectData")));
  if (crypt32() == nullptr || fn == nullptr) {
    return base::Fail("CryptUnprotectData failed: " + systemError(GetLastError()));
  }
  DATA_BLOB in{static_cast<DWORD>(blob.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (fn(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) == 0) {
    return base::Fail("CryptUnprotectData failed: " + systemError(GetLastError()));
  }
  return takeOutput(out);
}

base::Status CheckProtection() {
  // An empty Status is success: nothing to check on this platform.
  return {};  // the data-protection API keeps its keys in the user's profile
}

std::string ProtectionNotice() {
  // An empty notice means the Store constructor logs nothing.
  return {};
}

}  // namespace haldrix::credentials
