// The application context: the compiled-in configuration of the launcher, its one
// window, the security policy, the page's assets and the default window icon. Built
// once at start-up and never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/assets.hpp"

namespace shell {

// Raw pixels: 4 bytes a pixel (red, green, blue, alpha), rows from the top.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0;          // initial inner size
  int min_width = 0, min_height = 0;  // minimum inner size; no maximum
  bool centered = true;
  bool decorations = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focused = true;
  bool file_drop = true;
  bool devtools = false;
};

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string authors;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  std::vector<WindowConfig> windows;
  std::string_view production_policy;
  std::string_view development_policy;
  bool development = false;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct DevServer {
  std::string host;
  unsigned port = 0;
};

struct Context {
  Config config;
  PackageInfo package;
  DevServer dev_server;
  const assets::Table* assets = nullptr;
  std::optional<Icon> default_icon;

  const WindowConfig* window(std::string_view label) const;
};

// "MAJOR.MINOR.PATCH" with optional pre-release and build parts (which are dropped).
std::expected<Version, std::string> parse_version(std::string_view text);
// "http://HOST:PORT" with an optional "/" at the end.
std::expected<DevServer, std::string> parse_dev_server(std::string_view url);

// Assembles the context from the compiled-in values, the embedded table and the icon.
std::expected<Context, std::string> build_context(const assets::Table& table, std::optional<Icon> icon);

}  // namespace shell
