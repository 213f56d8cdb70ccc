/*
 * Guarantees one gateway per machine on Windows by creating a named mutex and keeping its handle
 * in the InstanceLock until Release closes it.
 */
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <windows.h>

#include "app/single_instance.h"

namespace haldrix::app {

void InstanceLock::Release() {
  if (handle_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
}

base::Result<InstanceLock> EnsureSingleInstance(std::string_view name) {
  const std::wstring wide(name.begin(), name.end());  // the name is ASCII
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (mutex == nullptr) {
    return base::Fail(
        fmt::format("failed to create mutex: {}",
                    std::system_category().message(static_cast<int>(GetLastError()))));
  }
  // CreateMutexW succeeds and returns a handle even when the name already exists; only this
  // last-error code shows that another process holds it, so the extra handle is closed.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return base::Fail("another HALDRIX Gateway instance is already running");
  }
  return InstanceLock(reinterpret_cast<std::intptr_t>(mutex));
}

}  // namespace haldrix::app
