// A local stand-in for the cloud service, for development and demos: it
// issues and rotates tokens, serves the settings document, roster, visits and
// badge images, records job results, and sends signed commands to the
// connected gateway when asked on standard input.
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "dev-cloud/cloud.h"

namespace {

using haldrix::devcloud::DevCloud;
using nlohmann::json;

// badgeRows 0 means leave the cloud's default badge height.
struct Options {
  haldrix::devcloud::CloudOptions cloud;
  json printers = json::array();
  std::string printOnConnect;
  int badgeRows = 0;
};

void usage() {
  std::fputs(
      "usage: dev-cloud [--port N] [--refresh-token T] [--hmac-secret HEX] [--site-id N]\n"
      "                 [--printer NAME=IP[:PORT]]... [--print-on-connect NAME] [--badge-rows N]\n"
      "  --port N                 port on 127.0.0.1 (default 8787; 0 picks a free one)\n"
      "  --refresh-token T        the first refresh token (default: random)\n"
      "  --hmac-secret HEX        the command signing secret, 64 hex digits (default: random)\n"
      "  --site-id N              the site id (default 1)\n"
      "  --printer NAME=IP[:PORT] a printer of the settings document (the first is the default)\n"
      "  --print-on-connect NAME  print a badge for NAME when a gateway first connects\n"
      "  --badge-rows N           height of the badge images in dots (default 300)\n"
      "commands on standard input:\n"
      "  print NAME [@PRINTER]    send print_badge for NAME (to PRINTER)\n"
      "  roster | visits          send sync_roster or sync_visits\n"
      "  push                     push the settings document (config_update)\n"
      "  printer NAME=IP[:PORT]   add a printer to the settings document\n"
      "  status | results | help | quit\n",
      stderr);
}

bool addPrinter(json& printers, std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return false;
  }
  std::string_view address = entry.substr(eq + 1);
  std::int64_t port = 9100;
  if (const auto colon = address.rfind(':');
      colon != std::string_view::npos && address.find(':') == colon) {
    try {
      port = std::stoll(std::string(address.substr(colon + 1)));
    } catch (const std::exception&) {
      return false;
    }
    address = address.substr(0, colon);
  }
  // The uuid numbers printers by position. is_default is evaluated before the push, so only the
  // first printer in the list is the default.
  printers.push_back({{"uuid", fmt::format("printer-{}", printers.size() + 1)},
                      {"name", std::string(entry.substr(0, eq))},
                      {"ip_address", std::string(address)},
                      {"port", port},
                      {"model", "QL-820NWB"},
                      {"label_size", "62mm"},
                      {"purpose", "badge"},
                      {"is_default", printers.empty()},
                      {"is_enabled", true}});
  return true;
}

