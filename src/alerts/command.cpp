// The command: the program by absolute path with the configured arguments,
// no shell; the alert in its environment and on its standard input.

#include "alerts/senders.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace alerts {

namespace {

// What a command prints is kept for the answer, at most this much.
constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr std::size_t kAnswerShown = 200;

// The body on a descriptor of its own, read from its start: a memory file,
// so nothing about the alert is left on disk and the child can never stall
// on a pipe that nobody writes.
util::Expected<util::UniqueFd> bodyFile(const std::string& body) {
  util::UniqueFd fd(::memfd_create("rvx-alert", MFD_CLOEXEC));
  if (!fd.Valid()) return util::Unexpected(util::Error::FromErrno(errno, "memfd_create"));
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd.Get(), body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Unexpected(util::Error::FromErrno(errno, "write alert body"));
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return util::Unexpected(util::Error::FromErrno(errno, "lseek"));
  return fd;
}

std::string shown(std::string output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
    output.pop_back();
  }
  if (output.size() > kAnswerShown) output = output.substr(0, kAnswerShown) + "...";
  for (char& c : output) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return output;
}

class Command final : public Destination {
 public:
  explicit Command(util::Argv argv) : argv_(std::move(argv)) {}

  std::string_view Name() const override { return "command"; }
  std::string Describe() const override { return fmt::format("command {}", fmt::join(argv_, " ")); }

  util::Expected<std::string> Send(const std::vector<Alert>& alerts, std::chrono::milliseconds timeout,
                                   std::stop_token stop) override {
    RVX_TRY_ASSIGN(util::UniqueFd input, bodyFile(WebhookBody(alerts)));
    const util::ChildInput childInput{input.Get(), CommandEnvironment(alerts)};
    RVX_TRY_ASSIGN(
        util::BoundedChild child,
        util::BoundedChild::Start(argv_, util::Piped::OutAndErr, {timeout, kMaxOutput, std::move(stop)}, childInput));
    std::string output;
    RVX_TRY_ASSIGN(const int status, child.Finish([&](util::Stream, std::string_view chunk) { output.append(chunk); }));
    std::string answer = util::DescribeWaitStatus(status);
    if (answer.empty()) answer = "exit status 0";
    const std::string said = shown(std::move(output));
    if (!said.empty()) answer += ": " + said;
    if (!util::CheckWaitStatus(status)) return util::Unexpected(util::Error::New(answer));
    return answer;
  }

 private:
  util::Argv argv_;
};

}  // namespace

std::unique_ptr<Destination> makeCommand(const Settings& settings) {
  return std::make_unique<Command>(settings.Command);
}

std::vector<std::unique_ptr<Destination>> MakeDestinations(const Settings& settings) {
  std::vector<std::unique_ptr<Destination>> out;
  if (!settings.MailTo.empty()) out.push_back(makeMail(settings));
  if (!settings.Webhook.empty()) out.push_back(makeWebhook(settings));
  if (!settings.Command.empty()) out.push_back(makeCommand(settings));
  return out;
}

}  // namespace alerts
