// libcurl, loaded on the first download instead of at every start of the tool: its thirty-odd
// shared libraries would otherwise cost every command, also those that never download, several
// milliseconds and megabytes. curl::<name> stands for the libcurl function curl_<name>; options
// are set and information is read through setOption and getInfo, which check the value's type
// against the option's at compile time, as libcurl's own varargs functions cannot.
#pragma once

#include <curl/curl.h>

#include <string>
#include <type_traits>
#include <utility>

namespace kestrow::curl {

// Every libcurl function the tool calls, without the "curl_" prefix: the loader resolves each,
// and each but the two varargs ones (reached through setOption and getInfo) gets a wrapper.
#define KESTROW_CURL_FUNCTIONS(FUNCTION, VARARGS_FUNCTION) \
  FUNCTION(global_init)                                    \
  FUNCTION(free)                                           \
  FUNCTION(easy_init)                                      \
  FUNCTION(easy_cleanup)                                   \
  VARARGS_FUNCTION(easy_setopt)                            \
  VARARGS_FUNCTION(easy_getinfo)                           \
  FUNCTION(easy_strerror)                                  \
  FUNCTION(multi_init)                                     \
  FUNCTION(multi_cleanup)                                  \
  FUNCTION(multi_add_handle)                               \
  FUNCTION(multi_remove_handle)                            \
  FUNCTION(multi_perform)                                  \
  FUNCTION(multi_poll)                                     \
  FUNCTION(multi_info_read)                                \
  FUNCTION(multi_strerror)                                 \
  FUNCTION(url)                                            \
  FUNCTION(url_cleanup)                                    \
  FUNCTION(url_get)                                        \
  FUNCTION(url_set)                                        \
  FUNCTION(slist_append)                                   \
  FUNCTION(slist_free_all)

struct Api {
#define KESTROW_CURL_POINTER(name) decltype(&::curl_##name) name;
  KESTROW_CURL_FUNCTIONS(KESTROW_CURL_POINTER, KESTROW_CURL_POINTER)
#undef KESTROW_CURL_POINTER
};

// Loads the library once; returns "" or the loader's reason for failing.
std::string load();

// The loaded functions. Raises a fatal error naming the reason when the library cannot be
// loaded; once load() has succeeded it cannot fail, so callbacks may use it.
const Api& api();

#define KESTROW_CURL_WRAPPER(name)                            \
  template <typename... Arguments>                            \
  auto name(Arguments&&... arguments) {                       \
    return api().name(std::forward<Arguments>(arguments)...); \
  }
#define KESTROW_CURL_NO_WRAPPER(name)
KESTROW_CURL_FUNCTIONS(KESTROW_CURL_WRAPPER, KESTROW_CURL_NO_WRAPPER)
#undef KESTROW_CURL_WRAPPER
#undef KESTROW_CURL_NO_WRAPPER

// Whether Value is the C type that libcurl reads for option, by the type class that the
// option's number encodes.
template <CURLoption option, typename Value>
constexpr bool isOptionValue() {
  constexpr int typeClass = option / 10000 * 10000;
  if constexpr (typeClass == CURLOPTTYPE_LONG) {
    return std::is_same_v<Value, long>;
  } else if constexpr (typeClass == CURLOPTTYPE_OFF_T) {
    return std::is_same_v<Value, curl_off_t>;
  } else if constexpr (typeClass == CURLOPTTYPE_FUNCTIONPOINT) {
    return std::is_pointer_v<Value> && std::is_function_v<std::remove_pointer_t<Value>>;
  } else if constexpr (typeClass == CURLOPTTYPE_BLOB) {
    return std::is_same_v<Value, curl_blob*>;
  } else {
    // Strings, object and callback-data pointers, lists; nullptr resets the option.
    return std::is_null_pointer_v<Value> ||
           (std::is_pointer_v<Value> && std::is_object_v<std::remove_pointer_t<Value>>);
  }
}

// curl_easy_setopt for an option whose value type is checked: a long where libcurl reads a
// long (an int would be read as a long from the varargs), a pointer where it reads a pointer.
template <CURLoption option, typename Value>
CURLcode setOption(CURL* easy, Value value) {
  static_assert(isOptionValue<option, Value>(), "value of the wrong type for this option");
  return api().easy_setopt(easy, option, value);
}

// curl_easy_getinfo for information whose type its number encodes; fallback when libcurl has
// none to give.
template <CURLINFO info>
auto getInfo(CURL* easy, auto fallback) {
  constexpr int typeClass = info & CURLINFO_TYPEMASK;
  using Value = std::conditional_t<
      typeClass == CURLINFO_LONG, long,
      std::conditional_t<typeClass == CURLINFO_OFF_T, curl_off_t,
                         std::conditional_t<typeClass == CURLINFO_STRING, char*, void>>>;
  static_assert(!std::is_void_v<Value>, "information of a type that getInfo does not read");
  static_assert(std::is_convertible_v<decltype(fallback), Value>, "fallback of the wrong type");
  Value value = fallback;
  if (api().easy_getinfo(easy, info, &value) != CURLE_OK) value = fallback;
  return value;
}

}  // namespace kestrow::curl
