// The Windows tray: Shell_NotifyIconW on a hidden message-only window whose
// thread runs the loop; calls from other threads are posted to it.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "base/wide.h"
#include "tray/tray.h"

namespace haldrix::tray {

namespace {

// Both numbers lie in the WM_APP range, clear of system messages. kTrayMessage carries the shell's
// icon events; kRunTask carries a queued task.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kRunTask = WM_APP + 2;
// Together with the window, this id names the one icon to the shell in every NOTIFYICONDATAW call.
constexpr UINT kIconID = 1;

// Owns a message-only window whose thread is the one that calls Run. The setters post tasks to
// that window and windowProc runs them, so the menu and icon are changed only on that thread.
class WinFacility final : public Facility {
 public:
  explicit WinFacility(logging::Logger logger) : logger_(std::move(logger)) {}

  base::Status Run(std::function<void()> onReady, std::function<void()> onExit) override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinFacility::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"HALDRIXGatewayTray";
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"HALDRIX Edge Gateway", 0, 0, 0, 0, 0,
                              HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (window_ == nullptr) {
      return base::Fail("cannot create the tray window");
    }
    // Stored after creation, so messages sent while the window is being created find no pointer
    // and go to DefWindowProcW.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    menu_ = CreatePopupMenu();

    NOTIFYICONDATAW nid = data();
    // Adding sets only the callback message; the image and tooltip come later through SetIcon and
    // SetTooltip.
    nid.uFlags = NIF_MESSAGE;
    nid.uCallbackMessage = kTrayMessage;
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
      DestroyWindow(window_);
      return base::Fail("no notification area to show an icon in");
    }
    onReady();
    MSG msg;
    // quit_ is rechecked after every message, and Quit posts WM_NULL so that a waiting GetMessageW
    // returns and sees it. GetMessageW returns 0 on WM_QUIT and -1 on error, and both also end the
    // loop.
    while (!quit_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // The icon is removed from the notification area before the handles it uses are destroyed.
    NOTIFYICONDATAW gone = data();
    Shell_NotifyIconW(NIM_DELETE, &gone);
    if (icon_ != nullptr) {
      DestroyIcon(icon_);
    }
    DestroyMenu(menu_);
    DestroyWindow(window_);
    if (onExit) {
      onExit();
    }
    return {};
  }

  void SetIcon(std::string_view ico) override {
    if (ico.size() <= 22) {
      return;
    }
    std::string png(ico.substr(22));
    post([this, png = std::move(png)] {
      // The PNG bytes are passed as the icon resource, and an image of 32 x 32 is asked for. Bytes
      // that do not load give null and leave the current icon.
      HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                            static_cast<DWORD>(png.size()), TRUE, 0x00030000, 32,
                                            32, LR_DEFAULTCOLOR);
      if (icon == nullptr) {
        return;
      }
      NOTIFYICONDATAW nid = data();
      nid.uFlags = NIF_ICON;
      nid.hIcon = icon;
      Shell_NotifyIconW(NIM_MODIFY, &nid);
      // The old handle is destroyed only after the shell has been handed the new one.
      if (icon_ != nullptr) {
        DestroyIcon(icon_);
      }
      icon_ = icon;
    });
  }

  void SetTooltip(std::string_view text) override {
    post([this, text = base::Widen(text)] {
      NOTIFYICONDATAW nid = data();
      nid.uFlags = NIF_TIP;
      // lstrcpynW stops at the size of szTip, terminator included, so a long tooltip is cut short.
      lstrcpynW(nid.szTip, text.c_str(), static_cast<int>(std::size(nid.szTip)));
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    });
  }

  ItemID AddItem(std::string_view title, std::string_view /*tooltip*/) override {
    const ItemID id = next_++;
    post([this, id, title = base::Widen(title)] {
      // The ItemID doubles as the menu command id, which is what TrackPopupMenu returns when the
      // item is chosen.
      AppendMenuW(menu_, MF_STRING, static_cast<UINT_PTR>(id), title.c_str());
    });
    return id;
  }

  ItemID AddCheckItem(std::string_view title, std::string_view /*tooltip*/, bool checked) override {
    const ItemID id = next_++;
    post([this, id, title = base::Widen(title), checked] {
      AppendMenuW(menu_, MF_STRING | (checked ? MF_CHECKED : MF_UNCHECKED),
                  static_cast<UINT_PTR>(id), title.c_str());
    });
    return id;
  }

  void AddSeparator() override {
    post([this] { AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr); });
  }

  void SetChecked(ItemID item, bool checked) override {
    post([this, item, checked] {
      // MF_BYCOMMAND looks the item up by that command id, not by its position.
      CheckMenuItem(menu_, static_cast<UINT>(item),
                    MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
    });
  }

  void OnClick(ClickHandler handler) override { onClick_ = std::move(handler); }

  void Quit() override {
    if (quit_.exchange(true)) {
      return;
    }
    if (window_ != nullptr) {
      // Before Run has made the window, only the flag is set.
      PostMessageW(window_, WM_NULL, 0, 0);
    }
  }

 private:
  // Returns a NOTIFYICONDATAW that names this icon and sets nothing else; callers add the flags
  // for the fields they change.
  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window_;
    nid.uID = kIconID;
    return nid;
  }

  // Runs `fn` on the tray's thread.
  void post(std::function<void()> fn) {
    // Ownership passes to the posted message. If there is no window yet or the post fails, the
    // task is freed here and never runs.
    auto* task = new std::function<void()>(std::move(fn));
    if (window_ == nullptr || !PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(task))) {
      delete task;
    }
  }

  void showMenu() {
    POINT pt;
    GetCursorPos(&pt);
    // The window is brought to the foreground so the popup closes when the user clicks elsewhere.
    SetForegroundWindow(window_);
    // TPM_RETURNCMD returns the chosen command id instead of posting WM_COMMAND. A result of 0
    // means the menu was dismissed, which is why ids start at 1.
    const UINT cmd = TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x,
                                    pt.y, 0, window_, nullptr);
    if (cmd != 0 && onClick_) {
      onClick_(static_cast<ItemID>(cmd));
    }
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Null until Run stores the pointer.
    auto* self = reinterpret_cast<WinFacility*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (msg == kRunTask) {
        auto* task = reinterpret_cast<std::function<void()>*>(lp);
        (*task)();
        delete task;
        return 0;
      }
      // The low word of lp is the mouse message on the icon; releasing either the left or the
      // right button opens the menu.
      if (msg == kTrayMessage && (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP)) {
        self->showMenu();
        return 0;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  logging::Logger logger_;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  std::atomic<ItemID> next_{1};
  std::atomic<bool> quit_{false};
  ClickHandler onClick_;
};

}  // namespace

std::unique_ptr<Facility> NewPlatformFacility(logging::Logger logger) {
  return std::make_unique<WinFacility>(std::move(logger));
}

}  // namespace haldrix::tray
