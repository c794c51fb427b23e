#pragma once
// The libcurl pieces every HTTP client of the program shares.

#include <memory>

#include <curl/curl.h>

namespace tarnwick::curl {

/// libcurl's global set-up must not race with other threads' use of it, so the whole program
/// does it once, here, whichever client asks first.
inline bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

/// Frees an easy handle.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
/// An owned easy handle.
using Easy = std::unique_ptr<CURL, EasyDeleter>;

}  // namespace tarnwick::curl
