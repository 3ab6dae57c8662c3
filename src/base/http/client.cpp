/*
 * Sends HTTP requests with libcurl's easy interface, one handle per attempt. perform_once sets up
 * the handle and runs it while on_header, on_body and on_transfer_info update a Transfer. That
 * Transfer holds the caps, sinks, last status and headers, and why a callback stopped. Afterwards
 * those flags decide the error ahead of libcurl's code. perform repeats perform_once for redirects
 * libcurl was told not to follow, allowing only the request's own origin, which origin_of reduces
 * to lower-case scheme, host and port.
 */
#include "base/http/client.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace korvane::base::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Transfer {
  Response response;
  const ChunkSink* on_chunk = nullptr;
  const ProgressSink* on_progress = nullptr;
  CURL* handle = nullptr;
  const HeadCheck* on_head = nullptr;
  // Set on the first check so the callback runs once per transfer, even though both on_body and
  // the end of perform_once call check_head.
  bool head_checked = false;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_received = 0;
  bool idle_expired = false;
  std::uint64_t max_held = 0;                  // bytes of body held in memory
  std::optional<std::uint64_t> max_successful;  // bytes of a 2xx body, held or streamed
  std::uint64_t received = 0;
  std::uint64_t expected_total = 0;
  long status = 0;  // of the response whose headers came last
  bool too_large = false;
  bool aborted_by_sink = false;

  bool successful() const { return status >= 200 && status < 300; }
};

// Runs the head check once; false when it asks to stop.
bool check_head(Transfer& t) {
  if (t.head_checked || t.on_head == nullptr) return true;
  t.head_checked = true;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if ((*t.on_head)(status, t.response.headers)) return true;
  // Recorded so perform_once reports the caller's refusal as aborted rather than as libcurl's
  // write error.
  t.aborted_by_sink = true;
  return false;
}

// Ends the transfer once nothing has arrived for the idle time-out.
int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Any change in the received count resets the idle clock; each header line also resets it in
  // on_header.
  if (received != t.last_received) {
    t.last_received = received;
    t.last_activity = now;
    return 0;
  }
  if (t.idle_timeout && now - t.last_activity > *t.idle_timeout) {
    t.idle_expired = true;
    // A non-zero return makes libcurl abort; idle_expired lets perform_once tell this abort apart
    // from others.
    return 1;
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Returning a count other than n makes libcurl stop with a write error; the flag set before each
  // such return says why.
  if (!check_head(t)) return 0;
  // Returning n keeps the transfer going, so an error answer's status and headers still reach the
  // caller.
  if (t.on_chunk && !t.successful()) return n;  // only a successful answer's body is streamed
  // The request's cap counts all 2xx body bytes, streamed or held: with a cap of 100, 60 received
  // and a 50-byte chunk, 110 exceeds it and the transfer stops.
  if (t.successful() && t.max_successful && t.received + n > *t.max_successful) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.on_chunk) {
    if (!(*t.on_chunk)(std::span<const char>(data, n))) {
      t.aborted_by_sink = true;
      return 0;
    }
  } else {
    // When the body is held in memory, the client's cap applies to every answer, successful or
    // not.
    if (t.response.body.size() + n > t.max_held) {
      t.too_large = true;
      return 0;
    }
    t.response.body.append(data, n);
  }
  if (t.on_progress) (*t.on_progress)(t.received, t.expected_total);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts each response; "HTTP/1.1 404 Not Found" gives 404, and a line without a
  // space gives 0.
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();  // a new response after a redirect or 100-continue
    t.expected_total = 0;
    const auto space = line.find(' ');
    t.status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return n;
  }
  if (line.empty()) {
    // The end of one response's headers: a declared length above the cap fails before any body.
    if (t.successful() && t.max_successful && t.expected_total > *t.max_successful) {
      t.too_large = true;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  // Lines without a colon are passed over; a value loses its leading blanks but the name keeps its
  // case, so lookups go through Response::header.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  if (equals_ignoring_case(line.substr(0, colon), "content-length")) {
    t.expected_total = std::strtoull(std::string(value).c_str(), nullptr, 10);
  }
  return n;
}

Error error_from(CURLcode code, const char* detail) {
  std::string message = *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {Error::Kind::timeout, message};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return {Error::Kind::connect, message};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return {Error::Kind::tls, message};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return {Error::Kind::invalid_url, message};
    default: return {Error::Kind::transport, message};
  }
}

