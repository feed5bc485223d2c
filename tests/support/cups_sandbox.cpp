/*
 * Runs a private cupsd as a child process for tests. start() makes a temporary root and writes
 * cupsd.conf, cups-files.conf, printers.conf and one PPD per queue. It points CUPS_SERVER and
 * libcups at the domain socket, then forks cupsd and waits for its queues. Each queue's filter is
 * a shell pass-through that keeps a copy of every job under jobs/<queue>. The network queue prints
 * to a SocketListener thread. jobs() merges these copies with Get-Jobs answers. restart_with_*
 * stop cupsd, change a setting and start it again on the same root.
 */
#include "support/cups_sandbox.hpp"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

extern char** environ;

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// cupsd reading a long list of queues on a loaded machine takes far longer than on an idle one.
constexpr std::chrono::seconds kStartWait{120};

// One queue as ppd_text and printers.conf need it; kQueues sets the first five fields by position,
// and the last three default to off.
struct QueueSpec {
  std::string_view name;
  std::string_view nick;  // the driver name: printer-make-and-model
  int dpi;
  bool label_media;  // 4 x 6 in labels without margins instead of A4
  bool is_default;
  bool color = false;         // a colour device; else it prints in grey only
  bool custom_sizes = false;  // takes custom page sizes (rolls)
  bool postscript = false;    // a PostScript printer: CUPS's own filters make its PostScript
};

// In the order cupsGetDests2 sorts them.
constexpr QueueSpec kQueues[] = {
    {kNetworkQueue, "Generic Network Copier", 600, false, false, true},
    {kOfficeQueue, "Generic Office Laser", 300, false, true, true},
    {kLabelQueue, "Generic ZPL Label Printer", 203, true, false},
};

// The stream is closed before chmod so the mode applies to the finished file; neither step reports
// failure to the caller.
void write_file(const fs::path& path, std::string_view text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  ::chmod(path.c_str(), mode);
}

// A missing or unreadable file gives an empty string, just like an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a PPD in which each listed MIME type passes through `filter` to the same type, so the job
// reaches the device unchanged. The format fields are used by index: {3} is the default media and
// appears four times, and {7} appends the custom-size block at the end.
std::string ppd_text(const QueueSpec& q, const fs::path& filter) {
  // The -1 costs make the pass-through win over CUPS's own zero-cost raw rule, which would
  // complete the job without writing anything to the device.
  std::string filters;
  for (auto [from, to, cost] :
       {std::tuple{"application/vnd.cups-raw", "application/octet-stream", -1},
        {"application/pdf", "application/pdf", 0},
        {"application/postscript", "application/postscript", -1},
        {"text/plain", "text/plain", 0},
        {"image/pwg-raster", "image/pwg-raster", 0},
        {"image/jpeg", "image/jpeg", 0},
        {"image/png", "image/png", 0},
        {"image/urf", "image/urf", -1}}) {
    filters += fmt::format("*cupsFilter2: \"{} {} {} {}\"\n", from, to, cost, filter.string());
  }
  // Replaces the whole list, so a PostScript queue has only this one rule.
  if (q.postscript) {
    // CUPS's own chain makes the PostScript; the pass-through only keeps a copy of it.
    filters = fmt::format(
        "*cupsFilter2: \"application/vnd.cups-postscript application/postscript 0 {}\"\n",
        filter.string());
  }
  // w288h432 is 4 x 6 in at 72 points per inch: 288 = 4 x 72 and 432 = 6 x 72.
  const char* media = q.label_media ? "w288h432" : "A4";
  // Allows widths from 36 to 864 points and heights from 36 to 14400 points, that is from 0.5 to
  // 12 in wide and up to 200 in long, with no hardware margins.
  const std::string custom =
      q.custom_sizes ? "*VariablePaperSize: True\n*MaxMediaWidth: \"864\"\n*MaxMediaHeight: "
                       "\"14400\"\n*HWMargins: 0 0 0 0\n*CustomPageSize True: \"pop pop pop "
                       "<</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice\"\n"
                       "*ParamCustomPageSize Width: 1 points 36 864\n"
                       "*ParamCustomPageSize Height: 2 points 36 14400\n"
                       "*ParamCustomPageSize WidthOffset: 3 points 0 0\n"
                       "*ParamCustomPageSize HeightOffset: 4 points 0 0\n"
                       "*ParamCustomPageSize Orientation: 5 int 0 0\n"
                     : "";
  return fmt::format(
      R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "QTEST.PPD"
*Manufacturer: "Quorvane Test"
*Product: "({0})"
*ModelName: "{1}"
*ShortNickName: "{1}"
*NickName: "{1}"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: {5}
*DefaultColorSpace: {6}
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
{2}*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: {3}
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageSize w288h432/4 x 6 in: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: {3}
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageRegion w288h432/4 x 6 in: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: {3}
*ImageableArea A4/A4: "12 12 583 830"
*ImageableArea w288h432/4 x 6 in: "0 0 288 432"
*DefaultPaperDimension: {3}
*PaperDimension A4/A4: "595 842"
*PaperDimension w288h432/4 x 6 in: "288 432"
*OpenUI *Resolution/Resolution: PickOne
*OrderDependency: 10 AnySetup *Resolution
*DefaultResolution: {4}dpi
*Resolution {4}dpi/{4} DPI: "<</HWResolution[{4} {4}]>>setpagedevice"
*CloseUI: *Resolution
*DefaultFont: Courier
*Font Courier: Standard "(002.004S)" Standard ROM
{7})PPD",
      q.name, q.nick, filters, media, q.dpi, q.color ? "True" : "False", q.color ? "RGB" : "Gray",
      custom);
}

