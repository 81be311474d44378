#pragma once

// Owners for what libcurl hands out (header lists, parsed URLs, its strings), so that
// every return path frees them. Users link libcurl themselves.

#include <curl/curl.h>

#include <memory>

namespace quorent::http_requests {

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringFree {
  void operator()(char* text) const { curl_free(text); }
};

using OwnedSlist = std::unique_ptr<curl_slist, SlistFree>;
using OwnedUrl = std::unique_ptr<CURLU, UrlFree>;
using OwnedCurlString = std::unique_ptr<char, CurlStringFree>;

}  // namespace quorent::http_requests