// Every option takes a value: a flag in last position, an unknown flag or a number that fails to
// parse makes the whole parse fail. The default port 8787 is set before the loop so --port can
// override it.
bool parse(int argc, char** argv, Options& o) {
  o.cloud.port = 8787;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) {
      return false;
    }
    ++i;
    try {
      if (a == "--port") {
        o.cloud.port = static_cast<std::uint16_t>(std::stoul(v));
      } else if (a == "--refresh-token") {
        o.cloud.site.refreshToken = v;
      } else if (a == "--hmac-secret") {
        o.cloud.site.hmacSecret = v;
      } else if (a == "--site-id") {
        o.cloud.site.siteId = std::stoll(v);
      } else if (a == "--printer") {
        if (!addPrinter(o.printers, v)) {
          return false;
        }
      } else if (a == "--print-on-connect") {
        o.printOnConnect = v;
      } else if (a == "--badge-rows") {
        o.badgeRows = std::stoi(v);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// Serializes output from the console thread and from the result callback, which runs on a server
// thread.
std::mutex gOut;

void say(const std::string& line) {
  std::lock_guard lock(gOut);
  // Flushed after every line so a process reading the pipe sees each line at once.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void report(const std::string& command, const std::string& jobID) {
  say(jobID.empty() ? "no gateway connected" : fmt::format("sent {} {}", command, jobID));
}

// One line of standard input; false asks the program to end.
bool runCommand(DevCloud& cloud, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (verb.empty()) {
    return true;
  }
  if (verb == "print") {
    json params = json::object();
    if (const auto at = rest.rfind(" @"); at != std::string::npos) {
      params["printer_name"] = rest.substr(at + 2);
      rest.resize(at);
    }
    // An empty name falls back to a fixed default visitor name.
    report("print_badge", cloud.PrintBadge(rest.empty() ? "Ada Lovelace" : rest, params));
  } else if (verb == "roster") {
    report("sync_roster", cloud.SyncRoster());
  } else if (verb == "visits") {
    report("sync_visits", cloud.SyncVisits());
  } else if (verb == "push") {
    say(cloud.PushSettings() ? "settings pushed" : "no gateway connected");
  } else if (verb == "printer") {
    // Edits a copy of the current printer list. The gateway sees the change only after "push".
    json printers = cloud.SettingsDocument()["printers"];
    if (addPrinter(printers, rest)) {
      cloud.SetPrinters(printers);
      say("printer added; \"push\" sends the settings");
    } else {
      say("usage: printer NAME=IP[:PORT]");
    }
  } else if (verb == "status") {
    say(fmt::format("gateway {}, {} sessions so far, {} results, {} badge downloads",
                    cloud.Connected() ? "connected" : "not connected", cloud.Sessions(),
                    cloud.Results().size(), cloud.BadgeDownloads()));
  } else if (verb == "results") {
    for (const auto& r : cloud.Results()) {
      say(fmt::format("{} {}", r.jobID, r.body));
    }
  } else if (verb == "quit" || verb == "exit") {
    return false;
  } else {
    // Any unknown verb prints the usage text and keeps the program running.
    usage();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    // Exit status 2 marks bad arguments, and 1 marks a startup failure.
    return 2;
  }
  // Every thread starts with the stop signals blocked; main takes them with
  // sigwait, so they end the program in any state.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before DevCloud or the console thread start, so every thread they create inherits the
  // mask. Only sigwait in main ever receives these signals.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // Ignored so that a write to a closed socket returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<DevCloud> cloud;
  try {
    cloud = std::make_unique<DevCloud>(o.cloud);
  } catch (const std::exception& e) {
    // The constructor throws when it cannot start, which is reported as a listen failure on the
    // chosen port.
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", o.cloud.port, e.what());
    return 1;
  }
  cloud->SetPrinters(o.printers);
  cloud->SetRoster(haldrix::devcloud::SampleRoster());
  cloud->SetVisits(haldrix::devcloud::SampleVisits());
  if (o.badgeRows > 0) {
    cloud->SetBadgeRows(o.badgeRows);
  }
  // Runs on a server thread for each job result, so it prints through say.
  cloud->OnResult([](const haldrix::devcloud::JobResult& r) {
    say(fmt::format("result {} {}", r.jobID, r.body));
  });

  const auto site = cloud->Site();
  say(
      fmt::format("HALDRIX dev cloud on {0}\n"
                  "Provision a gateway with:\n"
                  "  haldrix-gateway --provision={1} --hmac={2} --site-id={3}\n"
                  "and point it here in haldrix-gateway.ini:\n"
                  "  [connection]\n"
                  "  api_url = {0}\n"
                  "Type \"help\" for commands.",
                  cloud->BaseURL(), site.refreshToken, site.hmacSecret, site.siteId));

  // Writing one byte to this pipe wakes the console thread's poll and tells it to return.
  int wake[2];
  if (::pipe(wake) != 0) {
    return 1;
  }
  std::thread console([&] {
    bool connected = false;
    bool pendingPrint = !o.printOnConnect.empty();
    bool readStdin = true;
    std::string buffered;
    for (;;) {
      // The 200 ms timeout makes the loop notice connection changes even when no input arrives.
      // Once standard input is done, only the pipe is polled.
      pollfd fds[2] = {{wake[0], POLLIN, 0},
                       {STDIN_FILENO, readStdin ? short{POLLIN} : short{0}, 0}};
      ::poll(fds, readStdin ? 2 : 1, 200);
      if ((fds[0].revents & POLLIN) != 0) {
        return;
      }
      // POLLHUP is included so that end of input wakes the loop and read returns 0.
      if (readStdin && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // Complete lines already buffered still run in the loop below. A final line without a
        // newline is never run.
        if (n <= 0) {
          readStdin = false;  // no console: run until a stop signal
        } else {
          buffered.append(buf, static_cast<std::size_t>(n));
        }
        for (auto nl = buffered.find('\n'); nl != std::string::npos; nl = buffered.find('\n')) {
          const std::string line = buffered.substr(0, nl);
          buffered.erase(0, nl + 1);
          // "quit" raises SIGTERM so that main's sigwait returns and the program shuts down the
          // same way as on a signal.
          if (!runCommand(*cloud, line)) {
            ::kill(::getpid(), SIGTERM);
            return;
          }
        }
      }
      // Reports each change of connection state once. The --print-on-connect badge is sent only on
      // the first connection.
      if (cloud->Connected() != connected) {
        connected = !connected;
        say(connected ? "gateway connected" : "gateway disconnected");
        if (connected && pendingPrint) {
          pendingPrint = false;
          report("print_badge", cloud->PrintBadge(o.printOnConnect));
        }
      }
    }
  });

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, whether from outside or from the console thread's
  // quit.
  sigwait(&stops, &sig);
  say(fmt::format("stopping ({})", sig == SIGINT ? "interrupt" : "terminate"));
  (void)!::write(wake[1], "x", 1);
  // The console thread is joined before the cloud is destroyed, so it never uses a destroyed
  // DevCloud.
  console.join();
  cloud.reset();
  return 0;
}
