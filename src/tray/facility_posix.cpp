// The Linux tray: GTK 3 with an Ayatana AppIndicator where a StatusNotifier
// host runs, else a GtkStatusIcon in an XEmbed tray. GTK runs on the thread
// that calls Run; calls from other threads are queued onto its loop.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "tray/tray.h"

// After our own headers: X11 defines macros such as Status.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#undef Status

namespace haldrix::tray {

namespace {

namespace fs = std::filesystem;

// Runs `fn` on the GTK loop.
void onLoop(std::function<void()> fn) {
  // The task lives on the heap so it outlasts this call. The idle callback runs it once on the
  // default GLib main context, frees it, and returns G_SOURCE_REMOVE so the source is dropped
  // rather than called again.
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      task);
}

// An XEmbed tray manager on the screen (trayer, stalonetray, older panels).
bool xembedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  // Under Wayland, or with no default display, there is no X11 connection to ask, so the XEmbed
  // path counts as absent.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    return false;
  }
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // The tray manager owns a selection named after the screen number, so on screen 0 the atom is
  // _NET_SYSTEM_TRAY_S0.
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  // Any owner of that selection means a tray manager is running; None means no window holds it.
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// A StatusNotifier watcher on the session bus (GNOME with the extension,
// KDE, most current panels).
bool statusNotifierPresent() {
  // Only a bus that exists: never let GLib launch one of its own.
  const char* runtime = base::GetEnv("XDG_RUNTIME_DIR");
  // ec keeps fs::exists from throwing when the runtime folder cannot be read; such an error counts
  // as no socket.
  std::error_code ec;
  if (base::GetEnv("DBUS_SESSION_BUS_ADDRESS") == nullptr &&
      (runtime == nullptr || !fs::exists(fs::path(runtime) / "bus", ec))) {
    return false;
  }
  // g_bus_get_sync hands back a reference to the session connection, which is released before
  // returning.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    return false;
  }
  // Asks the bus daemon whether any process owns the watcher's well-known name, waiting at most
  // 2000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // On an error or a timeout the reply is null and owned stays FALSE, so Run falls through to the
  // XEmbed check.
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned == TRUE;
}

// Decodes PNG bytes into a pixbuf the caller owns and must unref; null when the bytes do not
// decode.
GdkPixbuf* pixbufFromPNG(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) {
    return nullptr;
  }
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) == TRUE &&
      gdk_pixbuf_loader_close(loader, nullptr) == TRUE) {
    // The pixbuf belongs to the loader; the extra reference keeps it alive after the loader is
    // released below.
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out != nullptr) {
      g_object_ref(out);
    }
  }
  g_object_unref(loader);
  return out;
}

// A private folder for the icon files the indicator reads by name.
fs::path makeIconFolder() {
  const char* runtime = base::GetEnv("XDG_RUNTIME_DIR");
  // A missing or relative XDG_RUNTIME_DIR falls back to the system temporary folder.
  const fs::path base =
      runtime != nullptr && runtime[0] == '/' ? fs::path(runtime) : fs::temp_directory_path();
  // User id and process id make the name differ per running process: uid 1000 and pid 4242 give
  // haldrix-tray-1000-4242.
  fs::path dir = base / fmt::format("haldrix-tray-{}-{}", ::getuid(), ::getpid());
  std::error_code ec;
  // Clears anything an earlier process with the same pid left behind, so mkdir can create the
  // folder fresh; errors are swallowed by ec.
  fs::remove_all(dir, ec);
  // Mode 0700 keeps the folder to its owner. Any mkdir failure yields an empty path, which Run
  // treats as fatal.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return {};
  }
  return dir;
}