// Connects to the sandbox's domain socket; nullptr when cupsd does not answer.
http_t* connect_socket(const std::string& socket_path, int msec = 5000) {
  // Port 0 and AF_LOCAL make httpConnect2 treat the path as a domain socket; the 1 asks for a
  // blocking connection, and msec bounds the connect.
  return httpConnect2(socket_path.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, msec,
                      nullptr);
}

std::string printer_uri(std::string_view queue) {
  return fmt::format("ipp://localhost/printers/{}", queue);
}

// One IPP request to the queue; true when cupsd answers with a successful status.
bool simple_request(const std::string& socket_path, ipp_op_t op, std::string_view queue,
                    void (*add)(ipp_t*) = nullptr) {
  http_t* http = connect_socket(socket_path);
  if (!http) return false;
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer_uri(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  if (add) add(request);
  ippDelete(cupsDoRequest(http, request, "/admin/"));
  // The response is freed unread; success comes from cupsLastError, where every status up to
  // ok-conflicting counts.
  const bool ok = cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
  httpClose(http);
  return ok;
}

struct JobRow {
  int id = 0;
  std::string name;
  int state = 0;
};

// Get-Jobs of one queue; nullopt when cupsd does not answer.
std::optional<std::vector<JobRow>> get_jobs(const std::string& socket_path, std::string_view queue,
                                            bool not_completed_only) {
  http_t* http = connect_socket(socket_path);
  if (!http) return std::nullopt;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer_uri(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
               not_completed_only ? "not-completed" : "all");
  static const char* const kAttrs[] = {"job-id", "job-name", "job-state"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                kAttrs);
  ipp_t* response = cupsDoRequest(http, request, "/");
  // The connection can be closed before parsing because the response is a separate object, freed
  // below.
  httpClose(http);
  if (!response) return std::nullopt;
  if (ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(response);
    return std::nullopt;
  }
  std::vector<JobRow> rows;
  JobRow row;
  // IPP separates one job's attributes from the next with an attribute that has no name, so a
  // nameless attribute ends the current row; a row with no positive job-id is dropped.
  auto flush = [&] {
    if (row.id > 0) rows.push_back(row);
    row = {};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    const char* name = ippGetName(a);
    if (!name) {
      flush();
      continue;
    }
    if (std::strcmp(name, "job-id") == 0) row.id = ippGetInteger(a, 0);
    if (std::strcmp(name, "job-state") == 0) row.state = ippGetInteger(a, 0);
    if (std::strcmp(name, "job-name") == 0 && ippGetString(a, 0, nullptr)) {
      row.name = ippGetString(a, 0, nullptr);
    }
  }
  flush();
  ippDelete(response);
  std::sort(rows.begin(), rows.end(), [](const JobRow& a, const JobRow& b) { return a.id < b.id; });
  return rows;
}

std::size_t count_printers(const std::string& socket_path) {
  // A 200 ms connect timeout keeps the readiness loops polling quickly; no answer counts as zero
  // printers.
  http_t* http = connect_socket(socket_path, 200);
  if (!http) return 0;
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kAttrs[] = {"printer-name"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                kAttrs);
  ipp_t* response = cupsDoRequest(http, request, "/");
  httpClose(http);
  std::size_t n = 0;
  if (response) {
    for (ipp_attribute_t* a = ippFindAttribute(response, "printer-name", IPP_TAG_NAME); a;
         a = ippFindNextAttribute(response, "printer-name", IPP_TAG_NAME)) {
      ++n;
    }
    ippDelete(response);
  }
  return n;
}

// Binds port 0 on loopback so the kernel picks a free port, reads it back and closes the socket.
// It returns 0 on any failure, and the port is free only at this moment, not reserved.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Gives the lp account the folder so that filters running as lp can write their copies; without an
// lp account the folder keeps its owner.
void chown_to_lp(const fs::path& path) {
  if (const passwd* pw = ::getpwnam("lp")) {
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) { /* root-owned 0777 still works */
    }
  }
}

}  // namespace

