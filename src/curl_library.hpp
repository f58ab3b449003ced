// libcurl, loaded on the first call instead of at every start of the tool: its thirty-odd
// shared libraries would otherwise cost every command, also those that never download, several
// milliseconds and megabytes. The functions here stand for the libcurl functions of the same
// name without the "curl_" prefix.
#pragma once

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

namespace kestrow::curl {

struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// Loads the library once; returns "" or the loader's reason for failing.
std::string load();

// The loaded functions. Raises a fatal error naming the reason when the library cannot be
// loaded; once load() has succeeded it cannot fail, so callbacks may use it.
const Api& api();

inline CURLcode global_init(long flags) { return api().global_init(flags); }
inline void free(void* pointer) { api().free(pointer); }
inline CURL* easy_init() { return api().easy_init(); }
inline void easy_cleanup(CURL* easy) { api().easy_cleanup(easy); }
template <typename Value>
CURLcode easy_setopt(CURL* easy, CURLoption option, Value value) {
  return api().easy_setopt(easy, option, value);
}
template <typename Value>
CURLcode easy_getinfo(CURL* easy, CURLINFO info, Value value) {
  return api().easy_getinfo(easy, info, value);
}
inline const char* easy_strerror(CURLcode code) { return api().easy_strerror(code); }
inline CURLM* multi_init() { return api().multi_init(); }
inline CURLMcode multi_cleanup(CURLM* multi) { return api().multi_cleanup(multi); }
inline CURLMcode multi_add_handle(CURLM* multi, CURL* easy) {
  return api().multi_add_handle(multi, easy);
}
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) {
  return api().multi_remove_handle(multi, easy);
}
inline CURLMcode multi_perform(CURLM* multi, int* running) {
  return api().multi_perform(multi, running);
}
inline CURLMcode multi_poll(CURLM* multi, curl_waitfd* extra, unsigned extraCount, int timeoutMs,
                            int* ready) {
  return api().multi_poll(multi, extra, extraCount, timeoutMs, ready);
}
inline CURLMsg* multi_info_read(CURLM* multi, int* queued) {
  return api().multi_info_read(multi, queued);
}
inline const char* multi_strerror(CURLMcode code) { return api().multi_strerror(code); }
inline CURLU* url() { return api().url(); }
inline void url_cleanup(CURLU* handle) { api().url_cleanup(handle); }
inline CURLUcode url_get(CURLU* handle, CURLUPart part, char** text, unsigned flags) {
  return api().url_get(handle, part, text, flags);
}
inline CURLUcode url_set(CURLU* handle, CURLUPart part, const char* text, unsigned flags) {
  return api().url_set(handle, part, text, flags);
}

}  // namespace kestrow::curl
