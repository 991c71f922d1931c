// Plain HTTP requests on 127.0.0.1 for the end-to-end checks.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

struct HttpReply {
  long status = 0;  // 0 when nothing answered
  std::string body;
};

// `pathAsIs` sends the path without resolving "." and ".." segments. With a
// `body` the request is a POST; `headers` are "Name: value" lines.
inline HttpReply httpGet(const std::string& url, bool pathAsIs = false,
                         const std::vector<std::string>& headers = {},
                         const std::string* body = nullptr) {
  HttpReply r;
  CURL* curl = curl_easy_init();
  if (!curl) return r;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, pathAsIs ? 1L : 0L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return r;
}
