/*
 * Sends HTTP requests through libcurl and retries failures with jittered backoff. Client::Do
 * checks the URL, then loops over attempts. Each attempt either lets libcurl follow redirects
 * (GET, HEAD) or follows same-origin redirects itself, and each hop is one transfer on a pooled
 * multi/easy handle pair. Transfers fill a Response through the onBody and onHeader callbacks, cap
 * the body size and end early when the context ends. Get and Post build the Request with
 * NewRequest and hand it to Do; Post encodes its body as JSON.
 */
#include "httpclient/client.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/trust_roots.h"
#include "base/unicase.h"

namespace haldrix::httpclient {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return true;
  }
  // OR-ing 0x20 folds upper-case ASCII letters onto lower-case, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void ensureCurlInitialised() {
  static std::once_flag once;
  // Global libcurl setup runs once per process, before the first handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle with one easy handle: the multi keeps the connection cache
// between attempts and lets another thread wake a transfer for cancellation.
struct Transfer {
  Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Transfer() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURLM* multi;
  CURL* easy;
};

// The target of onBody, holding the byte cap; overflow records that the cap, not the network,
// ended the transfer.
struct Sink {
  Response* response;
  std::size_t limit;
  bool overflow = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Returning fewer bytes than given makes libcurl abort with a write error, and transfer reports
  // the cap through bodyError. Example: limit 1000 with 900 held, so a 200-byte chunk sets
  // overflow.
  if (sink->response->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->response->body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response of a redirect chain
    return n;
  }
  const std::size_t colon = line.find(':');
  // The blank line ending the headers, and any other line without a colon, is skipped.
  if (colon == std::string_view::npos) {
    return n;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  (*headers)[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  return n;
}

// JSON has no NaN or infinity, so Post refuses a body holding one anywhere in its tree.
bool hasNonFinite(const nlohmann::json& v) {
  if (v.is_number_float()) {
    return !std::isfinite(v.get<double>());
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (hasNonFinite(item)) {
        return true;
      }
    }
  }
  return false;
}

// Scheme, host and port of a URL, lower-case, the port filled in.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

base::Result<Origin> parseOrigin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so checkURL can name an unsupported scheme
  // instead of getting a parse error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Fail(fmt::format("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  Origin out;
  for (auto [part, field, flags] : {std::tuple{CURLUPART_SCHEME, &out.scheme, 0U},
                                    {CURLUPART_HOST, &out.host, 0U},
                                    {CURLUPART_PORT, &out.port, unsigned{CURLU_DEFAULT_PORT}}}) {
    char* text = nullptr;
    // A part curl cannot give leaves its field empty.
    if (curl_url_get(u.get(), part, &text, flags) == CURLUE_OK && text != nullptr) {
      *field = base::ToLower(text);
    }
    curl_free(text);
  }
  return out;
}

// Only http and https are ever fetched: no file://, ftp:// and the like.
base::Status checkURL(const std::string& url) {
  auto origin = parseOrigin(url);
  if (!origin) {
    return base::Fail(origin.error());
  }
  if (origin->scheme != "http" && origin->scheme != "https") {
    return base::Fail(fmt::format("parse {}: unsupported scheme {}", base::Quote(url),
                                  base::Quote(origin->scheme)));
  }
  return {};
}

// Failures that can only strike once the status line and headers are in.
bool bodyFailure(CURLcode result) {
  // Used only with a status of 2xx or 400 and up, where these codes mean the headers arrived and
  // the body broke off.
  switch (result) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool followedByLibcurl(const std::string& method) {
  return method == "GET" || method == "HEAD";
}

void collectStrings(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    // Short values (ids, flags) are not worth hiding and would mangle the text.
    if (const auto& text = v.get_ref<const std::string&>(); text.size() >= 8) {
      out.push_back(text);
    }
  } else if (v.is_structured()) {
    for (const auto& item : v) {
      collectStrings(item, out);
    }
  }
}

