/*
 * Runs one blocking HTTP(S) download with libcurl and turns its outcome into a failure text the
 * user can read. fetch sets up the handle and a Transfer on its own stack, which both callbacks
 * reach through their user pointer: on_write reports the start once and hands chunks to the
 * Receiver, and on_progress polls the cancel flag. After curl_easy_perform, the Transfer's state
 * decides which failure message is returned.
 */
#include "fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tavlin_shell::updater::detail {
namespace {

// `received` counts only the bytes the receiver accepted, and it feeds the broke-off message.
struct Transfer {
  Receiver* receiver;
  const std::atomic<bool>* cancelled;
  CURL* curl;
  bool started = false;
  std::uint64_t received = 0;
  std::optional<std::string> receiver_error;

  // Its body runs only once, from the first chunk or from a successful empty body. libcurl's -1
  // for an unannounced length becomes nullopt.
  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    receiver->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                   : std::nullopt);
  }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  t->start();
  Result<void> taken = t->receiver->on_chunk(std::string_view(data, bytes));
  if (!taken) {
    t->receiver_error = taken.error();
    // Any return other than `bytes` makes libcurl stop with CURLE_WRITE_ERROR. The receiver's text
    // is kept so that fetch reports it instead of a generic failure.
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += bytes;
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl polls this during the transfer because NOPROGRESS is 0. A non-zero return ends the
  // transfer with CURLE_ABORTED_BY_CALLBACK, which is answered as "cancelled".
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<void> fetch(const std::string& url, Receiver& receiver, const std::atomic<bool>& cancelled) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("could not start a download of " + url);
  CURL* c = curl.get();
  Transfer transfer{&receiver, &cancelled, c, false, 0, std::nullopt};
  char message[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A status of 400 or more becomes CURLE_HTTP_RETURNED_ERROR, so an error page never reaches the
  // receiver.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of holding the update thread forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tavlin-desktop-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(c);
  std::string detail = message[0] != '\0' ? message : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OK:
      // An empty body never calls on_write, so on_start still runs once here before success is
      // returned.
      transfer.start();
      return {};
    case CURLE_WRITE_ERROR:
      if (transfer.receiver_error) return fail(*transfer.receiver_error);
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      return fail("cancelled");
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      return fail("the update server answered HTTP " + std::to_string(status) + " for " + url);
    }
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
      // After data began, or on any short body, the failure is reported as a broken download, for
      // example "after 1000 of 5000 bytes". Before the first byte arrives, it falls through to the
      // unreachable-server text.
      if (transfer.started || code == CURLE_PARTIAL_FILE) {
        std::string text = "the download from " + url + " broke off after " + std::to_string(transfer.received);
        curl_off_t length = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) text += " of " + std::to_string(length);
        return fail(text + " bytes");
      }
      [[fallthrough]];
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_GOT_NOTHING:
      return fail("could not reach the update server at " + url + ": " + detail);
    default:
      break;
  }
  return fail("the transfer from " + url + " failed: " + detail);
}

}  // namespace tavlin_shell::updater::detail