// One of two backends is chosen in Run: an AppIndicator when a StatusNotifier watcher owns its bus
// name, else a GtkStatusIcon. The setters build their work into tasks passed to onLoop, so they
// can be called from any thread.
class GtkFacility final : public Facility {
 public:
  explicit GtkFacility(logging::Logger logger) : logger_(std::move(logger)) {}
  // Deletes the icon files written for the indicator; iconDir_ stays empty when the status icon
  // was used.
  ~GtkFacility() override {
    if (!iconDir_.empty()) {
      std::error_code ec;
      fs::remove_all(iconDir_, ec);
    }
  }

  base::Status Run(std::function<void()> onReady, std::function<void()> onExit) override {
    // Checked before gtk_init_check so that a session with no display gets its own error message.
    if (base::GetEnv("DISPLAY") == nullptr && base::GetEnv("WAYLAND_DISPLAY") == nullptr) {
      return base::Fail("no display");
    }
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      return base::Fail("cannot open the display");
    }
    // The menu is made first because both backends attach it; items are appended later by queued
    // tasks.
    menu_ = gtk_menu_new();
    // The StatusNotifier path is tried first; the XEmbed check runs only when no watcher answers.
    if (statusNotifierPresent()) {
      iconDir_ = makeIconFolder();
      if (iconDir_.empty()) {
        return base::Fail("cannot create the tray's icon folder");
      }
      // The empty icon name leaves the indicator without an image until SetIcon writes a file and
      // points it there.
      indicator_ =
          app_indicator_new("haldrix-gateway", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    } else if (xembedTrayPresent()) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      statusIcon_ = gtk_status_icon_new();
      // activate fires on a left click and popup-menu on a right click; both open the same menu at
      // the pointer.
      auto popup = +[](GtkStatusIcon*, gpointer menu) {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
      };
      g_signal_connect(statusIcon_, "activate", G_CALLBACK(popup), menu_);
      g_signal_connect(statusIcon_, "popup-menu",
                       G_CALLBACK(+[](GtkStatusIcon* icon, guint, guint, gpointer menu) {
                         (void)icon;
                         gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                       }),
                       menu_);
      G_GNUC_END_IGNORE_DEPRECATIONS
    } else {
      // With neither kind of tray present, the unused menu is destroyed and the error returned
      // before onReady is ever called.
      gtk_widget_destroy(menu_);
      return base::Fail("no system tray on this desktop");
    }
    // onReady runs on this thread before the loop starts, so whatever it queues is processed once
    // gtk_main begins.
    onReady();
    // When Quit was already called, the loop is skipped and the method goes straight to onExit and
    // teardown.
    if (!quit_) {
      gtk_main();
    }
    if (onExit) {
      onExit();
    }
    // The tray objects are released only after onExit has run.
    if (indicator_ != nullptr) {
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (statusIcon_ != nullptr) {
      g_object_unref(statusIcon_);
      statusIcon_ = nullptr;
    }
    return {};
  }

  void SetIcon(std::string_view ico) override {
    // The ICO holds one PNG, after its 22-byte header.
    if (ico.size() <= 22) {
      return;
    }
    // Copied so the queued task owns the bytes after the caller's view has gone.
    std::string png(ico.substr(22));
    onLoop([this, png = std::move(png)] {
      if (statusIcon_ != nullptr) {
        // The status icon takes the pixbuf directly and this local reference is dropped
        // afterwards. A PNG that fails to decode leaves the previous image in place.
        if (GdkPixbuf* pixbuf = pixbufFromPNG(png)) {
          G_GNUC_BEGIN_IGNORE_DEPRECATIONS
          gtk_status_icon_set_from_pixbuf(statusIcon_, pixbuf);
          G_GNUC_END_IGNORE_DEPRECATIONS
          g_object_unref(pixbuf);
        }
        return;
      }
      // One file per image, named by its full path: an icon theme would not
      // see files added after its first look at the folder.
      std::string& path = iconFiles_[png];
      if (path.empty()) {
        path = (iconDir_ / fmt::format("haldrix-{}.png", iconFiles_.size())).string();
        std::ofstream(path, std::ios::binary) << png;
      }
      // The indicator gets the absolute path of the file, together with an accessible description.
      app_indicator_set_icon_full(indicator_, path.c_str(), "HALDRIX Edge Gateway");
    });
  }

