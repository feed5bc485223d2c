// The least program that does what the client does at start and at rest, as the reference of
// the start-up and idle figures: one thread, libcups and plain libcurl. It lists the queues (one
// CUPS-Get-Printers of what the registration names, plus the default), registers with them,
// sends a heartbeat, then keeps a long poll open and heartbeats every 60 s until it is killed.
//
//   quorvane-lean-client BASE_URL TOKEN

#include <cups/cups.h>
#include <curl/curl.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

// libcurl write callback: appends the size*count received bytes to the string set by
// CURLOPT_WRITEDATA. Returning fewer bytes than given would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

boost::json::array list_printers() {
  boost::json::array printers;
  // Blocking connect to the configured CUPS server with a 10000 ms timeout. If it fails, the
  // registration goes out with an empty printer list.
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              10000, nullptr);
  if (http == nullptr) return printers;
  static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "device-uri",
                                            "printer-type"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  // Requests only these four attributes, which keeps the reply small.
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                sizeof kAttributes / sizeof kAttributes[0], nullptr, kAttributes);
  ipp_t* reply = cupsDoRequest(http, request, "/");
  // Each printer-name attribute in the reply becomes one entry, and isDefault and isNetwork are
  // always false.
  for (ipp_attribute_t* a = ippFirstAttribute(reply); a != nullptr; a = ippNextAttribute(reply)) {
    if (ippGetName(a) == nullptr || std::string(ippGetName(a)) != "printer-name") continue;
    printers.push_back(boost::json::object{
        {"name", ippGetString(a, 0, nullptr)}, {"isDefault", false}, {"isNetwork", false}});
  }
  ippDelete(reply);
  // The default printer is asked for so the start-up requests match the client's, but its reply is
  // thrown away.
  ipp_t* fetch_default = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
  ippDelete(cupsDoRequest(http, fetch_default, "/"));
  httpClose(http);
  return printers;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BASE_URL TOKEN\n", argv[0]);
    return 2;
  }
  const std::string base = std::string(argv[1]) + "/api/quorvane/client";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("X-Quorvane-Token: ") + argv[2]).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" on POST bodies and
  // waiting for the interim answer.
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  // Reuses the one easy handle and its connection. COPYPOSTFIELDS makes libcurl keep its own copy
  // of the body and switches the handle to POST, which is why the poll sets HTTPGET again. The
  // result is true on transport success only; the HTTP status is not checked.
  const auto post = [&](const char* path, const std::string& body) {
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_URL, (base + path).c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return curl_easy_perform(easy) == CURLE_OK;
  };

  char host[256] = "lean";
  // Passing size - 1 keeps the last byte of the zero-filled array as a terminator, even if the
  // host name is truncated.
  gethostname(host, sizeof host - 1);
  const boost::json::object registration{{"appVersion", "1.0.0"},   {"clientName", host},
                                         {"clientType", "windows"}, {"machineId", "lean"},
                                         {"osVersion", "Linux"},    {"printers", list_printers()}};
  // Only a failed registration ends the program, with status 1; failed heartbeats are ignored.
  if (!post("/register", boost::json::serialize(registration))) return 1;
  auto beat = std::chrono::steady_clock::now();
  post("/heartbeat", R"({"printerCount":0})");
  for (;;) {
    // Checked only when a poll returns, so with polls held up to the 60 s timeout a heartbeat can
    // come up to about 60 s late.
    if (std::chrono::steady_clock::now() - beat >= std::chrono::seconds(60)) {
      beat = std::chrono::steady_clock::now();
      post("/heartbeat", R"({"printerCount":0})");
    }
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, (base + "/poll").c_str());
    // The 60 s limit applies to the poll alone. It is reset to 0 (no limit) afterwards so the
    // register and heartbeat posts are not cut short.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    // Any failure, a timed-out poll included, waits 1 s before the next poll, so a service that is
    // down is not polled in a tight loop.
    if (curl_easy_perform(easy) != CURLE_OK) sleep(1);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 0L);
  }
}