// What a server that echoes the request must not get into an error text:
// the Authorization values and their tokens, and the text values of a JSON
// body (a refresh token travels there).
std::vector<std::string> requestSecrets(const Request& req) {
  std::vector<std::string> out;
  if (const auto it = req.headers.find("Authorization"); it != req.headers.end()) {
    for (const std::string& value : it->second) {
      out.push_back(value);
      // For "Bearer abc", both "Bearer abc" and the token "abc" are cut, since an echo may carry
      // either.
      if (const auto space = value.find(' '); space != std::string::npos) {
        out.push_back(value.substr(space + 1));
      }
    }
  }
  if (!req.body.empty()) {
    // A body that is not JSON yields no text secrets.
    if (auto doc = base::ParseJSON(req.body)) {
      collectStrings(*doc, out);
    }
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // A name holding a non-token character, such as a space, is returned as given.
    if (!isTokenChar(static_cast<unsigned char>(c))) {
      return out;
    }
  }
  // Upper-cases the first letter and each letter after a hyphen and lower-cases the rest:
  // "wWW-authenticate" becomes "Www-Authenticate".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

base::Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  if (auto st = checkURL(url); !st) {
    return base::Fail(st.error());
  }
  return Request{std::move(method), std::move(url), {}, std::move(body)};
}

void copyHeaders(Request& request, const Headers& headers) {
  for (const auto& [name, values] : headers) {
    // Canonical names let these headers merge with entries already present, their values appended
    // after the existing ones.
    auto& target = request.headers[CanonicalHeaderKey(name)];
    target.insert(target.end(), values.begin(), values.end());
  }
}

constexpr int kMaxRedirects = 10;

struct Client::Impl {
  Impl(Options o, logging::Logger l) : opt(o), logger(std::move(l)) {
    ensureCurlInitialised();
    if (auto found = base::SystemTrustRoots()) {
      roots = std::move(*found);
    } else {
      logger.Warn("TLS trust roots not read, using the TLS library's own",
                  {{"error", found.error()}});
    }
  }

  // Reuses the most recently released transfer, keeping its connection cache; a new one is made
  // only when none is idle.
  std::unique_ptr<Transfer> acquire() const {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }

  void release(std::unique_ptr<Transfer> t) const {
    std::lock_guard lock(mu);
    idle.push_back(std::move(t));
  }

  // GET and HEAD follow redirects inside libcurl, which sends credentials
  // on to the first host only. Any other method follows them here, within
  // its origin alone: a body that carries a token is never re-sent elsewhere.
  base::Result<Response> attempt(const base::Context& ctx, const Request& req) const {
    if (followedByLibcurl(req.method)) {
      return transfer(ctx, req, nullptr, opt.attemptTimeout);
    }
    Request current = req;
    // The attempt's limit covers every hop together.
    const auto deadline = std::chrono::steady_clock::now() + opt.attemptTimeout;
    // Stops on an error, on a non-redirect, or on the hop after ten redirects, returning that last
    // response; so at most eleven transfers run.
    for (int hop = 0;; ++hop) {
      std::string location;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Each hop gets what remains of the shared deadline, at least 1 ms, since libcurl reads a
      // timeout of 0 as no timeout.
      auto response =
          transfer(ctx, current, &location, std::max(left, std::chrono::milliseconds(1)));
      if (!response || location.empty() || hop == kMaxRedirects) {
        return response;
      }
      auto from = parseOrigin(current.url);
      auto to = parseOrigin(location);
      // An unparsable URL on either side counts as a different origin.
      if (!from || !to || *from != *to) {
        logger.Warn(
            "redirect to another origin not followed",
            {{"method", current.method}, {"url", current.url}, {"status", response->status}});
        return response;
      }
      // As browsers and libcurl do: 303 always, 301 and 302 for a POST, become a GET.
      if (response->status == 303 || (current.method == "POST" && response->status <= 302)) {
        current.method = "GET";
        current.body.clear();
        // The body goes with its Content-Type; other headers, Authorization included, go on to the
        // same origin.
        current.headers.erase("Content-Type");
      }
      current.url = std::move(location);
    }
  }

