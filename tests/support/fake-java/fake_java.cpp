// A stand-in for the game's Java runtime, shipped in test and demo releases as
// runtime/java-21/bin/java.
//
//   java -version   prints a version banner on standard error;
//   java @FILE      reads its arguments from FILE, records what it was given and follows
//                   its plan.
//
// The plan is a JSON file named by BRANTOVER_FAKE_JAVA_PLAN (without one it plays a quiet
// demo game that runs until its standard input ends):
//   {"version": "17.0.15", "versionExit": 1, "versionHang": true,
//    "record": "/path/record.json",
//    "steps": [{"out": "a line"}, {"err": "a line"}, {"hex": "ff0a"},
//              {"repeat": 20000, "char": "x", "then": "tail"}, {"auth": "{...}"}, {"read": true},
//              {"fds": true}, {"waitFile": "/path"}, {"closeOut": true}, {"readRest": true},
//              {"exit": 3}, {"signal": 9}]}
// The record holds argv, the working folder, the environment, the arguments read from
// FILE, the open descriptors, every answer line read from standard input and, after
// "readRest", every byte that came on it until it ended.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::ordered_json;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The argument file as the Java launcher reads it: white-space separated words, double
// quotes group, a backslash inside quotes takes the next character as it is.
std::vector<std::string> read_argfile(const std::string& text) {
  std::vector<std::string> args;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) word += text[++i];
      else if (c == '"') quoted = false;
      else word += c;
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) args.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) args.push_back(word);
  return args;
}

json open_descriptors() {
  json fds = json::array();
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

void save(const json& record, const std::string& path) {
  if (path.empty()) return;
  const std::string temp = path + ".next";
  std::ofstream(temp, std::ios::binary) << record.dump(-1, ' ', false, json::error_handler_t::replace);
  std::filesystem::rename(temp, path);
}

void put(FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

int version(const json& plan) {
  if (plan.value("versionHang", false))
    for (;;) ::pause();
  const std::string v = plan.value("version", std::string("21.0.4"));
  put(stderr, "openjdk version \"" + v + "\" 2024-07-16\nOpenJDK Runtime Environment (build " + v +
                  "+7)\nOpenJDK 64-Bit Server VM (build " + v + "+7, mixed mode, sharing)\n");
  return plan.value("versionExit", 0);
}

// Runs until its standard input ends, which is when the launcher that started it is gone.
int demo() {
  put(stdout, "[main/INFO]: Loading Minecraft 1.21.1 with NeoForge 21.1.251 (demo game)\n");
  put(stdout, "[main/INFO]: Ready; the demo game runs while its launcher does\n");
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

int play(const json& plan, json record) {
  const std::string record_path = plan.value("record", std::string());
  save(record, record_path);
  for (const auto& step : plan.value("steps", json::array())) {
    if (step.contains("out")) put(stdout, step["out"].get<std::string>() + "\n");
    else if (step.contains("err")) put(stderr, step["err"].get<std::string>() + "\n");
    else if (step.contains("hex")) put(stdout, unhex(step["hex"].get<std::string>()));
    else if (step.contains("repeat"))
      put(stdout, std::string(step["repeat"].get<std::size_t>(), step.value("char", std::string("x"))[0]) +
                      step.value("then", std::string()) + "\n");
    else if (step.contains("auth")) put(stdout, "BRANTOVER_AUTH_V1 " + step["auth"].get<std::string>() + "\n");
    else if (step.contains("fds")) put(stdout, open_descriptors().dump() + "\n");
    else if (step.contains("read")) {
      std::string line;
      if (!std::getline(std::cin, line)) line = "<end of input>";
      record["answers"].push_back(line);
      save(record, record_path);
    } else if (step.contains("closeOut")) {
      std::fclose(stdout);  // the launcher's reader ends, and with it the game's input
    } else if (step.contains("readRest")) {
      std::string rest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      record["rest"] = rest;
      save(record, record_path);
    } else if (step.contains("waitFile")) {
      while (!std::filesystem::exists(step["waitFile"].get<std::string>()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    } else if (step.contains("signal")) {
      const int sig = step["signal"].get<int>();
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  json plan = json::object();
  if (const char* p = std::getenv("BRANTOVER_FAKE_JAVA_PLAN")) plan = json::parse(slurp(p));
  if (argc == 2 && std::string(argv[1]) == "-version") return version(plan);
  if (argc != 2 || argv[1][0] != '@') {
    std::fprintf(stderr, "usage: java -version | java @argfile\n");
    return 2;
  }
  json record = json::object();
  record["argv"] = json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path().string();
  record["env"] = json::array();
  for (char** e = environ; *e; ++e) record["env"].push_back(*e);
  record["args"] = read_argfile(slurp(argv[1] + 1));
  record["fds"] = open_descriptors();
  record["answers"] = json::array();
  if (!std::getenv("BRANTOVER_FAKE_JAVA_PLAN")) return demo();
  return play(plan, record);
}