std::expected<Response, Error> perform_once(const ClientConfig& config, const Request& request, const ChunkSink* on_chunk,
                                            const ProgressSink* on_progress, const HeadCheck* on_head,
                                            std::string* redirect_to) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(Error{Error::Kind::transport, "could not create an HTTP transfer"});
  CURL* h = curl.get();

  Transfer transfer;
  transfer.handle = h;
  transfer.on_head = on_head;
  transfer.idle_timeout = config.idle_timeout;
  transfer.on_chunk = on_chunk;
  transfer.on_progress = on_progress;
  transfer.max_held = config.max_body_bytes;
  transfer.max_successful = request.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // With follow, libcurl itself follows redirects to any http or https URL; otherwise the 3xx
  // answer comes back and perform decides.
  const bool follow = request.redirects == Redirects::follow;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // as_sent keeps the body as the server encoded it; otherwise an empty Accept-Encoding offers
  // every encoding libcurl supports and decodes the answer.
  if (request.as_sent) {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  }
  if (config.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, config.user_agent->c_str());
  // A per-request time-out replaces the client's total time-out rather than adding to it.
  if (const auto timeout = request.timeout ? request.timeout : config.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  }
  if (config.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout->count()));
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Any method other than GET and HEAD sends request.body, even an empty one, under the given
    // method name.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  if (request.as_sent) header_list.reset(curl_slist_append(header_list.release(), "Accept-Encoding: identity"));
  if (config.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_file->c_str());
  if (config.idle_timeout) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode code = curl_easy_perform(h);
  // An answer without a body never reaches on_body, so the head check runs here too, and a refusal
  // becomes a write error.
  if (code == CURLE_OK && !check_head(transfer)) code = CURLE_WRITE_ERROR;
  // The flags are checked before libcurl's code because a callback's abort comes back as a generic
  // write or callback error; a body over the cap would otherwise read as a transport failure.
  if (transfer.idle_expired) {
    return std::unexpected(Error{Error::Kind::timeout, "nothing arrived for " +
                                                           std::to_string(config.idle_timeout->count()) + " ms"});
  }
  if (transfer.too_large) {
    // The message names the cap that applied: the request's for a 2xx answer when it has one, else
    // the client's.
    const std::uint64_t limit = request.max_body_bytes && transfer.successful() ? *request.max_body_bytes
                                                                               : config.max_body_bytes;
    return std::unexpected(
        Error{Error::Kind::too_large, "the response body is larger than " + std::to_string(limit) + " bytes"});
  }
  if (transfer.aborted_by_sink) return std::unexpected(Error{Error::Kind::aborted, "the transfer was stopped"});
  if (code != CURLE_OK) {
    auto error = error_from(code, error_buffer);
    // A time-out before the connection stood is a failure to connect, not a slow answer.
    curl_off_t connected_after = 0;
    // A connect time of 0 means no connection was made before the time-out.
    if (code == CURLE_OPERATION_TIMEDOUT && curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after) == CURLE_OK &&
        connected_after == 0)
      error.kind = Error::Kind::connect;
    return std::unexpected(std::move(error));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // Only when libcurl did not follow: a 3xx answer's Location, as libcurl resolves it, is handed
  // back, and the response itself is still returned.
  if (!follow && transfer.response.status >= 300 && transfer.response.status < 400) {
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location) *redirect_to = location;
  }
  return std::move(transfer.response);
}

// The most redirects a same-origin request follows.
constexpr int max_redirects = 10;

std::expected<Response, Error> perform(const ClientConfig& config, const Request& request, const ChunkSink* on_chunk,
                                       const ProgressSink* on_progress, const HeadCheck* on_head) {
  Request current = request;
  // Every redirect is compared with the first request's origin, not the previous hop's.
  const auto origin = origin_of(request.url);
  for (int redirects = 0;; ++redirects) {
    std::string redirect_to;
    auto response = perform_once(config, current, on_chunk, on_progress, on_head, &redirect_to);
    // An error, or an answer that is not a redirect to follow, ends the loop unchanged.
    if (!response || redirect_to.empty()) return response;
    // A first URL without an origin cannot be matched, so any redirect from it is refused.
    if (!origin || origin_of(redirect_to) != origin) {
      return std::unexpected(
          Error{Error::Kind::redirect_refused, "the server redirected to another origin (" + redirect_to + ")"});
    }
    // redirects counts those already followed, so the eleventh redirect is refused.
    if (redirects == max_redirects) {
      return std::unexpected(Error{Error::Kind::redirect_refused, "the server redirected too many times"});
    }
    // Only the URL changes; method, headers and body are sent again as they were.
    current.url = std::move(redirect_to);
  }
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  *scheme = lower_case(std::move(*scheme));
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  const long number = std::strtol(port->c_str(), nullptr, 10);
  // A port of 0, one above 65535 or one that does not parse gives no origin.
  if (number <= 0 || number > 65535) return std::nullopt;
  return Origin{std::move(*scheme), lower_case(std::move(*host)), static_cast<std::uint16_t>(number)};
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_case(n, name)) return v;
  }
  return std::nullopt;
}

std::expected<Response, Error> Client::send(const Request& request) const {
  return perform(config_, request, nullptr, nullptr, nullptr);
}

std::expected<Response, Error> Client::stream(const Request& request, ChunkSink on_chunk, ProgressSink on_progress,
                                             HeadCheck on_head) const {
  // The sinks are passed by address and live in this call's parameters until perform returns;
  // empty progress or head functions become null so they are skipped.
  return perform(config_, request, &on_chunk, on_progress ? &on_progress : nullptr, on_head ? &on_head : nullptr);
}

}  // namespace korvane::base::http