  // One transfer. With `location` set, redirects are not followed and a
  // redirect's target is stored there.
  base::Result<Response> transfer(const base::Context& ctx, const Request& req,
                                  std::string* location, std::chrono::milliseconds limit) const {
    // Nothing leaves once the context has ended: the server might act on a
    // request whose caller has given up. The attempt fails as a cancelled one.
    if (ctx.Done()) {
      return base::Fail(fmt::format("{} {}", req.method, base::Quote(req.url)), *ctx.Err());
    }
    auto transfer = acquire();
    CURL* e = transfer->easy;
    // Reset clears the options of the previous use, while the handle's live connections and the
    // multi's cache remain.
    curl_easy_reset(e);

    Response response;
    Sink sink{&response, opt.maxBodyBytes};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // No signals, as transfers run on many threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl only reads the blob, which lives as long as the client.
    curl_blob pem{const_cast<char*>(roots.pem.data()), roots.pem.size(), CURL_BLOB_NOCOPY};
    // The PEM read from the system when there is one, else a CA file path, else libcurl's built-in
    // default.
    if (!roots.pem.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &pem);
    } else if (!roots.file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, roots.file.c_str());
    }
    // From https, redirects stay on https.
    const auto origin = parseOrigin(req.url);
    // A URL that does not parse counts as secure, so its redirects are limited to https.
    const bool secure = !origin || origin->scheme != "http";
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, location == nullptr ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &response.headers);
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
      // libcurl reads straight from the request, from the start, each attempt.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }

    // Only the caller's headers: suppress libcurl's own Accept and Expect.
    curl_slist* list = nullptr;
    bool hasAccept = false;
    for (const auto& [name, values] : req.headers) {
      hasAccept = hasAccept || name == "Accept";
      for (const auto& value : values) {
        std::string line = name;
        // libcurl sends "Name;" as a header with an empty value, whereas "Name:" with nothing
        // after it would remove the header.
        line += value.empty() ? ";" : ": ";
        line += value;
        list = curl_slist_append(list, line.c_str());
      }
    }
    // A bare "Accept:" removes libcurl's default Accept, and "Expect:" stops it waiting for
    // 100-continue before sending a body.
    if (!hasAccept) {
      list = curl_slist_append(list, "Accept:");
    }
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    CURLM* m = transfer->multi;
    curl_multi_add_handle(m, e);
    CURLcode result = CURLE_OK;
    bool canceled = false;
    {
      // Wakes the poll below at once when the context ends.
      base::Registration wake = ctx.OnDone([m](const base::Error&) { curl_multi_wakeup(m); });
      int running = 1;
      // perform drives the transfer; poll then sleeps up to a second or until the context hook
      // calls curl_multi_wakeup, so cancellation is checked between rounds.
      while (running > 0) {
        if (curl_multi_perform(m, &running) != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) {
          break;
        }
        if (ctx.Done()) {
          canceled = true;
          break;
        }
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      }
      int queued = 0;
      // The outcome comes from the DONE message; a transfer left while still running posts none,
      // so result stays CURLE_OK and canceled decides.
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
        }
      }
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Only when redirects are not followed: the 3xx target as libcurl resolved it, for attempt to
    // check and follow.
    if (location != nullptr && status >= 300 && status < 400) {
      char* target = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
        *location = target;
      }
    }
    // The easy handle leaves the multi before the transfer returns to the pool, and the header
    // list is freed only once no transfer uses it.
    curl_multi_remove_handle(m, e);
    curl_slist_free_all(list);
    release(std::move(transfer));

    const std::string what = fmt::format("{} {}", req.method, base::Quote(req.url));
    // A failure after the context ended is reported as cancellation, not as the network error the
    // cancellation caused.
    if (canceled || (result != CURLE_OK && ctx.Done())) {
      return base::Fail(what, *ctx.Err());
    }
    // errbuf holds libcurl's detailed message when it wrote one; otherwise the generic text for
    // the code is used.
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    response.status = static_cast<int>(status);
    // Example: a 200 whose connection drops mid-body returns a Response with status 200, an empty
    // body and bodyError set, not a failed Result.
    if (sink.overflow ||
        (bodyFailure(result) && status >= 200 && (status < 300 || status >= 400))) {
      // The answer came and only its body failed: the caller's to judge,
      // never a partial body taken for a whole one.
      response.body.clear();
      response.bodyError = base::Error(
          sink.overflow ? fmt::format("{}: response body exceeds {} bytes", what, opt.maxBodyBytes)
                        : fmt::format("{}: reading the body: {}", what, detail));
      return response;
    }
    if (result != CURLE_OK) {
      return base::Fail(fmt::format("{}: {}", what, detail));
    }
    return response;
  }

  Options opt;
  logging::Logger logger;
  base::TrustRoots roots;
  mutable std::mutex mu;
  mutable std::vector<std::unique_ptr<Transfer>> idle;
};

