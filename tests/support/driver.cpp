/*
 * Runs the driver program through a child process, sending one JSON request per line and parsing
 * its output lines into a run. A session can wait for a number of answers or for a condition on
 * the parsed lines before it is finished; the one-shot helpers send everything first and then
 * finish.
 */
#include "support/driver.hpp"

#include <sstream>
#include <stdexcept>

#include "support/command.hpp"

extern char** environ;

namespace testing_support {
namespace json = support::json;

std::vector<json::Value> DriverRun::answers() const {
  std::vector<json::Value> out;
  for (const auto& l : lines)
    if (l.contains("ok") || l.contains("err")) out.push_back(l);
  return out;
}

std::vector<json::Value> DriverRun::events(const std::string& name) const {
  std::vector<json::Value> out;
  for (const auto& l : lines)
    if (l.contains("event") && l["event"] == name) out.push_back(l);
  return out;
}

namespace {

// Later layers win: the inherited environment without HOME, then `options.home`, then
// `options.env`, which may therefore set HOME again.
std::vector<std::string> driver_env(const DriverOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("HOME");
  if (options.home) env["HOME"] = options.home->string();
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  return env_strings;
}

}  // namespace

DriverSession::DriverSession(const DriverOptions& options) {
  auto env = driver_env(options);
  child_ = std::make_unique<Child>(std::vector<std::string>{options.program}, &env);
}

// Defined here because the header only declares Child, and unique_ptr needs the complete type to
// delete it.
DriverSession::~DriverSession() = default;

void DriverSession::send(const json::Value& request) { child_->write(json::dump(request) + "\n"); }

void DriverSession::send_line(const std::string& line) { child_->write(line + "\n"); }

bool DriverSession::wait_answers(std::size_t count) {
  // The whole output is counted afresh on each wake-up, so `count` is a total since the start, not
  // a number of further answers.
  return child_->wait_output([count](const std::string& out) {
    std::size_t answers = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
      if (line.starts_with("{\"id\"") || line.starts_with("{\"ok\"") || line.starts_with("{\"err\"")) ++answers;
    return answers >= count;
  });
}

namespace {

// The complete lines of `text`, parsed.
DriverRun parse_lines(std::string text) {
  DriverRun run;
  run.stdout_text = std::move(text);
  // Drops an unfinished last line, which may be half a JSON value. With no newline at all, rfind
  // gives npos, and npos + 1 wraps to 0, leaving nothing to parse; `stdout_text` still keeps the
  // full text.
  std::istringstream lines(run.stdout_text.substr(0, run.stdout_text.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::parse(line, json::Duplicates::Refuse);
    if (!v) throw std::runtime_error("driver printed a line that is not JSON: " + line);
    run.lines.push_back(std::move(*v));
  }
  return run;
}

}  // namespace

std::optional<DriverRun> DriverSession::wait_for(const std::function<bool(const DriverRun&)>& ready) {
  std::optional<DriverRun> seen;
  // The condition is tested again after the wait ends, so `ready` can see the same output twice
  // and should answer the same both times. A complete line that does not parse throws out of the
  // wait.
  bool ok = child_->wait_output([&](const std::string& out) {
    DriverRun run = parse_lines(out);
    if (!ready(run)) return false;
    seen = std::move(run);
    return true;
  });
  if (!ok) return std::nullopt;
  return seen;
}

DriverRun DriverSession::finish() {
  // Child keeps its result after the first wait, so finishing again returns the same run.
  auto result = child_->wait();
  DriverRun run = parse_lines(std::move(result.out));
  run.exit_code = result.exit_code;
  return run;
}

DriverRun run_driver(const std::vector<json::Value>& requests, const DriverOptions& options) {
  DriverSession session(options);
  for (const auto& r : requests) session.send(r);
  return session.finish();
}

json::Value call(const std::string& cmd, const json::Value& args, const DriverOptions& options) {
  auto run = run_driver({json::Value{{"cmd", cmd}, {"args", args}}}, options);
  auto answers = run.answers();
  // Event lines do not count here; no answer or several is an error that shows the full output.
  if (answers.size() != 1) throw std::runtime_error("expected one answer, got: " + run.stdout_text);
  return answers[0];
}

}  // namespace testing_support