// The "printer" behind the network queue: accepts the socket backend's connections on
// loopback and writes each connection's bytes to the queue's output file, as the file device
// does for the other queues.
class CupsSandbox::SocketListener {
 public:
  // If any setup step fails, port_ stays 0 and no thread starts, which add_raw_queue checks for.
  explicit SocketListener(fs::path output) : output_(std::move(output)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~SocketListener() {
    if (thread_.joinable()) {
      // A byte on the wake pipe makes the thread's poll return on wake_[0], so join does not wait
      // for a connection.
      const char c = 0;
      if (::write(wake_[1], &c, 1) != 1) { /* the thread also ends on its poll timeout */
      }
      thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int port() const { return port_; }

 private:
  // Serves one connection at a time and reads until the peer closes, an error occurs or 10 s pass
  // without data. It then writes all the bytes to a .part file and renames it onto output_, so a
  // reader never sees half a job and each connection replaces the previous output.
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked before the listening socket, so a stop request wins even while a
      // connection is waiting.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string data;
      char buf[65536];
      for (;;) {
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      const fs::path part = output_.string() + ".part";
      write_file(part, data, 0600);
      std::error_code ec;
      fs::rename(part, output_, ec);
      ::close(conn);
    }
  }

  fs::path output_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

CupsSandbox::CupsSandbox() = default;

// cupsd is stopped before the listeners go, so no backend is still sending to them, and the root
// is removed last.
CupsSandbox::~CupsSandbox() {
  stop();
  listener_.reset();
  raw_listeners_.clear();
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// There is one sandbox per test process, started on first use and started again if a test left it
// stopped; a failed start still returns it, with error_ set.
CupsSandbox& CupsSandbox::shared() {
  static CupsSandbox sandbox;
  if (!sandbox.running()) sandbox.start();
  return sandbox;
}

std::string CupsSandbox::server() const { return (root_ / "run" / "cups.sock").string(); }

fs::path CupsSandbox::home() const { return root_ / "home"; }

std::vector<std::string> CupsSandbox::queue_names() const {
  std::vector<std::string> names;
  for (const auto& q : kQueues) names.emplace_back(q.name);
  return names;
}

fs::path CupsSandbox::output_path(std::string_view queue) const {
  return root_ / "out" / fmt::format("{}.prn", queue);
}

std::string CupsSandbox::read_output(std::string_view queue) const {
  return read_file(output_path(queue));
}

// pid_ is set by start and reset to -1 by stop, or when wait_ready sees cupsd exit.
bool CupsSandbox::running() const { return pid_ > 0; }

// Rewritten on every start, so limits and extra queues set before a restart take effect; it always
// returns true.
bool CupsSandbox::write_config() {
  const fs::path r = root_;
  std::error_code ec;
  for (const char* dir : {"etc", "etc/ppd", "run", "spool", "spool/tmp", "cache", "state", "log",
                          "out", "jobs", "filter", "client", "home"}) {
    // Each folder is 0755 so that cupsd and lp can reach it; home is then narrowed to 0700.
    fs::create_directories(r / dir, ec);
    ::chmod((r / dir).c_str(), 0755);
  }
  ::chmod((r / "home").c_str(), 0700);

  // Filters run as lp: they keep every job in a file of their own, named by the job id.
  const fs::path filter = r / "filter" / "passthrough";
  // A filter gets job-id, user, title, copies, options and an optional file as $1 to $6. The
  // script reads the file when one is given and stores the title in <id>.name. It tees the job to
  // stdout and to <id>.part, then renames that to <id>.prn when done. Ids are zero-padded to eight
  // digits, e.g. job 42 becomes 00000042.
  write_file(filter,
             fmt::format("#!/bin/sh\n"
                         "# Passes the job through unchanged and keeps a copy of it.\n"
                         "[ -n \"$6\" ] && exec <\"$6\"\n"
                         "f=\"{}/$PRINTER/$(printf '%08d' \"$1\")\"\n"
                         "printf '%s' \"$3\" >\"$f.name\"\n"
                         "tee \"$f.part\" && mv \"$f.part\" \"$f.prn\"\n",
                         (r / "jobs").string()),
             0755);
  for (const auto& q : kQueues) {
    const fs::path dir = r / "jobs" / std::string(q.name);
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
    chown_to_lp(dir);
    write_file(r / "etc" / "ppd" / fmt::format("{}.ppd", q.name), ppd_text(q, filter), 0644);
  }

  write_file(r / "etc" / "cups-files.conf",
             fmt::format("ServerRoot {0}/etc\n"
                         "RequestRoot {0}/spool\n"
                         "TempDir {0}/spool/tmp\n"
                         "CacheDir {0}/cache\n"
                         "StateDir {0}/state\n"
                         "ErrorLog {0}/log/error_log\n"
                         "AccessLog {0}/log/access_log\n"
                         "PageLog {0}/log/page_log\n"
                         "Printcap {0}/run/printcap\n"
                         "FileDevice Yes\n"
                         "User lp\n"
                         "Group lp\n"
                         "SystemGroup root\n",
                         r.string()),
             0644);
  // cupsd listens on the domain socket that clients use and on the loopback port picked at first
  // start. Each optional limit is written only when set above zero, e.g. max_jobs_ 3 adds "MaxJobs
  // 3".
  write_file(
      r / "etc" / "cupsd.conf",
      fmt::format(
          "LogLevel warn\n"
          "MaxLogSize 0\n"
          "Listen 127.0.0.1:{1}\n"
          "Listen {0}/run/cups.sock\n"
          "Browsing Off\n"
          "BrowseLocalProtocols none\n"
          "DefaultShared No\n"
          "WebInterface No\n"
          "ErrorPolicy abort-job\n"
          "PreserveJobFiles No\n"
          "{2}"
          "<Policy default>\n"
          "JobPrivateAccess all\n"
          "JobPrivateValues none\n"
          "SubscriptionPrivateAccess all\n"
          "SubscriptionPrivateValues none\n"
          "<Limit All>\n"
          "Order allow,deny\n"
          "</Limit>\n"
          "</Policy>\n",
          r.string(), tcp_port_,
          (max_jobs_ > 0 ? fmt::format("MaxJobs {}\n", max_jobs_) : std::string()) +
              (max_request_size_ > 0 ? fmt::format("MaxRequestSize {}\n", max_request_size_)
                                     : std::string()) +
              (max_copies_ > 0 ? fmt::format("MaxCopies {}\n", max_copies_) : std::string())),
      0644);

  // Extra queues share the office laser driver at 300 dpi; their jobs folders must exist before
  // cupsd runs their filters.
  for (const auto& name : extra_queues_) {
    const fs::path dir = r / "jobs" / name;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
    chown_to_lp(dir);
    const QueueSpec spec{name, "Generic Office Laser", 300, false, false};
    write_file(r / "etc" / "ppd" / fmt::format("{}.ppd", name), ppd_text(spec, filter), 0644);
  }

  // Queues written straight into printers.conf: no lpadmin round trips at start.
  std::string printers;
  for (const auto& name : extra_queues_) {
    printers += fmt::format(
        "<Printer {0}>\nInfo {0}\nDeviceURI file://{1}\nState Idle\nStateTime 0\nType 4\n"
        "Accepting Yes\nShared No\nJobSheets none none\nQuotaPeriod 0\nPageLimit 0\nKLimit 0\n"
        "OpPolicy default\nErrorPolicy abort-job\n</Printer>\n",
        name, output_path(name).string());
  }
  for (const auto& q : kQueues) {
    // The network queue prints through the socket backend to the listener's port; every other
    // queue writes to its file under out.
    const std::string uri =
        q.name == kNetworkQueue
            ? fmt::format("socket://127.0.0.1:{}/?snmp=false", listener_->port())
            : fmt::format("file://{}", output_path(q.name).string());
    const char* tag = q.is_default ? "DefaultPrinter" : "Printer";
    printers += fmt::format(
        "<{0} {1}>\nInfo {1}\nDeviceURI {2}\nState Idle\nStateTime 0\nType 4\nAccepting Yes\n"
        "Shared No\nJobSheets none none\nQuotaPeriod 0\nPageLimit 0\nKLimit 0\n"
        "OpPolicy default\nErrorPolicy abort-job\n</{0}>\n",
        tag, q.name, uri);
  }
  write_file(r / "etc" / "printers.conf", printers, 0600);
  return true;
}

// Needs root because the config runs filters as lp. The root folder, TCP port and network listener
// are made only once and kept across restarts, so paths and ports stay the same. The environment
// is set before fork so that cupsd and later child processes inherit it.
bool CupsSandbox::start() {
  if (running()) return true;
  error_.clear();
  if (::geteuid() != 0) {
    error_ = "the private cupsd needs root (it runs its filters as lp)";
    return false;
  }
  if (root_.empty()) {
    char tmpl[] = "/tmp/quorvane-cups-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = fmt::format("mkdtemp: {}", std::strerror(errno));
      return false;
    }
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    tcp_port_ = free_loopback_port();
    listener_ = std::make_unique<SocketListener>(output_path(kNetworkQueue));
  }
  write_config();

  ::setenv("CUPS_SERVER", server().c_str(), 1);
  ::setenv("CUPS_SERVERROOT", (root_ / "client").c_str(), 1);
  ::setenv("HOME", home().c_str(), 1);
  ::unsetenv("PRINTER");
  ::unsetenv("LPDEST");
  // The in-process libcups client is also pointed at the socket directly, alongside CUPS_SERVER
  // for child processes.
  cupsSetServer(server().c_str());

  const std::string conf = (root_ / "etc" / "cupsd.conf").string();
  // The parent's pid is read before fork so the child can tell whether its parent died before
  // prctl took effect.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = fmt::format("fork: {}", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // PR_SET_PDEATHSIG covers only deaths after the call; if the parent is already gone, getppid
    // differs and the child exits rather than leave an orphan cupsd.
    if (::getppid() != parent) ::_exit(127);
    // -f keeps cupsd in the foreground, so this pid is cupsd itself and waitpid can watch it.
    const char* argv[] = {"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), nullptr};
    ::execve(argv[0], const_cast<char* const*>(argv), environ);
    ::_exit(127);
  }
  pid_ = pid;
  // On timeout, the error_log tail says why, and the half-started cupsd is stopped.
  if (!wait_ready(kStartWait)) {
    error_ = fmt::format("cupsd did not come up: {}", error_log_tail());
    stop();
    return false;
  }
  return true;
}

// Each restart_with_* stops cupsd first so write_config can rewrite cupsd.conf; the new value
// stays for all later starts.
bool CupsSandbox::restart_with_max_jobs(int max_jobs) {
  stop();
  max_jobs_ = max_jobs;
  return start();
}

bool CupsSandbox::restart_with_max_request_size(std::size_t bytes) {
  stop();
  max_request_size_ = bytes;
  return start();
}

bool CupsSandbox::restart_with_max_copies(int max_copies) {
  stop();
  max_copies_ = max_copies;
  return start();
}

bool CupsSandbox::remove_queue(std::string_view queue) {
  return simple_request(server(), IPP_OP_CUPS_DELETE_PRINTER, queue);
}

bool CupsSandbox::restart_with_extra_queues(const std::vector<std::string>& names) {
  stop();
  // Names accumulate across restarts: two calls with two names each give four extra queues.
  extra_queues_.insert(extra_queues_.end(), names.begin(), names.end());
  if (!start()) return false;
  // cupsd answers before it has loaded every queue of a long list.
  const auto deadline = Clock::now() + kStartWait;
  // Waits for the fixed queues plus all extra ones, e.g. 3 + 200 = 203 printers.
  while (count_printers(server()) < std::size(kQueues) + extra_queues_.size()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool CupsSandbox::add_queue(std::string_view name, int dpi, bool color) {
  return add_extra_queue(name, dpi, color, false, false);
}

bool CupsSandbox::add_postscript_queue(std::string_view name, int dpi) {
  return add_extra_queue(name, dpi, false, false, true);
}

bool CupsSandbox::add_roll_queue(std::string_view name, int dpi, std::string_view page_size) {
  // The default PageSize is set by a second lpadmin call once the queue exists.
  if (!add_extra_queue(name, dpi, false, true, false)) return false;
  const std::string command =
      fmt::format("lpadmin -p '{}' -o 'PageSize={}' >/dev/null 2>&1", name, page_size);
  // Success means the shell, and so lpadmin, exited with 0; lpadmin's output is discarded.
  return std::system(command.c_str()) == 0;
}

bool CupsSandbox::add_extra_queue(std::string_view name, int dpi, bool color, bool custom_sizes,
                                  bool postscript) {
  if (!running()) return false;
  const fs::path filter = root_ / "filter" / "passthrough";
  // By position: name, nick, dpi, no label media, not default, then colour, custom sizes and
  // PostScript.
  const QueueSpec spec{name,  "Generic Office Laser", dpi,       false, false,
                       color, custom_sizes,           postscript};
  // Kept under etc with an -extra suffix rather than in etc/ppd; lpadmin -P hands it to cupsd for
  // the new queue.
  const fs::path ppd = root_ / "etc" / fmt::format("{}-extra.ppd", name);
  write_file(ppd, ppd_text(spec, filter), 0644);
  const fs::path dir = root_ / "jobs" / std::string(name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  chown_to_lp(dir);
  // -E enables the queue and makes it accept jobs.
  const std::string command =
      fmt::format("lpadmin -p '{}' -E -v 'file://{}' -P '{}' >/dev/null 2>&1", name,
                  output_path(name).string(), ppd.string());
  return std::system(command.c_str()) == 0;
}

bool CupsSandbox::add_failing_queue(std::string_view name, Failing what, bool stop_queue) {
  if (!running()) return false;
  fs::path filter = root_ / "filter" / "passthrough";
  fs::path device = output_path(name);
  if (what == Failing::Filter) {
    filter = root_ / "filter" / "failing";
    write_file(filter, "#!/bin/sh\necho 'ERROR: Papierstau im Testdrucker' >&2\nexit 1\n", 0755);
  } else {
    device = root_ / "missing" / "folder" / fmt::format("{}.prn", name);
  }
  const QueueSpec spec{name, "Generic Office Laser", 300, false, false, false};
  const fs::path ppd = root_ / "etc" / fmt::format("{}-failing.ppd", name);
  write_file(ppd, ppd_text(spec, filter), 0644);
  const fs::path dir = root_ / "jobs" / std::string(name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  chown_to_lp(dir);
  const std::string command = fmt::format(
      "lpadmin -p '{}' -E -v 'file://{}' -P '{}' -o printer-error-policy={} >/dev/null 2>&1", name,
      device.string(), ppd.string(), stop_queue ? "stop-printer" : "abort-job");
  return std::system(command.c_str()) == 0;
}

// Polls every 2 ms. It returns false at once if cupsd has exited (pid_ becomes -1), and true once
// cupsd lists at least the fixed queues.
bool CupsSandbox::wait_ready(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (count_printers(server()) >= std::size(kQueues)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void CupsSandbox::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Retries only on EINTR, so a signal arriving during the wait does not leave cupsd unreaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string CupsSandbox::error_log_tail() const {
  std::string log = read_file(root_ / "log" / "error_log");
  // Keeps the last 2000 bytes, e.g. a 5000-byte log loses its first 3000.
  if (log.size() > 2000) log.erase(0, log.size() - 2000);
  return log.empty() ? "(empty error_log)" : log;
}

std::vector<SandboxJob> CupsSandbox::jobs(std::string_view queue) const {
  std::vector<SandboxJob> result;
  // A loaded machine can make one Get-Jobs fail; without the list the states are unknown.
  auto rows = get_jobs(server(), queue, false);
  // Up to 20 retries 50 ms apart, about one second in all, and only while cupsd runs.
  for (int attempt = 0; !rows && attempt < 20 && running(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rows = get_jobs(server(), queue, false);
  }
  const fs::path dir = root_ / "jobs" / std::string(queue);
  std::map<int, std::string> captured;
  std::error_code ec;
  std::map<int, std::string> titles;  // the title each job's filter was started with
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // A file's stem is its zero-padded id, e.g. 00000042.prn gives 42; .part files match neither
    // extension, so an unfinished copy is not counted.
    const int id = std::atoi(entry.path().stem().c_str());
    if (entry.path().extension() == ".prn") captured[id] = read_file(entry.path());
    if (entry.path().extension() == ".name") titles[id] = read_file(entry.path());
  }
  if (rows) {
    for (const auto& row : *rows) {
      SandboxJob job{row.id, row.name, row.state, {}};
      // cupsd now and then lists a job without its job-name; the filter saw the title.
      if (job.name.empty()) {
        if (auto t = titles.find(row.id); t != titles.end()) job.name = t->second;
      }
      if (auto it = captured.find(row.id); it != captured.end()) {
        job.bytes = std::move(it->second);
        captured.erase(it);
      }
      result.push_back(std::move(job));
    }
  }
  // Jobs cupsd no longer lists (purged history) still count by their capture.
  for (auto& [id, bytes] : captured)
    result.push_back({id, titles[id], kJobCompleted, std::move(bytes)});
  std::sort(result.begin(), result.end(),
            [](const SandboxJob& a, const SandboxJob& b) { return a.id < b.id; });
  return result;
}

std::vector<std::string> CupsSandbox::outputs(std::string_view queue) const {
  std::vector<std::string> bytes;
  // One entry per job in id order; a job with no capture gives an empty string.
  for (auto& job : jobs(queue)) bytes.push_back(std::move(job.bytes));
  return bytes;
}

bool CupsSandbox::wait_idle(std::string_view queue, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto rows = get_jobs(server(), queue, true);
    // Only a successful, empty not-completed list counts; a failed request keeps the loop waiting.
    if (rows && rows->empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool CupsSandbox::wait_for_jobs(std::string_view queue, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto rows = get_jobs(server(), queue, false);
    if (rows) {
      // Every state from kJobCanceled upward counts as ended.
      const auto ended = std::count_if(rows->begin(), rows->end(),
                                       [](const JobRow& r) { return r.state >= kJobCanceled; });
      // Every listed job must have ended, and at least n of them; e.g. with n = 2 and two of three
      // listed jobs ended, the loop keeps waiting.
      if (static_cast<std::size_t>(ended) >= n && static_cast<std::size_t>(ended) == rows->size()) {
        return true;
      }
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void CupsSandbox::reset(std::string_view queue) {
  if (running()) {
    simple_request(server(), IPP_OP_PURGE_JOBS, queue);
    // The queue is reopened even if a test left it rejecting or paused.
    set_accepting(queue, true);
    set_enabled(queue, true);
    // Purging cancels a job in progress and keeps it listed; a filter still running would
    // write its capture after the files are gone. The second purge drops what the first ended.
    wait_idle(queue, std::chrono::seconds(5));
    simple_request(server(), IPP_OP_PURGE_JOBS, queue);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_ / "jobs" / std::string(queue), ec)) {
    fs::remove(entry.path(), ec);
  }
  // The device output goes too, so read_output after reset gives an empty string until the next
  // job.
  fs::remove(output_path(queue), ec);
}

void CupsSandbox::reset_all() {
  // Only the fixed queues are reset; extra and raw queues are left as they are.
  for (const auto& q : kQueues) reset(q.name);
}

bool CupsSandbox::set_accepting(std::string_view queue, bool accepting) {
  return simple_request(server(), accepting ? IPP_OP_CUPS_ACCEPT_JOBS : IPP_OP_CUPS_REJECT_JOBS,
                        queue);
}

// Works like set_accepting(false), but also sets printer-state-message to the reason.
bool CupsSandbox::reject_with_reason(std::string_view queue, std::string_view reason) {
  http_t* http = connect_socket(server());
  if (!http) return false;
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_REJECT_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer_uri(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_TEXT, "printer-state-message", nullptr,
               std::string(reason).c_str());
  ippDelete(cupsDoRequest(http, request, "/admin/"));
  const bool ok = cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
  httpClose(http);
  return ok;
}

// Adds a raw queue through CUPS-Add-Modify-Printer whose socket device is a new listener. Port 0
// means the listener could not be set up. The listener is kept only when cupsd accepts the queue;
// otherwise it is destroyed on return.
bool CupsSandbox::add_raw_queue(std::string_view name) {
  auto listener = std::make_unique<SocketListener>(output_path(name));
  if (listener->port() == 0) return false;
  http_t* http = connect_socket(server());
  if (!http) return false;
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer_uri(name).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "ppd-name", nullptr, "raw");
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
               fmt::format("socket://127.0.0.1:{}/?snmp=false", listener->port()).c_str());
  ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
  ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  ippDelete(cupsDoRequest(http, request, "/admin/"));
  const bool ok = cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
  httpClose(http);
  if (ok) raw_listeners_.push_back(std::move(listener));
  return ok;
}

// Resume and pause decide whether queued jobs are printed, separately from whether new jobs are
// accepted.
bool CupsSandbox::set_enabled(std::string_view queue, bool enabled) {
  return simple_request(server(), enabled ? IPP_OP_RESUME_PRINTER : IPP_OP_PAUSE_PRINTER, queue);
}

}  // namespace quorvane::testing