Client::Client(Options options, logging::Logger logger)
    : impl_(std::make_unique<Impl>(options, std::move(logger))) {}

Client::~Client() = default;

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  if (auto st = checkURL(request.url); !st) {
    return base::Fail(st.error());
  }
  // The delay is base plus a random part below a quarter of it, with base doubling up to maxDelay.
  // With baseDelay 100 ms and maxDelay 1 s, the waits are about 100–125, 200–250, 400–500,
  // 800–1000, then 1000–1250 ms.
  std::chrono::nanoseconds base = impl_->opt.baseDelay;
  std::optional<base::Error> last;
  const int attempts = impl_->opt.maxRetries + 1;
  // Transport failures are retried, and so are 5xx answers when serverErrorsFail is set; any other
  // answer returns at once.
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      const auto delay = base + base::RandomBelow(base / 4);
      impl_->logger.Debug("retrying request",
                          {{"attempt", i + 1}, {"delay", delay}, {"url", request.url}});
      // The wait ends early when ctx ends, and the whole call then fails with the context's error.
      if (ctx.WaitFor(delay)) {
        return base::Fail(*ctx.Err());
      }
      base = std::min(2 * base, impl_->opt.maxDelay);
    }
    auto response = impl_->attempt(ctx, request);
    if (!response) {
      last = std::move(response.error());
      continue;
    }
    if (response->status < 500 || !impl_->opt.serverErrorsFail) {
      return response;
    }
    // The body is the server's and may echo the request: kept short, the
    // request's credentials cut out.
    const auto secrets = requestSecrets(request);
    const std::vector<std::string_view> views(secrets.begin(), secrets.end());
    last = base::Error(fmt::format("HTTP {}: {}", response->status,
                                   base::Redact(response->body, views, base::kEchoedTextMax)));
    impl_->logger.Warn("server error, will retry",
                       {{"status", response->status}, {"attempt", i + 1}, {"url", request.url}});
  }
  // The final error wraps the last attempt's, whether a transport failure or a redacted 5xx body.
  return base::Fail(fmt::format("all {} attempts failed", attempts),
                    last.value_or(base::Error("no attempt made")));
}

base::Result<Response> Client::Get(const base::Context& ctx, const std::string& url,
                                   const Headers& headers) const {
  auto request = NewRequest("GET", url);
  if (!request) {
    return base::Fail(request.error());
  }
  copyHeaders(*request, headers);
  return Do(ctx, *request);
}

base::Result<Response> Client::Post(const base::Context& ctx, const std::string& url,
                                    const nlohmann::json& body, const Headers& headers) const {
  if (hasNonFinite(body)) {
    return base::Fail("json: unsupported value: a number that is not finite");
  }
  auto request = NewRequest("POST", url, base::WriteJSON(body));
  if (!request) {
    return base::Fail(request.error());
  }
  // Set before the caller's headers, which copyHeaders appends after this value.
  request->headers["Content-Type"].emplace_back("application/json");
  copyHeaders(*request, headers);
  return Do(ctx, *request);
}

}  // namespace haldrix::httpclient