  void SetTooltip(std::string_view text) override {
    onLoop([this, text = std::string(text)] {
      // A status icon shows a tooltip; an indicator has no tooltip here, so the text becomes its
      // title.
      if (statusIcon_ != nullptr) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_tooltip_text(statusIcon_, text.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
      } else {
        app_indicator_set_title(indicator_, text.c_str());
      }
    });
  }

  ItemID AddItem(std::string_view title, std::string_view tooltip) override {
    return add(title, tooltip, std::nullopt);
  }

  ItemID AddCheckItem(std::string_view title, std::string_view tooltip, bool checked) override {
    return add(title, tooltip, checked);
  }

  void AddSeparator() override {
    onLoop([this] {
      // Separators take no ItemID and get no click handler.
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
      gtk_widget_show(sep);
    });
  }

  void SetChecked(ItemID item, bool checked) override {
    onLoop([this, item, checked] {
      const auto it = items_.find(item);
      // Unknown ids and plain items are ignored.
      if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget)) {
        return;
      }
      // Setting the mark from here is no click.
      g_signal_handler_block(it->second.widget, it->second.handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second.widget), checked);
      g_signal_handler_unblock(it->second.widget, it->second.handler);
    });
  }

  void OnClick(ClickHandler handler) override { onClick_ = std::move(handler); }

  void Quit() override {
    // exchange lets only the first call queue gtk_main_quit; later calls return at once.
    if (quit_.exchange(true)) {
      return;
    }
    onLoop([] { gtk_main_quit(); });
  }

 private:
  // handler is the id of the activate connection, kept so SetChecked can block it.
  struct Item {
    GtkWidget* widget = nullptr;
    gulong handler = 0;
  };
  // Passed to the activate handler as its data. Freed by the destroy notify when that handler is
  // disconnected.
  struct Clicked {
    GtkFacility* self;
    ItemID id;
  };

  ItemID add(std::string_view title, std::string_view tooltip, std::optional<bool> checked) {
    // The id comes from the atomic counter on the caller's thread and is returned at once, while
    // the widget is created later on the loop; ids begin at 1.
    const ItemID id = next_++;
    onLoop([this, id, title = std::string(title), tooltip = std::string(tooltip), checked] {
      // The optional converts to true only when a mark state was given, so nullopt yields a plain
      // item.
      GtkWidget* w = checked ? gtk_check_menu_item_new_with_label(title.c_str())
                             : gtk_menu_item_new_with_label(title.c_str());
      if (checked) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *checked ? TRUE : FALSE);
      }
      gtk_widget_set_tooltip_text(w, tooltip.c_str());
      auto* clicked = new Clicked{this, id};
      // Clicks are reported through onClick_ on the GTK thread, carrying the item's id.
      const gulong handler = g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<Clicked*>(data);
            if (c->self->onClick_) {
              c->self->onClick_(c->id);
            }
          }),
          clicked, +[](gpointer data, GClosure*) { delete static_cast<Clicked*>(data); },
          GConnectFlags(0));
      // Recorded so SetChecked can find the widget and its handler.
      items_[id] = {w, handler};
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
    });
    return id;
  }

  logging::Logger logger_;
  fs::path iconDir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<ItemID, Item> items_;  // GTK thread only
  GtkStatusIcon* statusIcon_ = nullptr;
  std::map<std::string, std::string> iconFiles_;  // image -> file; GTK thread only
  // Atomic because AddItem and AddCheckItem may run on any thread.
  std::atomic<ItemID> next_{1};
  std::atomic<bool> quit_{false};
  ClickHandler onClick_;
};

}  // namespace

std::unique_ptr<Facility> NewPlatformFacility(logging::Logger logger) {
  return std::make_unique<GtkFacility>(std::move(logger));
}

}  // namespace haldrix::tray
